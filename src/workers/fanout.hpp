// Fan-out of a batch of waits onto the blocking lane: run n pieces of work side by side and
// come back when all have ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "sync/wait_group.hpp"

namespace kiv::workers {

// Runs fn(0) .. fn(n-1), at most `limit` at a time (0: as many as the lane gives), each under
// Recovered(label), and returns when every one has returned. The calling thread claims items
// too, and a lane job only ever runs an item it has claimed itself: so whoever waits here waits
// only for items some thread is already running, never for a job still queued in the bounded
// pool. Fan-outs nested inside fan-outs (a wave starts workers, a worker starts its children)
// therefore cannot fill the pool with waiters and stall it.
inline void ForEachParallel(size_t n, const std::function<void(size_t)>& fn, size_t limit = 0,
                            std::string label = "parallel task") {
    if (n == 0) return;
    struct Batch {
        std::function<void(size_t)> fn;
        std::string label;
        size_t n = 0;
        size_t jobs = 0; // lane jobs wanted besides the caller
        std::atomic<size_t> next{0};
        std::atomic<size_t> posted{0};
        sync::WaitGroup done;
    };
    auto b = std::make_shared<Batch>();
    b->fn = fn;
    b->label = std::move(label);
    b->n = n;
    b->jobs = (limit == 0 ? n : std::min(n, limit)) - 1;
    b->done.Add(static_cast<int64_t>(n));
    // Each job posts up to two more before it claims an item: a lane that has to grow by
    // hundreds of threads makes them from many threads at once instead of one after another
    // on the caller's, so the last item does not wait for the creation of every thread ahead
    // of it.
    struct Fan {
        static void post(const std::shared_ptr<Batch>& batch) {
            for (int k = 0; k < 2; ++k) {
                if (batch->posted.fetch_add(1) >= batch->jobs) return;
                runtime::Post(
                    [batch] {
                        post(batch);
                        drain(*batch);
                    },
                    batch->label);
            }
        }
        static void drain(Batch& batch) {
            for (size_t i; (i = batch.next.fetch_add(1)) < batch.n;) {
                global::Recovered(batch.label, [&] { batch.fn(i); });
                batch.done.Done();
            }
        }
    };
    Fan::post(b);
    Fan::drain(*b);
    b->done.Wait();
}

} // namespace kiv::workers
