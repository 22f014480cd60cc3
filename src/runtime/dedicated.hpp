// Threads kept apart from both lanes for work that changes the thread it runs on (a
// per-thread file-system identity): no other work ever runs on a thread while it is
// changed. The threads are reused and their number is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kiv::runtime {

// Runs `fn` on a dedicated thread and waits until it has returned. `fn` returns false when
// it could not put its thread back as it found it; that thread then ends instead of taking
// more work. An exception escaping `fn` ends the thread too and is rethrown here. When every
// thread is busy the call waits for one, except a call made from inside such work, which
// gets a thread of its own so that it never waits on its caller.
void RunDedicated(const std::function<bool()>& fn);

// At most `cap` threads (calls from inside dedicated work aside); one idle for `idle` ends.
void SetDedicatedLimits(size_t cap, std::chrono::milliseconds idle);

struct DedicatedStats {
    size_t threads = 0;
    size_t idle = 0;
};
DedicatedStats GetDedicatedStats();

// Lets no more work start and waits (at most `grace`) until every dedicated thread has
// ended. True when all have.
bool ShutdownDedicated(std::chrono::milliseconds grace = std::chrono::seconds(5));

} // namespace kiv::runtime
