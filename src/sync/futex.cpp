/*
 * Sleeps and wakes through the Linux futex call, which compares the word with the expected value
 * before sleeping, so a change made just before the call is not slept through.
 */
#include "sync/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace kiv::sync::futex {

namespace {

// The kernel reads the word as a plain 32-bit integer, so the atomic must hold nothing besides its
// value.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* address(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

} // namespace

void Wait(const std::atomic<uint32_t>& word, uint32_t seen,
          const std::chrono::steady_clock::time_point* deadline) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // FUTEX_WAIT takes a relative timeout: with 1.5 s left, tv_sec is 1 and tv_nsec 500000000.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &ts;
    }
    ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void WakeAll(const std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace kiv::sync::futex
