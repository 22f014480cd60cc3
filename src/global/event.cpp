/*
 * A one-shot event: the first Close wakes the waiters and runs the queued callbacks, and later
 * calls do nothing.
 */
#include "global/event.hpp"

namespace kiv::global {

void Event::Close() {
    std::vector<std::function<void()>> cbs;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        cbs.swap(callbacks_);
    }
    cv_.notify_all();
    // Runs without the lock, so a callback may call back into this event without deadlock.
    for (auto& cb : cbs) cb();
}

bool Event::IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

void Event::Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
}

void Event::OnClose(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!closed_) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    // Already closed: runs at once on the caller's thread.
    fn();
}

} // namespace kiv::global
