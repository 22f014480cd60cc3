/*
 * Tests the process-wide worker registry, the parallel fan-out, the state kept on workers and
 * their children, and the worker event hook. Registry tests add workers to one shared list and
 * read back their names in order, so the fixture empties that list around each test. Worker tests
 * build a lone Worker, change its settings through Edit() and read them through the snapshot that
 * Settings() returns. Counter changes also send ping events to the default collector's channel,
 * which has to be drained before events are compared. The event hook and the blocking limits are
 * global too, so the tests that change them set them again before they end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "workers/fanout.hpp"
#include "workers/registry.hpp"

namespace kiv::workers {
namespace {

// Without an id the worker gets "id-" plus its name, so makeWorker("web") has the ID "id-web". Two
// workers with the same name need explicit ids, or FindByID could not tell them apart.
WorkerPtr makeWorker(const std::string& name, const std::string& id = "") {
    auto w = std::make_shared<Worker>();
    w->Edit()->Name = name;
    w->ID = id.empty() ? "id-" + name : id;
    w->Status = StatusNew;
    return w;
}

// Names come out in registry order and duplicates stay separate entries, so one comparison checks
// both order and membership.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& w : RegistrySnapshot())
        out.push_back(w->Settings()->Name);
    return out;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Takes registryMutex itself, so it must not be called by code that already holds the
        // lock.
        std::lock_guard lk(registryMutex);
        workerRegistry.clear();
    }
};

TEST_F(RegistryTest, LookupsTakeTheFirstExactMatchAndRemovalKeepsOrder) {
    // a and a2 share a name but not an ID, which shows which of the two a lookup returns.
    auto a = makeWorker("a", "A1"), b = makeWorker("b", "B1"), a2 = makeWorker("a", "A2");
    RegisterWorker(a);
    RegisterWorker(b);
    RegisterWorker(a2);
    EXPECT_EQ(FindByName("a"), a);
    EXPECT_EQ(FindByName("A"), nullptr); // case-sensitive
    EXPECT_EQ(FindByName("missing"), nullptr);
    EXPECT_EQ(FindByID("A2"), a2);
    EXPECT_EQ(FindByID("a2"), nullptr);

    // Removal goes by the worker itself, not by its name: [a, b, a2] becomes [b, a2], and a2 is
    // now the first match for "a".
    UnregisterWorker(a);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names());
    EXPECT_EQ(FindByName("a"), a2);
    UnregisterWorker(a); // absent: nothing
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names());
}

TEST_F(RegistryTest, ReorderByNameOnlyPermutesTheNamedSlots) {
    struct Case {
        std::vector<std::string> registry, order, want;
    };
    // Only slots whose worker is named in the order take part. In the last case the named workers
    // sit in slots 0, 1 and 3 of c, a, y, b; these are refilled with a, b, c while y keeps slot 2,
    // giving a, b, y, c.
    const Case cases[] = {
        {{"a", "x", "b"}, {"b", "a"}, {"b", "x", "a"}},
        {{"a", "x", "b"}, {"zz", "", "b", "a"}, {"b", "x", "a"}}, // unknown and empty ignored
        {{"a", "x", "b"}, {"zz", ""}, {"a", "x", "b"}},
        {{"a", "x", "b"}, {}, {"a", "x", "b"}},
        {{"a", "x", "b"},
         {"b", "a", "b"},
         {"b", "x", "a"}}, // a repeated name keeps its first place
        {{"c", "a", "y", "b"}, {"a", "b", "c"}, {"a", "b", "y", "c"}},
    };
    for (const auto& c : cases) {
        // SetUp ran only once for all the cases, so workers of the previous case would otherwise
        // stay in the list.
        clear();
        for (const auto& n : c.registry)
            RegisterWorker(makeWorker(n));
        ReorderByName(c.order);
        EXPECT_EQ(c.want, names()) << ::testing::PrintToString(c.order);
    }
}

TEST_F(RegistryTest, LockedLookupsRunUnderTheRegistryLock) {
    auto w = makeWorker("web", "W1");
    RegisterWorker(w);
    std::promise<std::pair<WorkerPtr, WorkerPtr>> found;
    auto fut = found.get_future();
    // The lookups run on a second thread that holds the lock, so the main thread can limit its
    // wait to five seconds if one of them blocks on that same lock.
    std::thread t([&] {
        std::lock_guard lk(registryMutex);
        found.set_value({FindByNameLocked("web"), FindByIDLocked("W1")});
    });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a Locked lookup took the registry lock again";
    t.join();
    auto [byName, byID] = fut.get();
    EXPECT_EQ(byName, w);
    EXPECT_EQ(byID, w);
}

TEST_F(RegistryTest, StopAllStopsEveryWorkerAndWaitsForAll) {
    auto a = makeWorker("a"), b = makeWorker("b");
    a->Status = std::string(StatusRunning);
    b->Status = std::string(StatusRunning);
    RegisterWorker(a);
    RegisterWorker(b);
    // b is busy in another lifecycle operation until a has been stopped: StopAll must wait
    // for it, so it can only return after that operation let go.
    std::promise<void> held;
    std::atomic<bool> letGo{false};
    std::thread busy([&] {
        std::lock_guard life(b->lifecycleMu);
        // Signalled only once the lock is held, so StopAll cannot reach b before the busy thread
        // has it.
        held.set_value();
        kivtest::Eventually([&] { return a->GetStatus() == StatusStopped; });
        // Set while lifecycleMu is still held, since the guard ends with the lambda. If StopAll
        // really waited for that lock, it therefore finds letGo true when it returns.
        letGo = true;
    });
    held.get_future().wait();
    StopAll();
    EXPECT_TRUE(letGo);
    busy.join();
    EXPECT_EQ(a->GetStatus(), StatusStopped);
    EXPECT_EQ(b->GetStatus(), StatusStopped);
}

// Nested fan-outs on a pool far smaller than their width still finish (whoever waits runs
// the items nobody has begun), and a fan-out never runs more than its limit at once.
TEST(ForEachParallelTest, NestedFanOutsFinishOnASmallPoolWithinTheirLimit) {
    // Each of the eight outer items waits for eight inner ones, 8 * 8 = 64 in all, so items
    // waiting for others could fill a pool of 2.
    runtime::SetBlockingLimits(2, std::chrono::seconds(2));
    std::atomic<int> ran{0}, now{0}, most{0};
    // Runs on a thread of its own so that the test can put a deadline on the whole nest.
    auto done = std::async(std::launch::async, [&] {
        ForEachParallel(8, [&](size_t) {
            ForEachParallel(
                8,
                [&](size_t) {
                    const int n = ++now;
                    // Keeps a running maximum without a lock. A failed exchange reloads m, so the
                    // loop ends once n is stored or another thread has recorded a value at least
                    // as high.
                    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
                    }
                    std::this_thread::yield();
                    --now;
                    ++ran;
                },
                3);
        });
    });
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Raised again before the assertion, because a failing ASSERT leaves the test at once and
    // later tests would run with the limit of 2.
    runtime::SetBlockingLimits(4096, std::chrono::seconds(2));
    ASSERT_TRUE(finished) << ran.load() << " of 64 items ran";
    EXPECT_EQ(ran.load(), 64);

    // Alone, a fan-out of 6 with a limit of 3 has at most 3 items running at a time.
    most = 0;
    // The peak is measured on a single fan-out because the limit holds per call: several inner
    // fan-outs running side by side may together exceed 3.
    ForEachParallel(
        6,
        [&](size_t) {
            const int n = ++now;
            for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
            }
            std::this_thread::yield();
            --now;
        },
        3);
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 1);
}

// ---- worker state ----

std::vector<collector::PingEvent> drainPings() {
    // Takes the events out of the shared channel, so a later call returns only what was sent in
    // between.
    std::vector<collector::PingEvent> out;
    while (auto e = collector::defaultCollector().PingCh.try_pop())
        out.push_back(*e);
    return out;
}

TEST(WorkerTest, ChildCountersDriveStatusAndFlashEvents) {
    // Throws away events left by earlier tests, which would otherwise show up in the list compared
    // at the end.
    drainPings();
    auto w = makeWorker("web", "W1");
    w->ChildStarts();
    w->ChildStarts();
    EXPECT_EQ(w->GetStatus(), StatusRunning);
    w->ChildEnds(true);
    EXPECT_EQ(w->GetStatus(), StatusRunning); // one still runs
    w->ChildEnds(false);
    EXPECT_EQ(w->GetStatus(), StatusStopped);
    w->ChildNormalRestart();
    w->ChildErrorRestart();
    // Taken after the other two restarts, so the later check on LastRestartAt shows that the watch
    // restart itself updates the time.
    const auto before = std::chrono::system_clock::now();
    w->ChildWatchRestart();

    const auto info = w->GetInfo();
    EXPECT_EQ(info.Running, 0);
    EXPECT_EQ(info.Errors, 1);
    EXPECT_EQ(info.NormalRestarts, 1);
    EXPECT_EQ(info.ErrorRestarts, 1);
    EXPECT_EQ(info.WatchRestarts, 1);
    EXPECT_GE(info.LastRestartAt, before);

    std::vector<std::string> events;
    for (const auto& e : drainPings()) {
        EXPECT_EQ(e.WorkerID, "W1");
        EXPECT_EQ(e.WorkerName, "web");
        EXPECT_EQ(e.ChildID, "");
        events.push_back(e.Event);
    }
    EXPECT_EQ((std::vector<std::string>{"start", "start", "stop", "stop", "normal-restart",
                                        "error-restart", "watch-restart"}),
              events);
}

TEST(WorkerTest, SyncInstancesAndSnapshots) {
    auto w = makeWorker("web");
    w->Edit()->Instances = 3;
    // Copies the configured count into TotalChildren (3 here) without creating children; the list
    // stays empty.
    w->SyncInstances();
    EXPECT_EQ(w->GetInfo().TotalChildren, 3);
    EXPECT_TRUE(w->GetChildren().empty());

    auto c = std::make_shared<Children>();
    const auto fresh = c->Snapshot();
    EXPECT_EQ(fresh.PID, 0);
    EXPECT_EQ(fresh.NormalRestarts + fresh.ErrorRestarts + fresh.WatchRestarts + fresh.Errors, 0);
    EXPECT_EQ(fresh.ActiveConns + fresh.TotalConns, 0);

    c->ID = "C1";
    c->PID = 42;
    c->Index = 1;
    c->Status = std::string(StatusRunning);
    c->RSS = 4096;
    c->ErrorRestarts = 2;
    c->activeConns = 3;
    c->totalConns = 7;
    // The counters and ids set above differ from one another, so a field copied from the wrong
    // source would show.
    const auto s = c->Snapshot();
    EXPECT_EQ(s.ID, "C1");
    EXPECT_EQ(s.PID, 42);
    EXPECT_EQ(s.Index, 1);
    EXPECT_EQ(s.Status, StatusRunning);
    EXPECT_EQ(s.RSS, 4096);
    EXPECT_EQ(s.ErrorRestarts, 2);
    EXPECT_EQ(s.ActiveConns, 3);
    EXPECT_EQ(s.TotalConns, 7);
}

// A sub-setting an edit shares with the published snapshot is copied on its first write and
// then changed in place; the published record never changes.
TEST(WorkerTest, WritableCopiesASharedSubSettingOnceAndLeavesThePublishedOne) {
    auto w = makeWorker("web");
    workers::Writable(w->Edit()->StatsdCfg).Host = "127.0.0.1:8125";
    // Keeps the published record alive, so that the raw pointer taken from it stays valid for the
    // comparison below.
    const SettingsPtr before = w->Settings();
    const StatsdConfig* published = before->StatsdCfg.get();
    {
        auto e = w->Edit();
        StatsdConfig& first = workers::Writable(e->StatsdCfg);
        EXPECT_NE(&first, published);
        first.Host = "127.0.0.1:9125";
        // The first call already gave this edit its own copy, so the second must return the same
        // object with the new Host still in it.
        StatsdConfig& again = workers::Writable(e->StatsdCfg);
        EXPECT_EQ(&again, &first);
        EXPECT_EQ(again.Host, "127.0.0.1:9125");
    }
    EXPECT_EQ(before->StatsdCfg->Host, "127.0.0.1:8125");
    EXPECT_EQ(w->Settings()->StatsdCfg->Host, "127.0.0.1:9125");
}

TEST(WorkerTest, EffectiveUser) {
    auto w = makeWorker("web");
    w->Edit()->User = "alice";
    w->Edit()->Path = "/";
    EXPECT_EQ(w->EffectiveUser(), "alice");
    // With no User set the owner of Path decides. A path owned by root, a missing path and an
    // empty path all give an empty name.
    w->Edit()->User.clear();
    EXPECT_EQ(w->EffectiveUser(), ""); // root-owned path
    w->Edit()->Path = "/nonexistent/kiv-test-path";
    EXPECT_EQ(w->EffectiveUser(), "");
    w->Edit()->Path.clear();
    EXPECT_EQ(w->EffectiveUser(), "");
}

TEST(WorkerTest, EffectiveUserIsTheOwnerOfPath) {
    // Handing the directory to another user with chown needs root.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker1");
    kivtest::TempDir tmp;
    const std::string dir = tmp / "app";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), u.uid, u.gid), 0);
    auto w = makeWorker("web");
    w->Edit()->Path = dir;
    EXPECT_EQ(w->EffectiveUser(), "kivworker1");
}

TEST(EventTest, EmitWorkerLogCallsTheHookOnlyWhenSet) {
    // The hook is global, so it is cleared first to make sure the next call really finds none.
    SetEventHook(nullptr);
    EmitWorkerLog("worker_stop", "web", -1, 0, ""); // nothing to call: no effect
    std::vector<std::string> got;
    SetEventHook([&](std::string_view ev, std::string_view worker, int index, int pid,
                     std::string_view detail) {
        // The arguments are views, so their text is copied into owned strings that can still be
        // read after the call.
        got.push_back(std::string(ev) + "|" + std::string(worker) + "|" + std::to_string(index) +
                      "|" + std::to_string(pid) + "|" + std::string(detail));
    });
    EmitWorkerLog("child_exit", "web", 1, 321, ChildExitDetail(1, "", false, 2, 1500));
    EmitWorkerLog("child_exit", "web", 0, 322, ChildExitDetail(-1, "SIGTERM", true, 0, 7));
    // The hook refers to the local vector got, so it has to be removed before the test returns.
    // The emit that follows must add nothing to the list.
    SetEventHook(nullptr);
    EmitWorkerLog("worker_stop", "web", -1, 0, "");
    EXPECT_EQ((std::vector<std::string>{
                  "child_exit|web|1|321|code=1 signal=\"\" stopping=false err_restarts=2 "
                  "runtime_ms=1500",
                  "child_exit|web|0|322|code=-1 signal=\"SIGTERM\" stopping=true err_restarts=0 "
                  "runtime_ms=7"}),
              got);
}

} // namespace
} // namespace kiv::workers
