#include "runtime/dedicated.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::runtime {

namespace {

using namespace std::chrono_literals;

thread_local bool tlsDedicated = false;

// One call, on its caller's stack: the caller waits until `done`.
struct Job {
    const std::function<bool()>* fn = nullptr;
    bool done = false;
    std::exception_ptr thrown;
};

// Lives for the whole process: a thread ending while the process exits must never meet a
// destroyed pool.
struct Pool {
    std::mutex mu;
    std::condition_variable work, finished, gone;
    std::deque<Job*> q;
    size_t threads = 0, idle = 0;
    size_t cap = 8;
    std::chrono::milliseconds idleTimeout = 2s;
    bool stopping = false;

    // Runs jobs until idle for too long, until a job could not restore the thread, or until
    // the pool stops. `first` is taken before anything queued.
    void loop(Job* first) {
        pthread_setname_np(pthread_self(), "kiv-cred");
        tlsDedicated = true;
        std::unique_lock lk(mu);
        for (Job* job = first;;) {
            if (!job) {
                if (!q.empty()) {
                    job = q.front();
                    q.pop_front();
                } else if (stopping) {
                    break;
                } else {
                    ++idle;
                    bool woke =
                        work.wait_for(lk, idleTimeout, [&] { return stopping || !q.empty(); });
                    --idle;
                    if (!woke) break;
                    continue;
                }
            }
            lk.unlock();
            bool keep = false;
            try {
                keep = (*job->fn)();
            } catch (...) {
                job->thrown = std::current_exception();
            }
            lk.lock();
            job->done = true;
            job = nullptr;
            finished.notify_all();
            if (!keep) break;
        }
        --threads;
        gone.notify_all();
    }

    // With `mu` held: starts a thread that runs `first` (may be null). False when no thread
    // could be made.
    bool startLocked(Job* first) {
        ++threads;
        try {
            std::thread([this, first] { loop(first); }).detach();
            return true;
        } catch (...) {
            --threads;
            return false;
        }
    }
};

Pool& pool() {
    static Pool* p = new Pool; // NOLINT: intentionally never destroyed
    return *p;
}

} // namespace

void RunDedicated(const std::function<bool()>& fn) {
    auto& p = pool();
    Job job;
    job.fn = &fn;
    std::unique_lock lk(p.mu);
    if (p.stopping) throw std::runtime_error("dedicated threads have been shut down");
    if (tlsDedicated) {
        // Nested: a thread of its own, whatever the limit.
        if (!p.startLocked(&job)) throw std::runtime_error("no thread for dedicated work");
    } else {
        p.q.push_back(&job);
        if (p.idle >= p.q.size()) {
            p.work.notify_one();
        } else if (p.threads < p.cap && !p.startLocked(nullptr) && p.threads == 0) {
            p.q.erase(std::find(p.q.begin(), p.q.end(), &job));
            throw std::runtime_error("no thread for dedicated work");
        }
    }
    p.finished.wait(lk, [&] { return job.done; });
    lk.unlock();
    if (job.thrown) std::rethrow_exception(job.thrown);
}

void SetDedicatedLimits(size_t cap, std::chrono::milliseconds idle) {
    auto& p = pool();
    std::lock_guard lk(p.mu);
    p.cap = std::max<size_t>(cap, 1);
    p.idleTimeout = idle;
    p.work.notify_all();
}

DedicatedStats GetDedicatedStats() {
    auto& p = pool();
    std::lock_guard lk(p.mu);
    return DedicatedStats{p.threads, p.idle};
}

bool ShutdownDedicated(std::chrono::milliseconds grace) {
    auto& p = pool();
    std::unique_lock lk(p.mu);
    p.stopping = true;
    p.work.notify_all();
    return p.gone.wait_for(lk, grace, [&] { return p.threads == 0; });
}

} // namespace kiv::runtime
