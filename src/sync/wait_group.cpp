/*
 * Keeps the number of unfinished jobs and a waiter mark in one atomic word, so Add learns from the
 * value it replaced whether anybody needs waking.
 */
#include "sync/wait_group.hpp"

#include <algorithm>
#include <limits>

#include "sync/futex.hpp"

namespace kiv::sync {

// With two jobs left and a waiter marked, one Done stores 1 with the mark kept; the next stores a
// plain 0, which drops the mark, and wakes every waiter.
void WaitGroup::Add(int64_t n) {
    uint32_t cur = count_.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        next = static_cast<uint32_t>(
            std::clamp<int64_t>(static_cast<int64_t>(cur & ~kWaiting) + n, 0, kWaiting - 1));
        // Waiters are woken once, when the count reaches zero; until then they stay marked.
        if (next != 0) next |= cur & kWaiting;
    } while (!count_.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    if (next == 0 && (cur & kWaiting)) futex::WakeAll(count_);
}

void WaitGroup::Wait() const {
    futex::Await(count_, kWaiting, [](uint32_t v) { return (v & ~kWaiting) == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration d) const {
    const auto deadline = std::chrono::steady_clock::now() + d;
    return futex::Await(
        count_, kWaiting, [](uint32_t v) { return (v & ~kWaiting) == 0; }, &deadline);
}

} // namespace kiv::sync
