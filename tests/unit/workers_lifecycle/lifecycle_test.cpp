// Whole-worker operations on real processes: start with dependencies, stop with draining,
// rolling restart, scaling, reload and the watcher's restart.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A command record whose reply lines are kept.
struct Reply {
    std::shared_ptr<global::CLI> cli = std::make_shared<global::CLI>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::string> text = std::make_shared<std::string>();

    Reply() {
        cli->WriteFunc = [mu = mu, cv = cv, text = text](std::string_view t, bool) {
            {
                std::lock_guard lk(*mu);
                *text += t;
            }
            cv->notify_all();
        };
    }
    std::string all() const {
        std::lock_guard lk(*mu);
        return *text;
    }
    // True once `part` has been written, within `limit`.
    bool waitFor(std::string_view part, std::chrono::milliseconds limit) const {
        std::unique_lock lk(*mu);
        return cv->wait_for(lk, limit, [&] { return text->find(part) != std::string::npos; });
    }
    int count(std::string_view part) const {
        const std::string s = all();
        int n = 0;
        for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1))
            ++n;
        return n;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;

    void SetUp() override { clear(); }
    void TearDown() override {
        for (const auto& w : RegistrySnapshot())
            w->Stop();
        clear();
    }
    static void clear() {
        for (const auto& w : RegistrySnapshot())
            UnregisterWorker(w);
    }

    // `kiv run` of a long sleeper with the given options; returns the worker and its reply.
    std::pair<WorkerPtr, Reply> run(const std::string& name, std::vector<std::string> opts,
                                    const std::string& exec = "/bin/sleep", Reply r = {}) {
        r.cli->Path = dir.path();
        r.cli->User = ::geteuid() == 0 ? "root" : "";
        r.cli->Root = ::geteuid() == 0;
        std::vector<std::string> words{exec};
        if (exec == "/bin/sleep") words.push_back("1000");
        // A short start-up grace: every first start under a command waits for it.
        words.insert(words.end(),
                     {"-name", name, "-restart_delay", "100", "-startup_grace", "150"});
        if (::geteuid() == 0) words.insert(words.end(), {"-user", "root"});
        words.insert(words.end(), opts.begin(), opts.end());
        r.cli->Params = words;
        StartWorker(r.cli);
        return {FindByName(name), r};
    }

    static std::vector<int> pids(const WorkerPtr& w) {
        std::vector<int> out;
        for (const auto& c : w->GetChildren())
            out.push_back(c->Snapshot().PID);
        return out;
    }
    static std::vector<std::string> ids(const WorkerPtr& w) {
        std::vector<std::string> out;
        for (const auto& c : w->GetChildren())
            out.push_back(c->ID);
        return out;
    }
    static std::string dump(const WorkerPtr& w) {
        std::string f;
        {
            std::lock_guard lk(w->workerMutex);
            f = w->Settings()->LogFile;
        }
        std::ifstream in(f);
        return "log " + f + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }
    // A child's process is gone once its pid can no longer be signalled (reaped).
    static bool gone(int pid) {
        for (int i = 0; i < 100 && alive(pid); ++i)
            std::this_thread::sleep_for(20ms);
        return !alive(pid);
    }
};

TEST_F(LifecycleTest, StartsThreeInstancesAndStopsThem) {
    auto [w, r] = run("web", {"-instances", "3"});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetStatus(), "running");
    EXPECT_NE(r.all().find("ç244-●çR- Starting ç6-webçR-\n"), std::string::npos);
    EXPECT_EQ(r.count(" - Starting child #"), 3);
    EXPECT_NE(r.all().find("ç82-✔çR- Worker ç6-webçR- started\n"), std::string::npos);
    const auto before = pids(w);
    ASSERT_EQ(before.size(), 3u);
    for (int p : before)
        EXPECT_TRUE(alive(p));

    Reply stop;
    w->Stop(stop.cli);
    EXPECT_EQ(w->GetStatus(), "stopped");
    EXPECT_TRUE(w->GetChildren().empty());
    EXPECT_EQ(stop.all(), "ç244-■çR- Stopping ç6-webçR-\nç82-✔çR- Worker ç6-webçR- stopped\n");
    for (int p : before)
        EXPECT_TRUE(gone(p)) << p;

    // A second stop only reports; a start of a stopped worker brings new children.
    Reply again;
    w->Stop(again.cli);
    EXPECT_EQ(again.all(), "ç214-⚠çR- Worker ç6-webçR- is already stopped\n");
    w->Start();
    EXPECT_EQ(w->GetStatus(), "running");
    EXPECT_EQ(pids(w).size(), 3u);
    w->Start(again.cli);
    EXPECT_NE(again.all().find("ç214-⚠çR- Worker ç6-webçR- is already running\n"),
              std::string::npos);
}

