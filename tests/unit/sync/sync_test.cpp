/*
 * Races threads against a one-shot event and a counting wait group, and checks that no wakeup or
 * callback is lost. The event tests first pin its single-threaded answers, then let waiters, timed
 * waiters and callback adders run against one closing thread over many rounds. The wait group test
 * lets workers count down while two threads wait.
 */
#include "sync/event.hpp"
#include "sync/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kiv::sync::Event;
using kiv::sync::WaitGroup;

TEST(EventTest, WaitForTellsWhetherTheEventFired) {
    Event e;
    EXPECT_FALSE(e.IsClosed());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.WaitFor(20ms));
    // A timeout may come late but must not come early, so only the lower bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
    e.Close();
    e.Close();
    EXPECT_TRUE(e.IsClosed());
    EXPECT_TRUE(e.WaitFor(0ms));
    e.Wait();
}

// Every waiter wakes, and every callback runs exactly once, whichever side of the close it
// was added on, with many threads racing the close.
TEST(EventTest, ACloseRacingWaitersAndCallbacksLosesNone) {
    for (int round = 0; round < 200; ++round) {
        Event e;
        std::atomic<int> ran{0}, woke{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&] {
                e.Wait();
                ++woke;
            });
        for (int i = 0; i < 2; ++i)
            ts.emplace_back([&] {
                EXPECT_TRUE(e.WaitFor(10s));
                ++woke;
            });
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&] {
                for (int k = 0; k < 5; ++k)
                    e.OnClose([&] { ++ran; });
            });
        std::thread closer([&] { e.Close(); });
        closer.join();
        for (auto& t : ts)
            t.join();
        // The event is closed and no thread is left to join, so the count below holds only if
        // OnClose runs this callback before it returns.
        e.OnClose([&] { ++ran; });
        ASSERT_EQ(woke.load(), 6);
        // Four threads add 5 callbacks each, and the late one makes 21.
        ASSERT_EQ(ran.load(), 21);
    }
}

TEST(WaitGroupTest, WaitEndsOnlyWhenEveryPieceIsDone) {
    for (int round = 0; round < 100; ++round) {
        WaitGroup wg;
        std::atomic<int> done{0};
        // The whole count is added before a thread starts; otherwise a waiter could see zero too
        // early.
        wg.Add(6);
        std::vector<std::thread> ts;
        for (int i = 0; i < 6; ++i)
            ts.emplace_back([&] {
                ++done;
                wg.Done();
            });
        std::thread waiter([&] {
            wg.Wait();
            EXPECT_EQ(done.load(), 6);
        });
        EXPECT_TRUE(wg.WaitFor(10s));
        EXPECT_EQ(done.load(), 6);
        waiter.join();
        for (auto& t : ts)
            t.join();
    }
    WaitGroup wg;
    wg.Add(1);
    EXPECT_FALSE(wg.WaitFor(10ms));
    wg.Add(-5); // stops at zero
    EXPECT_EQ(wg.Count(), 0);
    EXPECT_TRUE(wg.WaitFor(0ms));
    wg.Add(2);
    EXPECT_EQ(wg.Count(), 2);
}
