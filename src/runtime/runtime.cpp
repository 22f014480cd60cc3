#include "runtime/runtime.hpp"

#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/io.hpp"

namespace kiv::runtime {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Lane state lives for the whole process: tasks still running while it ends must never meet
// a destroyed pool.
struct Panic {
    std::mutex mu;
    PanicReporter fn;
};
Panic& panic() {
    static Panic* p = new Panic;
    return *p;
}

void report(std::string_view label, std::string_view what) {
    PanicReporter fn;
    {
        std::lock_guard lk(panic().mu);
        fn = panic().fn;
    }
    if (fn) fn(label, what);
}

void runGuarded(const std::string& label, const Task& t) noexcept {
    try {
        t();
    } catch (const std::exception& e) {
        report(label, e.what());
    } catch (...) {
        report(label, "unknown failure");
    }
}

thread_local bool tlsIOThread = false;
// On a blocking-lane thread: what its current task left to run once it has returned.
thread_local std::vector<Task>* tlsAfterTask = nullptr;
// Under RunHere: the posts PostAfterTask held back until the task has returned.
thread_local std::vector<std::pair<std::string, Task>>* tlsHeldPosts = nullptr;

// Runs a task, then what it left in `afterTask`: each guards itself, and one may leave more,
// run after the ones before it.
void runTask(const std::string& label, Task& t, std::vector<Task>& afterTask) {
    runGuarded(label, t);
    t = nullptr; // release what the task held before going on
    while (!afterTask.empty())
        for (auto& next : std::exchange(afterTask, {}))
            next();
}

// The I/O lane is a few event loops, each run by one thread of its own. A handler finishing
// on a loop never hands the next one to another thread: on a multi-threaded loop every
// completion woke a sleeping thread, and waking a thread costs more than most handlers. New
// objects are spread over the loops in turn, except the children's pipes, which all go to the
// first (see ChildPipesContext); each object's handlers stay on its own loop.
struct IOLane {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<Guard> guards;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};

    IOLane() {
        // The lane's threads may still run when the process exits; OpenSSL must not tear its
        // state down under a handshake at exit. Its exit handler is registered by its first
        // initialisation: here, when the lane comes first; otherwise the lane's own exit
        // handler, registered later, stops the loops before OpenSSL's runs.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<asio::io_context>(1));
            guards.emplace_back(loops.back()->get_executor());
            // A loop makes its descriptors (epoll, wake-up, timer) when its first I/O object
            // comes; making them now keeps the lane's descriptor count fixed from the start.
            asio::steady_timer{*loops.back()};
        }
    }

    asio::io_context& pick() {
        return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
    }

    void start() {
        std::lock_guard lk(mu);
        if (started.load() || stopped.load()) return;
        for (auto& loop : loops)
            threads.emplace_back([ctx = loop.get()] {
                pthread_setname_np(pthread_self(), "kiv-io");
                tlsIOThread = true;
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        report("io lane", e.what());
                    } catch (...) {
                        report("io lane", "unknown failure");
                    }
                }
            });
        started = true;
        std::atexit(stopLoops);
    }
    static void stopLoops();
};

IOLane& ioState() {
    static IOLane* l = new IOLane;
    return *l;
}

IOLane& io() {
    auto& l = ioState();
    if (!l.started.load(std::memory_order_acquire)) l.start();
    return l;
}

// Idle threads wait on a stack and the most recently idle one takes the next task, so a
// burst's extra threads really sit idle and leave after the idle time instead of being kept
// alive by work spread over all of them.
struct Pool {
    struct Waiter {
        std::condition_variable cv;
        bool woken = false;
    };
    std::mutex mu;
    std::condition_variable gone;
    std::deque<std::pair<std::string, Task>> q;
    std::vector<Waiter*> idle; // most recently idle last
    size_t threads = 0;
    // High enough that work queued behind a burst of waits (stopping hundreds of workers at
    // once, each waiting for exits that need the lane themselves) still finds a thread; idle
    // threads leave, so the steady count stays small.
    size_t cap = 4096;
    std::chrono::milliseconds idleTimeout = 2s;
    bool stopping = false;
    // The heap is trimmed once the threads of a burst (a load, a wave of starts) have left:
    // each hands the allocator's per-thread cache back as it goes, and what it held lies in
    // the heap between what the burst's work keeps. Trimming after the first one left missed
    // what the others still held. Each exit moves the trim to `trimAfter` past it.
    static constexpr auto trimAfter = std::chrono::milliseconds(250);
    std::chrono::steady_clock::time_point trimAt{};
    bool trimArmed = false;