// The children of one start are launched together and wait out the start-up grace together;
// each that fails within it still gets its own report, in child order.
TEST_F(LifecycleTest, EveryEarlyCrashOfAStartIsReported) {
    const std::string script = dir.path() + "/some_fail.sh";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nif [ \"$IDX\" -gt 0 ]; then echo \"crash $IDX\" >&2; exit 3; fi\n"
             "exec sleep 1000\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto [w, r] = run("some", {"-instances", "3", "-env_index", "IDX"}, script);
    ASSERT_TRUE(w);
    const std::string all = r.all();
    const auto second = all.find("ç6-some#2çR- failed during startup (exit 3, ");
    const auto third = all.find("ç6-some#3çR- failed during startup (exit 3, ");
    ASSERT_NE(second, std::string::npos) << all;
    ASSERT_NE(third, std::string::npos) << all;
    EXPECT_LT(second, third);
    EXPECT_NE(all.find("crash 1\n", second), std::string::npos);
    EXPECT_NE(all.find("crash 2\n", third), std::string::npos);
    EXPECT_EQ(all.find("ç6-some#1çR- failed"), std::string::npos) << all;
    const auto list = w->GetChildren();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(alive(list[0]->Snapshot().PID));
}

TEST_F(LifecycleTest, RollingRestartReplacesOneChildAtATimeKeepingIDs) {
    auto [w, r] = run("api", {"-instances", "3", "-rolling_delay", "300"});
    ASSERT_TRUE(w);
    const auto idsBefore = ids(w);
    const auto pidsBefore = pids(w);
    Reply rr;
    const auto t0 = Clock::now();
    w->Restart(rr.cli);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 600ms); // two pauses, none after the last child
    EXPECT_LT(took, 600ms + 3s);
    EXPECT_EQ(ids(w), idsBefore);
    const auto pidsAfter = pids(w);
    for (size_t i = 0; i < pidsAfter.size(); ++i) {
        EXPECT_NE(pidsAfter[i], pidsBefore[i]);
        EXPECT_TRUE(alive(pidsAfter[i]));
    }
    // Start times are in index order, each at least the delay after the one before.
    std::vector<Time> starts;
    for (const auto& c : w->GetChildren())
        starts.push_back(c->Snapshot().StartTime);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 290ms);
    EXPECT_EQ(rr.all(), "ç244-↺çR- Restarting ç6-apiçR-\nç82-✔çR- Worker ç6-apiçR- restarted\n");

    // A full reload rebuilds the children: new objects, new ids.
    w->Reload(true);
    const auto idsReloaded = ids(w);
    ASSERT_EQ(idsReloaded.size(), 3u);
    for (const auto& id : idsReloaded)
        EXPECT_EQ(std::count(idsBefore.begin(), idsBefore.end(), id), 0);
}

TEST_F(LifecycleTest, StopAllCutsARollingPauseShort) {
    auto [w, r] = run("slowroll", {"-instances", "3", "-rolling_delay", "60000"});
    ASSERT_TRUE(w);
    Reply rr;
    // Init-captured: clang 14 (the tidy step's parser) cannot capture a structured binding.
    std::thread restart([&w = w, &rr] { w->Restart(rr.cli); });
    // Two pauses of a minute follow the first child's restart.
    ASSERT_TRUE(rr.waitFor("ç244-↺çR- Restarting ç6-slowrollçR-\n", 30s));
    const auto t0 = Clock::now();
    StopAll();
    restart.join();
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_NE(rr.all().find("ç82-✔çR- Worker ç6-slowrollçR- restarted\n"), std::string::npos)
        << rr.all();
    EXPECT_EQ(w->GetStatus(), "stopped");

    // Once StopAll has returned, pauses last their full time again.
    w->Start();
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->RollingDelay = 300;
    }
    const auto t1 = Clock::now();
    w->Restart();
    EXPECT_GE(Clock::now() - t1, 600ms);
}

