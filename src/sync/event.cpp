#include "sync/event.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <thread>

namespace kiv::sync {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* address(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

} // namespace

uint32_t Event::lockCallbacks() {
    uint32_t v = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (v & kBusy) {
            // Held only while a callback is added or the list is taken: never for long.
            std::this_thread::yield();
            v = word_.load(std::memory_order_relaxed);
            continue;
        }
        if (word_.compare_exchange_weak(v, v | kBusy, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return v;
    }
}

void Event::sleep(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) const {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &ts;
    }
    // Returns at once when the word no longer reads `seen`, on a wake, a signal or the
    // timeout; the callers look again in every case.
    ::syscall(SYS_futex, address(word_), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void Event::Close() {
    if (lockCallbacks() & kClosed) {
        word_.fetch_and(~kBusy, std::memory_order_release);
        return;
    }
    std::vector<std::function<void()>> cbs;
    cbs.swap(callbacks_);
    word_.store(kClosed, std::memory_order_release);
    ::syscall(SYS_futex, address(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    for (auto& cb : cbs)
        cb();
}

bool Event::IsClosed() const {
    return word_.load(std::memory_order_acquire) & kClosed;
}

void Event::Wait() const {
    for (;;) {
        const uint32_t v = word_.load(std::memory_order_acquire);
        if (v & kClosed) return;
        sleep(v, nullptr);
    }
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        const uint32_t v = word_.load(std::memory_order_acquire);
        if (v & kClosed) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleep(v, &deadline);
    }
}

void Event::OnClose(std::function<void()> fn) {
    if (!(lockCallbacks() & kClosed)) {
        try {
            callbacks_.push_back(std::move(fn));
        } catch (...) {
            word_.fetch_and(~kBusy, std::memory_order_release);
            throw;
        }
        word_.fetch_and(~kBusy, std::memory_order_release);
        return;
    }
    word_.fetch_and(~kBusy, std::memory_order_release);
    fn();
}

} // namespace kiv::sync
