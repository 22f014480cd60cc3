// Loading a configuration file through the real client and daemon: a file of many workers,
// loaded again after one block changed, restarts that worker and no other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::RunKiv;

namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 50;

// One pid for each start of the worker, oldest first, so the length tells how often it was
// started. A missing file gives an empty list.
std::vector<int> pidsIn(const std::string& file) {
    std::ifstream in(file);
    std::vector<int> out;
    for (int pid; in >> pid;)
        out.push_back(pid);
    return out;
}

const auto plain = kivtest::Plain;

// Signal 0 only checks that the process exists. The guard matters because kill() takes 0 and
// negative numbers as process groups. A process that has exited but is not yet reaped still counts
// as alive.
bool alive(int pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Stops the daemon that the client started, by its pid file.
void stopDaemon() {
    // Without a usable pid file there is nothing to stop.
    std::ifstream in("/run/kiv/kiv.pid");
    int pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Waits up to 15 seconds (300 times 50 ms) so that the next test does not meet a daemon that
    // is still shutting down.
    for (int i = 0; i < 300 && alive(pid); ++i)
        std::this_thread::sleep_for(50ms);
}

// Two calls that differ in `changedExtra` give the same text except for one line inside w7's
// block, so any other restart cannot be blamed on the configuration.
std::string configText(const std::string& dir, const std::string& changedExtra) {
    const std::string child = kivtest::FixturesDir() + "/children/record_pid.sh";
    std::ostringstream out;
    for (int i = 0; i < kWorkers; ++i) {
        out << "worker {\n    name w" << i << ";\n    exec " << child << ";\n    params " << dir
            << "/pids/w" << i << ";\n    path " << dir
            << ";\n    user root;\n    startup_grace 100;\n";
        if (i == 7) out << "    " << changedExtra << "\n";
        out << "}\n";
    }
    return out.str();
}

TEST(LoadE2E, ReloadingAnEditedFileRestartsOnlyTheChangedWorker) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    // A destructor, so the daemon is stopped even when an ASSERT leaves the test early.
    struct StopAtEnd {
        ~StopAtEnd() { stopDaemon(); }
    } stop;
    kivtest::TempDir dir;
    // Makes the directory in which the children record their pids.
    dir.Write("pids/.keep", "");
    const std::string conf = dir.Write("many.conf", configText(dir.path(), ""));

    auto first = RunKiv({"load", conf}, {}, 120000);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(
        plain(first.output).find("All workers loaded — " + std::to_string(kWorkers) + " running"),
        std::string::npos)
        << first.output;
    std::vector<int> before(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        auto p = pidsIn(dir.path() + "/pids/w" + std::to_string(i));
        // Exactly one entry: each worker was started once by the first load.
        ASSERT_EQ(p.size(), 1u) << "w" << i;
        before[i] = p.front();
    }

    dir.Write("many.conf", configText(dir.path(), "env CHANGED=1;"));
    auto second = RunKiv({"load", conf}, {}, 120000);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(plain(second.output).find("↺ Reloading w7\n"), std::string::npos) << second.output;
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE("w" + std::to_string(i));
        auto p = pidsIn(dir.path() + "/pids/w" + std::to_string(i));
        // The changed worker has a second pid, and the first process is gone, not left running
        // beside the new one.
        if (i == 7) {
            ASSERT_EQ(p.size(), 2u);
            EXPECT_TRUE(alive(p.back()));
            EXPECT_FALSE(alive(p.front()));
        } else {
            // An unchanged list rules out a restart, and the check below it rules out a worker
            // that merely died.
            EXPECT_EQ(p, std::vector<int>{before[i]});
            EXPECT_TRUE(alive(before[i]));
        }
    }
}

// A SIGTERM while a load is still starting its workers: from then on none starts, and each
// one that did is stopped, by force where it ignores SIGTERM.
TEST(LoadE2E, ASigtermDuringALoadLeavesNoWorkerRunning) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    constexpr int kLoaded = 200;
    const std::string child = kivtest::FixturesDir() + "/children/ignore_term.sh";
    kivtest::TempDir dir;
    std::ostringstream conf;
    for (int i = 0; i < kLoaded; ++i)
        conf << "worker {\n    name t" << i << ";\n    exec /bin/sh;\n    params " << child
             << ";\n    path " << dir.path() << ";\n    user root;\n    kill_timeout 500;\n}\n";
    const std::string file = dir.Write("term.conf", conf.str());
    const kivtest::RunningReaper leftovers{child};

    // Any client command brings the daemon up, so its pid is known before the load begins.
    ASSERT_EQ(RunKiv({"list"}).status, 0) << "the daemon";
    const int daemon = std::atoi(kivtest::ReadFile("/run/kiv/kiv.pid").c_str());
    ASSERT_GT(daemon, 0);
    // RunKiv blocks until the client ends, so the load needs its own thread. Its result is ignored
    // because the daemon goes away under it.
    std::thread load([&] { (void)RunKiv({"load", file}, {}, 120000); });
    // Kept in a variable and asserted only after the join: leaving the test with a joinable thread
    // would terminate the whole program.
    const bool started = kivtest::Eventually([&] { return kivtest::Running(child).size() >= 10; });
    const int sent = ::kill(daemon, SIGTERM);
    load.join();
    ASSERT_TRUE(started) << "the load started no workers";
    ASSERT_EQ(sent, 0);
    ASSERT_TRUE(kivtest::Eventually([&] { return !kivtest::Alive(daemon); }));
    // Counted once the daemon is gone, so nothing can start or stop workers any more.
    EXPECT_EQ(kivtest::Running(child).size(), 0u) << "of " << kLoaded << " workers";
}

} // namespace
