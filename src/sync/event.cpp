#include "sync/event.hpp"

namespace kiv::sync {

void Event::Close() {
    std::vector<std::function<void()>> cbs;
    {
        std::lock_guard lk(mu_);
        if (closed_.load(std::memory_order_relaxed)) return;
        closed_.store(true, std::memory_order_release);
        cbs.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& cb : cbs)
        cb();
}

bool Event::IsClosed() const {
    return closed_.load(std::memory_order_acquire);
}

void Event::Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_.load(std::memory_order_relaxed); });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_.load(std::memory_order_relaxed); });
}

void Event::OnClose(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!closed_.load(std::memory_order_relaxed)) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

} // namespace kiv::sync
