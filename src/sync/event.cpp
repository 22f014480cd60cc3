/*
 * Keeps a one-shot signal in one atomic word, whose busy bit serves as a spin lock over the
 * callback list. Closing takes the list, marks the word closed, wakes sleepers, then runs the
 * callbacks. A function registered after that runs at once on its caller's thread.
 */
#include "sync/event.hpp"

#include <thread>

#include "sync/futex.hpp"

namespace kiv::sync {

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

void Event::unlockCallbacks() {
    // Clears this bit alone, since a waiter may have set kWaiting while the lock was held.
    word_.fetch_and(~kBusy, std::memory_order_release);
}

void Event::Close() {
    if (lockCallbacks() & kClosed) {
        unlockCallbacks();
        return;
    }
    std::vector<std::function<void()>> cbs;
    cbs.swap(callbacks_);
    // One exchange sets kClosed and drops both other bits: 6 (busy and waiting) becomes 1, and
    // sleepers are woken.
    if (word_.exchange(kClosed, std::memory_order_acq_rel) & kWaiting) futex::WakeAll(word_);
    for (auto& cb : cbs)
        cb();
}

bool Event::IsClosed() const {
    return word_.load(std::memory_order_acquire) & kClosed;
}

void Event::Wait() const {
    futex::Await(word_, kWaiting, [](uint32_t v) { return (v & kClosed) != 0; });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
    const auto deadline = std::chrono::steady_clock::now() + d;
    return futex::Await(
        word_, kWaiting, [](uint32_t v) { return (v & kClosed) != 0; }, &deadline);
}

void Event::OnClose(std::function<void()> fn) {
    if (lockCallbacks() & kClosed) {
        unlockCallbacks();
        fn();
        return;
    }
    try {
        callbacks_.push_back(std::move(fn));
    } catch (...) {
        // A busy bit left set here would make later Close and OnClose calls spin forever.
        unlockCallbacks();
        throw;
    }
    unlockCallbacks();
}

} // namespace kiv::sync
