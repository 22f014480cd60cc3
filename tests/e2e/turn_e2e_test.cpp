// Commands that act on one worker at the same time: each client is told of its own command
// only, and the work of a client that has gone is neither reported to another nor done.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::Kiv;
using kivtest::Typed;

namespace {

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Each restart waits out the child's start-up grace of `graceMs`, so that restarts overlap.
void runSlowRestarter(const std::string& graceMs) {
    auto run = Kiv({"run", "/bin/sleep", "300", "-name", "w1", "-startup_grace", graceMs});
    ASSERT_EQ(run.status, 0) << run.out;
}

} // namespace

TEST(TurnE2E, ConcurrentRestartsEachReportOnlyTheirOwn) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    runSlowRestarter("600");

    std::vector<std::future<Typed>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(std::async(std::launch::async, [] { return Kiv({"restart", "w1"}); }));
    int waited = 0;
    for (auto& c : clients) {
        const Typed r = c.get();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count(r.out, "↺ Restarting w1"), 1u) << r.out;
        EXPECT_EQ(count(r.out, "✔ Worker w1 restarted"), 1u) << r.out;
        waited += static_cast<int>(count(r.out, "Waiting for the command running on w1"));
    }
    // At least the last one to arrive found another running; none says so twice.
    EXPECT_GE(waited, 1);
    EXPECT_LE(waited, 4);
}

TEST(TurnE2E, AbandonedRestartsAreDroppedUnreported) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    runSlowRestarter("4000");

    // One restart holds the worker for 4 s while ten more queue behind it and their clients
    // leave; each had time to say that it waits.
    auto first = std::async(std::launch::async, [] { return Kiv({"restart", "w1"}); });
    std::vector<std::future<kivtest::RunResult>> abandoned;
    for (int i = 0; i < 10; ++i)
        abandoned.push_back(std::async(std::launch::async, [] {
            return kivtest::RunKiv({"restart", "w1"}, {}, 2500);
        }));
    int queued = 0;
    for (auto& a : abandoned)
        queued += kivtest::Plain(a.get().output).find("Waiting for the command running on w1") !=
                  std::string::npos;
    ASSERT_GE(queued, 1) << "no restart was queued before its client left";
    const Typed held = first.get();
    EXPECT_EQ(count(held.out, "↺ Restarting w1"), 1u) << held.out;

    const auto t0 = std::chrono::steady_clock::now();
    const Typed last = Kiv({"restart", "w1"});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(count(last.out, "↺ Restarting w1"), 1u) << last.out;
    EXPECT_EQ(count(last.out, "Waiting for the command"), 0u) << last.out;
    // Its own restart only: the abandoned ones were not run first (ten of them take 40 s).
    EXPECT_LT(took, std::chrono::seconds(15));
}
