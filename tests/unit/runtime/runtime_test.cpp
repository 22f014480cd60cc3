/*
 * Drives the task runtime from outside: tasks posted to the blocking and IO lanes, timers aimed at
 * either lane, work run in place, and a coroutine. Results come back from other threads through
 * latches, promises and atomics, and the main waits on them have a timeout, so that a lost task
 * fails a test instead of hanging it. Thread limits and the panic reporter belong to the whole
 * process, so a setting made in one test stays for the next.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
namespace rt = kiv::runtime;

namespace {

// Counts down from n and opens at zero. The notify happens with the mutex held, so a waiter cannot
// return and destroy a latch on its stack while notify_all is still using it.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int n;
    explicit Latch(int count) : n(count) {}
    void done() {
        std::lock_guard lk(mu);
        if (--n <= 0) cv.notify_all();
    }
    bool wait(std::chrono::seconds d = 20s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, d, [&] { return n <= 0; });
    }
};

} // namespace

TEST(RuntimeTest, BlockingLaneRunsWaitingTasksSideBySideAndShrinksWhenIdle) {
    rt::SetBlockingLimits(64, 200ms);
    // Ten tasks that each wait for all the others can only finish if they run at once.
    constexpr int kTasks = 10;
    Latch arrived(kTasks), finished(kTasks);
    for (int i = 0; i < kTasks; ++i)
        rt::Post([&] {
            // Counting in must come before waiting: the tenth arrival frees the other nine, and a
            // lane running tasks one after another would leave the first stuck until its 20 s run
            // out.
            arrived.done();
            arrived.wait();
            finished.done();
        });
    ASSERT_TRUE(finished.wait());
    // Idle threads leave.
    EXPECT_TRUE(kivtest::Eventually([] { return rt::GetStats().blockingThreads == 0; }, 20s));
}

TEST(RuntimeTest, BlockingLaneNeverExceedsItsCap) {
    rt::SetBlockingLimits(3, 200ms);
    std::atomic<int> running{0}, peak{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Latch finished(12);
    for (int i = 0; i < 12; ++i)
        rt::Post([&, released] {
            int now = ++running;
            // Raises peak to the highest count seen. A failed exchange reloads p, so with now = 2
            // and another task storing 3 first, 2 > 3 ends the loop and the 3 stays.
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            released.wait();
            --running;
            finished.done();
        });
    // Three run and wait; the other nine wait in the queue, with no fourth thread for them.
    ASSERT_TRUE(kivtest::Eventually([&] { return running == 3 && rt::GetStats().queued == 9; }));
    EXPECT_EQ(rt::GetStats().blockingThreads, 3u);
    // From here the nine queued tasks pass straight through the ready future, so the peak checked
    // below covers the draining of the queue as well.
    release.set_value();
    ASSERT_TRUE(finished.wait());
    EXPECT_EQ(peak.load(), 3);
    rt::SetBlockingLimits(4096, 2000ms);
}

TEST(RuntimeTest, AFailingTaskIsReportedAndTheLaneGoesOn) {
    std::mutex mu;
    std::vector<std::string> reports;
    rt::SetPanicReporter([&](std::string_view label, std::string_view what) {
        std::lock_guard lk(mu);
        reports.push_back(std::string(label) + ": " + std::string(what));
    });
    // These two counts show only that both lanes still take work; the reports may arrive later and
    // are polled for separately.
    Latch done(2);
    rt::Post([] { throw std::runtime_error("boom"); }, "blk");
    rt::PostIO([] { throw std::runtime_error("bang"); }, "io");
    rt::Post([&] { done.done(); });
    rt::PostIO([&] { done.done(); });
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            std::lock_guard lk(mu);
            return reports.size() == 2;
        },
        20s));
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"blk: boom", "io: bang"}));
    // The reporter refers to mu and reports, so it is taken out before they go out of scope.
    rt::SetPanicReporter(nullptr);
}

TEST(RuntimeTest, TimerCancelTellsWhetherTheBodyWasPrevented) {
    // Cancelled before its deadline: never runs.
    std::atomic<int> ran{0};
    auto t = rt::Timer::After(1h, [&] { ++ran; });
    EXPECT_TRUE(t->Cancel());
    EXPECT_TRUE(t->Cancel()); // still prevented, asked twice
    EXPECT_FALSE(t->Fired());

    // Fired on either lane: Cancel answers false, CancelAndWait waits for the body.
    for (auto lane : {rt::Lane::IO, rt::Lane::Blocking}) {
        std::promise<void> started, release;
        std::atomic<bool> finished{false};
        auto f = rt::Timer::After(
            0ms,
            [&, released = release.get_future().share()] {
                started.set_value();
                released.wait();
                finished = true;
            },
            lane);
        // Once started is set the body is held at released.wait(), which fixes the moment tested:
        // begun, so no longer preventable, but not finished.
        ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(f->Cancel());
        EXPECT_TRUE(f->Fired());
        // The body ends only after the release, so CancelAndWait returning means it waited.
        std::thread releaser([&] { release.set_value(); });
        f->CancelAndWait();
        EXPECT_TRUE(finished);
        releaser.join();
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(RuntimeTest, AnUndelayedTimerArmedOnAWayOutRunsNextOnTheSameThread) {
    struct Seen {
        std::thread::id thread;
        bool taskEnded = false;
    };
    std::promise<Seen> ranNext, ranFromOutside;
    std::atomic<int> cancelledRan{0};
    std::promise<std::thread::id> taskThread;
    rt::Post([&] {
        // Shared ownership, because the timer body reads the flag after the task's own frame is
        // gone.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        rt::Timer::After(
            0ms,
            [&, ended] {
                ranNext.set_value({std::this_thread::get_id(), ended->load()});
            },
            rt::Lane::BlockingNext);
        // Cancelled while the task that armed it is still running, so it is withdrawn from the
        // work waiting for that task's end.
        auto cancelled = rt::Timer::After(
            0ms, [&] { ++cancelledRan; }, rt::Lane::BlockingNext);
        EXPECT_TRUE(cancelled->Cancel());
        taskThread.set_value(std::this_thread::get_id());
        *ended = true;
    });
    auto next = ranNext.get_future();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    const Seen seen = next.get();
    EXPECT_TRUE(seen.thread == taskThread.get_future().get());
    EXPECT_TRUE(seen.taskEnded);
    EXPECT_EQ(cancelledRan.load(), 0);

    // Armed off the blocking lane it is an ordinary timer of that lane.
    auto t = rt::Timer::After(
        0ms,
        [&] {
            ranFromOutside.set_value({std::this_thread::get_id(), true});
        },
        rt::Lane::BlockingNext);
    auto outside = ranFromOutside.get_future();
    ASSERT_EQ(outside.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(outside.get().thread == std::this_thread::get_id());
    EXPECT_TRUE(t->Fired());
}

// A task run in place hands on work that waits until the task and what it left have run: a
// log line's drain then never competes with the rest of a restart.
TEST(RuntimeTest, RunHereHoldsHandedOnWorkUntilItHasReturned) {
    std::atomic<bool> handedOnRan{false}, leftRan{false};
    std::promise<bool> sawLeft;
    // Plain variables are enough for what runs on the calling thread before RunHere returns; the
    // flags shared with the handed-on work are atomic.
    bool heldInside = false;
    const auto caller = std::this_thread::get_id();
    std::thread::id leftThread;
    rt::RunHere(
        [&] {
            // Handed on first, yet it must find leftRan true: the timer armed after it still goes
            // ahead of it.
            rt::PostAfterTask([&] {
                handedOnRan = true;
                sawLeft.set_value(leftRan.load());
            });
            rt::Timer::After(
                0ms,
                [&] {
                    leftThread = std::this_thread::get_id();
                    leftRan = true;
                },
                rt::Lane::BlockingNext);
            // An empty queue shows the work is held back, not merely queued and slow to start.
            heldInside = !handedOnRan.load() && rt::GetStats().queued == 0;
        },
        "test task");
    EXPECT_TRUE(heldInside);
    EXPECT_TRUE(leftRan.load());
    EXPECT_TRUE(leftThread == caller);
    auto f = sawLeft.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(RuntimeTest, ManyTimersShareTheLoopsThreads) {
    constexpr int kTimers = 2000;
    Latch done(kTimers);
    std::vector<std::shared_ptr<rt::Timer>> timers;
    for (int i = 0; i < kTimers; ++i)
        timers.push_back(rt::Timer::After(
            std::chrono::milliseconds(i % 50), [&] { done.done(); }, rt::Lane::IO));
    ASSERT_TRUE(done.wait());
    auto s = rt::GetStats();
    EXPECT_GE(s.ioThreads, 2u);
    EXPECT_LE(s.ioThreads, 4u);
}

TEST(RuntimeTest, CoroutinesRunOnTheIOLane) {
    std::promise<bool> onIO;
    rt::Spawn("coroutine", [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
        // The wait suspends the coroutine, so the lane is asked about after a resumption. onIO is
        // then reached through the lambda's capture, which means the lambda object must live as
        // long as the coroutine.
        co_await t.async_wait(boost::asio::use_awaitable);
        onIO.set_value(rt::OnIOThread());
    });
    auto f = onIO.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_FALSE(rt::OnIOThread());
}
