// A reusable completion latch: Add before handing out work, Done on every way out of it,
// Wait until the count is back at zero.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv::sync {

class WaitGroup {
public:
    // A count that would go below zero stops at zero.
    void Add(int64_t n = 1);
    void Done() { Add(-1); }
    void Wait() const;
    // True when the count reached zero within `d`.
    bool WaitFor(std::chrono::steady_clock::duration d) const;
    int64_t Count() const { return count_.load(std::memory_order_acquire) & ~kWaiting; }

private:
    // Every child has one: the count itself is the word waiters sleep on, with kWaiting set
    // while a waiter may sleep.
    static constexpr uint32_t kWaiting = 1u << 31;
    mutable std::atomic<uint32_t> count_{0};
};

} // namespace kiv::sync