TEST_F(LifecycleTest, RestartReportsAChildThatDoesNotComeBack) {
    const std::string script = dir.path() + "/app.sh";
    { std::ofstream(script) << "#!/bin/sh\nexec sleep 1000\n"; }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto [w, r] = run("flaky", {}, script);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->GetStatus(), "running");
    ASSERT_EQ(::unlink(script.c_str()), 0);
    Reply rr;
    w->Restart(rr.cli);
    EXPECT_EQ(rr.all().find("restarted\n"), std::string::npos) << rr.all();
    EXPECT_NE(
        rr.all().find("ç196-✗çR- Worker ç6-flakyçR- restart failed: child #1 did not come back\n"),
        std::string::npos)
        << rr.all();
}

TEST_F(LifecycleTest, ScalingGrowsFromTheCurrentCountAndShrinksFromTheTop) {
    auto [w, r] = run("pool", {"-instances", "2"});
    ASSERT_TRUE(w);
    const auto first = ids(w);
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->Instances = 4;
    }
    w->ScaleInstances(4);
    auto kids = w->GetChildren();
    ASSERT_EQ(kids.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kids[static_cast<size_t>(i)]->Index, i);
    EXPECT_EQ(kids[0]->ID, first[0]);
    EXPECT_EQ(kids[1]->ID, first[1]);
    EXPECT_EQ(w->GetInfo().TotalChildren, 4);
    const int top = kids[3]->Snapshot().PID, third = kids[2]->Snapshot().PID;
    EXPECT_TRUE(alive(top));

    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->Instances = 2;
    }
    w->ScaleInstances(2);
    kids = w->GetChildren();
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0]->ID, first[0]);
    EXPECT_EQ(kids[1]->ID, first[1]);
    EXPECT_TRUE(gone(top));
    EXPECT_TRUE(gone(third));
    EXPECT_EQ(w->GetInfo().TotalChildren, 2);
    EXPECT_EQ(w->GetStatus(), "running");
}

TEST_F(LifecycleTest, DependencyWaitSucceedsOrTimesOut) {
    // "db" comes up while "app" waits for it: the wait ends when db runs, long before its
    // time limit.
    Reply r;
    WorkerPtr app;
    std::thread starter([&] {
        app = run("app", {"-depends_on", "db", "-depends_timeout", "60000"}, "/bin/sleep", r).first;
    });
    const bool waiting = r.waitFor("ç244-⏳çR- Waiting for dependency ç6-dbçR-...\n", 30s);
    run("db", {});
    starter.join();
    ASSERT_TRUE(waiting) << r.all();
    ASSERT_TRUE(app);
    EXPECT_GE(r.count("ç244-⏳çR- Waiting for dependency ç6-dbçR-...\n"), 1);
    EXPECT_EQ(r.count("not ready after"), 0);
    EXPECT_EQ(app->GetStatus(), "running");

    // A dependency nobody provides: waiting lines, then the warning, then the start.
    const auto t0 = Clock::now();
    auto [lone, r2] = run("lone", {"-depends_on", "ghost,db", "-depends_timeout", "600"});
    EXPECT_GE(Clock::now() - t0, 600ms);
    ASSERT_TRUE(lone);
    EXPECT_GE(r2.count("Waiting for dependency ç6-ghost"), 1);
    EXPECT_NE(
        r2.all().find("ç214-⚠çR- Dependency ç6-ghostçR- not ready after 600ms, starting anyway\n"),
        std::string::npos);
    EXPECT_EQ(r2.count("dependency ç6-db"), 0); // running: looked up once, no line
    EXPECT_EQ(lone->GetStatus(), "running");
}