    void post(std::string label, Task t) {
        std::unique_lock lk(mu);
        if (stopping) return;
        q.emplace_back(std::move(label), std::move(t));
        if (!idle.empty()) {
            Waiter* w = idle.back();
            idle.pop_back();
            w->woken = true;
            w->cv.notify_one();
            return;
        }
        if (threads >= cap) return; // a running thread takes it when it is done
        ++threads;
        lk.unlock();
        try {
            std::thread([this] { loop(); }).detach();
        } catch (...) {
            // No thread could be made: a running one will take the task.
            std::lock_guard relock(mu);
            --threads;
            gone.notify_all();
        }
    }

    void loop() {
        pthread_setname_np(pthread_self(), "kiv-blk");
        std::vector<Task> afterTask;
        tlsAfterTask = &afterTask;
        std::unique_lock lk(mu);
        for (;;) {
            if (!q.empty()) {
                auto [label, t] = std::move(q.front());
                q.pop_front();
                lk.unlock();
                runTask(label, t, afterTask);
                lk.lock();
                continue;
            }
            if (stopping) break;
            Waiter me;
            idle.push_back(&me);
            me.cv.wait_for(lk, idleTimeout, [&] { return me.woken || stopping; });
            if (!me.woken) {
                std::erase(idle, &me);
                if (q.empty() || stopping) break;
            }
        }
        --threads;
        gone.notify_all();
        if (stopping) return;
        trimAt = std::chrono::steady_clock::now() + trimAfter;
        const bool arm = !std::exchange(trimArmed, true);
        lk.unlock();
        if (arm) armTrim(trimAfter);
    }

    // On the I/O lane: the trim touches no descriptor and takes a few hundred microseconds
    // once after a burst, where a blocking-lane task would make a thread of its own.
    void armTrim(std::chrono::steady_clock::duration delay) {
        Timer::After(
            delay, [this] { trimIfSettled(); }, Lane::IO, "heap trim");
    }

    void trimIfSettled() {
        std::unique_lock lk(mu);
        if (stopping) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < trimAt) {
            const auto left = trimAt - now;
            lk.unlock();
            armTrim(left);
            return;
        }
        trimArmed = false;
        lk.unlock();
        ::malloc_trim(0);
    }

    void stopAll() {
        stopping = true;
        q.clear();
        for (Waiter* w : idle) {
            w->woken = true;
            w->cv.notify_one();
        }
        idle.clear();
    }
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

} // namespace

void SetPanicReporter(PanicReporter r) {
    std::lock_guard lk(panic().mu);
    panic().fn = std::move(r);
}

void ReportTaskFailure(std::string_view label, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        report(label, ex.what());
    } catch (...) {
        report(label, "unknown failure");
    }
}

asio::io_context& IOContext() {
    return io().pick();
}

asio::io_context& ChildPipesContext() {
    return *io().loops.front();
}

bool OnIOThread() {
    return tlsIOThread;
}

void RunHere(Task t, const std::string& label) {
    std::vector<Task> afterTask;
    std::vector<std::pair<std::string, Task>> held;
    std::vector<Task>* outer = std::exchange(tlsAfterTask, &afterTask);
    auto* outerHeld = std::exchange(tlsHeldPosts, &held);
    runTask(label, t, afterTask);
    tlsAfterTask = outer;
    tlsHeldPosts = outerHeld;
    for (auto& [l, task] : held)
        Post(std::move(task), std::move(l));
}

void PostAfterTask(Task t, std::string label) {
    if (tlsHeldPosts)
        tlsHeldPosts->emplace_back(std::move(label), std::move(t));
    else
        Post(std::move(t), std::move(label));
}

