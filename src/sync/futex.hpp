// Sleeping on a word shared by the threads of this process, for the primitives a daemon keeps
// one of per child: a word each costs nothing, where a mutex and a condition variable cost 88
// bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv::sync::futex {

// Waits while `word` still reads `seen`, at most until `deadline` when one is given. Returns
// on a wake, a change, a signal or the deadline: the caller looks again in every case.
void Wait(const std::atomic<uint32_t>& word, uint32_t seen,
          const std::chrono::steady_clock::time_point* deadline = nullptr);
// Wakes every thread waiting on `word`.
void WakeAll(const std::atomic<uint32_t>& word);

// Waits until `done(value of word)` holds, at most until `deadline` when one is given; true
// when it holds. Before it sleeps it sets `waiting` in the word: whoever makes `done` hold
// takes that bit out in the same change and calls WakeAll only when it was set, so a word
// nobody sleeps on costs no system call.
template <class Done>
bool Await(std::atomic<uint32_t>& word, uint32_t waiting, Done done,
           const std::chrono::steady_clock::time_point* deadline = nullptr) {
    for (;;) {
        uint32_t v = word.load(std::memory_order_acquire);
        if (done(v)) return true;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        if (!(v & waiting)) {
            if (!word.compare_exchange_weak(v, v | waiting, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                continue;
            v |= waiting;
        }
        Wait(word, v, deadline);
    }
}

} // namespace kiv::sync::futex