TEST_F(LifecycleTest, StopDrainsOpenConnectionsAndRestartsNothing) {
    auto [w, r] = run("drainy", {"-drain_timeout", "800", "--restart"});
    ASSERT_TRUE(w);
    auto kids = w->GetChildren();
    ASSERT_EQ(kids.size(), 1u);
    kids[0]->activeConns = 1;
    const int pid = kids[0]->Snapshot().PID;
    Reply stop;
    // While the stop drains, the child ends on its own: it must not come back.
    std::thread killer([pid] {
        std::this_thread::sleep_for(300ms);
        ::kill(pid, SIGKILL);
    });
    const auto t0 = Clock::now();
    w->Stop(stop.cli);
    killer.join();
    EXPECT_GE(Clock::now() - t0, 800ms);
    EXPECT_NE(stop.all().find("ç244-⇣çR- Draining connections for ç6-drainyçR-...\n"),
              std::string::npos);
    EXPECT_EQ(w->GetStatus(), "stopped");
    {
        std::lock_guard lk(w->workerMutex);
        EXPECT_FALSE(w->Stopping);
        EXPECT_FALSE(w->Draining);
    }
    std::this_thread::sleep_for(400ms); // longer than the restart delay
    EXPECT_TRUE(w->GetChildren().empty());
    EXPECT_EQ(w->GetInfo().Running, 0);

    // Connections that close end the drain early.
    w->Start();
    kids = w->GetChildren();
    ASSERT_EQ(kids.size(), 1u);
    kids[0]->activeConns = 1;
    std::thread closer([c = kids[0]] {
        std::this_thread::sleep_for(200ms);
        c->activeConns = 0;
    });
    const auto t1 = Clock::now();
    w->Stop();
    closer.join();
    EXPECT_LT(Clock::now() - t1, 700ms);
}

TEST_F(LifecycleTest, NoInstancesEndsStoppedWithTheFailureLine) {
    // The option takes a positive number; a configuration change can still leave 0.
    auto [w, r] = run("none", {});
    ASSERT_TRUE(w);
    w->Stop();
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->Instances = 0;
    }
    w->Start(r.cli);
    EXPECT_EQ(w->GetStatus(), "stopped");
    EXPECT_NE(r.all().find("ç196-✗çR- Worker ç6-noneçR- failed to start\n  ç51-→çR- Log: "),
              std::string::npos)
        << r.all();
}

TEST_F(LifecycleTest, WatchedChangeRestartsOncePerDebounceWindow) {
    auto [w, r] = run("watched", {"-instances", "2", "-watch", "*.js", "-watch_delay", "300",
                                  "-rolling_delay", "0"});
    ASSERT_TRUE(w);
    const auto before = pids(w);
    std::this_thread::sleep_for(200ms); // the watcher settles
    for (int i = 0; i < 5; ++i) {
        std::ofstream(dir.path() + "/app.js") << i;
        std::this_thread::sleep_for(40ms);
    }
    for (int i = 0; i < 100 && w->GetInfo().WatchRestarts < 1; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(800ms); // no second restart follows
    EXPECT_EQ(w->GetInfo().WatchRestarts, 1) << r.all() << dump(w);
    const auto after = pids(w);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_NE(after[i], before[i]);
    for (const auto& c : w->GetChildren())
        EXPECT_EQ(c->Snapshot().WatchRestarts, 1);

    // A change to a file the patterns do not name restarts nothing.
    std::ofstream(dir.path() + "/notes.txt") << "x";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(w->GetInfo().WatchRestarts, 1);

    // A stopped worker ignores the watcher.
    w->Stop();
    w->WatcherRestart();
    EXPECT_EQ(w->GetStatus(), "stopped");
}

TEST_F(LifecycleTest, AnAbsoluteWatchPatternIsNamedAsOneThatNeverMatches) {
    auto [w, r] = run("absolute", {"-watch", "/etc/app.conf, *.js"});
    ASSERT_TRUE(w);
    EXPECT_NE(
        r.all().find("ç214-⚠çR- watch pattern ç11-/etc/app.confçR- is an absolute path — "
                     "patterns are names under the worker's directory, so it never matches\n"),
        std::string::npos)
        << r.all();
    EXPECT_EQ(r.all().find("*.jsçR- is an absolute"), std::string::npos);
    w->Stop();
}

TEST_F(LifecycleTest, WatcherRestartsQueuedBehindAnOperationCoalesce) {
    auto [w, r] = run("coalesce", {});
    ASSERT_TRUE(w);
    std::unique_lock life(w->lifecycleMu); // another operation is running
    // Init-captured: clang 14 (the tidy step's parser) cannot capture a structured binding.
    std::thread a([&w = w] { w->WatcherRestart(); });
    std::this_thread::sleep_for(100ms);
    w->WatcherRestart(); // coalesced: returns at once
    EXPECT_EQ(w->watcherPending.load(), 1);
    life.unlock();
    a.join();
    EXPECT_EQ(w->GetInfo().WatchRestarts, 1);
    EXPECT_EQ(w->watcherPending.load(), 0);
}

} // namespace
} // namespace kiv::workers