void Post(Task t, std::string label) {
    pool().post(std::move(label), std::move(t));
}

void PostIO(Task t, std::string label) {
    auto& l = io();
    if (l.stopped) return;
    asio::post(l.pick(), [label = std::move(label), t = std::move(t)] { runGuarded(label, t); });
}

// ---- timers ----

struct Timer::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false, fired = false, finished = false;
    std::optional<asio::steady_timer> timer; // none for a body run after the arming task
};

std::shared_ptr<Timer> Timer::After(std::chrono::steady_clock::duration delay, Task body, Lane lane,
                                    std::string label) {
    auto t = std::make_shared<Timer>();
    auto st = std::make_shared<State>();
    t->state = st;
    auto finish = [st] {
        {
            std::lock_guard lk(st->mu);
            st->finished = true;
        }
        st->cv.notify_all();
    };
    // True when the body may begin: from here on Cancel no longer prevents it.
    auto begin = [st] {
        std::lock_guard lk(st->mu);
        if (st->cancelled) return false;
        st->fired = true;
        return true;
    };
    if (lane == Lane::BlockingNext && delay <= std::chrono::steady_clock::duration::zero() &&
        tlsAfterTask) {
        tlsAfterTask->push_back([begin, finish, label = std::move(label), body = std::move(body)] {
            if (!begin()) return;
            runGuarded(label, body);
            finish();
        });
        return t;
    }
    st->timer.emplace(IOContext());
    st->timer->expires_after(std::max(delay, std::chrono::steady_clock::duration::zero()));
    st->timer->async_wait([begin, lane, label = std::move(label), body = std::move(body),
                           finish](const boost::system::error_code&) mutable {
        if (!begin()) return;
        if (lane == Lane::IO) {
            runGuarded(label, body);
            finish();
            return;
        }
        Post(
            [body = std::move(body), finish, label] {
                runGuarded(label, body);
                finish();
            },
            label);
    });
    return t;
}

bool Timer::Cancel() {
    bool prevented = false;
    {
        std::lock_guard lk(state->mu);
        if (!state->fired) {
            state->cancelled = true;
            prevented = true;
        }
    }
    if (prevented) {
        // The timer object belongs to the loop; cancel it there so the wait ends now and
        // frees what the body holds instead of at the deadline.
        if (state->timer)
            asio::post(state->timer->get_executor(), [st = state] { st->timer->cancel(); });
        state->cv.notify_all();
    }
    return prevented;
}

void Timer::CancelAndWait() {
    if (Cancel()) return;
    std::unique_lock lk(state->mu);
    state->cv.wait(lk, [&] { return state->finished; });
}

bool Timer::Fired() const {
    std::lock_guard lk(state->mu);
    return state->fired;
}

// ---- limits, figures, shutdown ----

void SetBlockingLimits(size_t cap, std::chrono::milliseconds idle) {
    std::lock_guard lk(pool().mu);
    pool().cap = std::max<size_t>(cap, 1);
    pool().idleTimeout = idle;
}

Stats GetStats() {
    Stats s;
    {
        std::lock_guard lk(pool().mu);
        s.blockingThreads = pool().threads;
        s.blockingIdle = pool().idle.size();
        s.queued = pool().q.size();
    }
    auto& l = ioState();
    std::lock_guard lk(l.mu);
    s.ioThreads = l.threads.size();
    return s;
}

void IOLane::stopLoops() {
    auto& l = ioState();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(l.mu);
        l.stopped = true;
        for (auto& g : l.guards)
            g.reset();
        for (auto& loop : l.loops)
            loop->stop();
        threads.swap(l.threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

bool Shutdown(std::chrono::milliseconds grace) {
    auto& p = pool();
    bool all = true;
    {
        std::unique_lock lk(p.mu);
        p.stopAll();
        all = p.gone.wait_for(lk, grace, [&] { return p.threads == 0; });
    }
    IOLane::stopLoops();
    return all;
}

} // namespace kiv::runtime
