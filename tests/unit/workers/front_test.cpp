/*
 * Checks the worker hook table, a session's ping policy, closing and child attachment, and the
 * ping statistics, without a real network connection. SetFrontHooks installs functions that the
 * Worker methods and free IPC functions then run; the table outlives a single call, so the test
 * empties it before and after use. Session tests attach a fake connection that records what the
 * session does to it. The statistics test fills the minute buckets by hand and passes a fixed time
 * to snapshot, so its results do not depend on the clock.
 */
#include <chrono>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "workers/front.hpp"

namespace kiv::workers {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Each override appends a word to one list, so a test can compare the order of calls as well as
// their arguments. The payload is copied into a string because the string_view may not outlive the
// call.
struct FakeConn : SessionConn {
    std::vector<std::string> calls;
    std::string closePayload;
    Clock::time_point readDeadline{}, writeDeadline{};
    void Close() override { calls.push_back("close"); }
    void SetReadDeadline(Clock::time_point t) override {
        calls.push_back("deadline");
        readDeadline = t;
    }
    void WriteWebSocketClose(std::string_view payload, Clock::time_point deadline) override {
        calls.push_back("wsclose");
        closePayload = payload;
        writeDeadline = deadline;
    }
};

TEST(FrontHooksTest, UnsetHooksDoNothingAndInstalledOnesAreCalled) {
    // Start from an empty table, whatever was installed before.
    SetFrontHooks({});
    Worker w;
    boost::json::object h;
    w.startServersLocked();
    w.stopServersLocked();
    RebuildIPCRegistry();
    EXPECT_EQ(newVanguardState(nullptr, {}), nullptr);
    IPCSend(nullptr, h);
    IPCRequest(nullptr, h, "x");
    IPCReply(nullptr, h, "x");
    IPCStreamOpen(nullptr, h);
    IPCStreamAccept(nullptr, h);
    IPCStreamData(nullptr, h, "x");
    IPCStreamClose(nullptr, h);
    IPCCleanupChild(nullptr);

    std::vector<std::string> calls;
    FrontHooks hooks;
    hooks.startServersLocked = [&](Worker& x) { calls.push_back("start:" + x.Settings()->Name); };
    hooks.stopServersLocked = [&](Worker& x) { calls.push_back("stop:" + x.Settings()->Name); };
    hooks.RebuildIPCRegistry = [&] { calls.push_back("ipc"); };
    hooks.IPCRequest = [&](const ChildPtr&, const boost::json::object& hd, std::string_view d) {
        calls.push_back("req:" + std::string(hd.at("channel").as_string()) + ":" + std::string(d));
    };
    // The hooks read the worker's name when they run, so the name set after this line is the one
    // they report.
    SetFrontHooks(std::move(hooks));
    w.Edit()->Name = "web";
    w.startServersLocked();
    w.stopServersLocked();
    RebuildIPCRegistry();
    IPCRequest(nullptr, boost::json::object{{"channel", "jobs"}}, "payload");
    IPCSend(nullptr, h); // a member left empty still does nothing
    // The lambdas hold references to the local calls vector and must be dropped before the test
    // returns.
    SetFrontHooks({});
    EXPECT_EQ((std::vector<std::string>{"start:web", "stop:web", "ipc", "req:jobs:payload"}),
              calls);
}

TEST(SessionTest, SetPingFallsBackAndClampsAsThePolicySays) {
    struct Case {
        PingDefaults def;
        int64_t interval, timeout, miss;
        int64_t wantInterval, wantTimeout, wantMiss;
    };
    // Rows give the defaults, the three arguments, then the wanted policy, with times in
    // milliseconds. A zero or negative argument takes the default, and a timeout with no default
    // takes the interval after its raise to 100: in the fourth row 50 becomes 100 for both.
    const Case cases[] = {
        {{25000, 0, 3}, 0, 0, 0, 25000, 25000, 3},     // all defaults; timeout from interval
        {{25000, 10000, 3}, 0, 0, 0, 25000, 10000, 3}, // the configured timeout
        {{25000, 10000, 3}, 2000, -1, -4, 2000, 10000, 3},
        {{25000, 0, 3}, 50, 0, 0, 100, 100, 3},     // interval raised to 100
        {{30, 0, 2}, -5, 0, 7, 100, 100, 7},        // default below 100 is raised too
        {{25000, 0, 3}, 2000, 50, 5, 2000, 100, 5}, // timeout stored at least 100
        {{25000, 40, 3}, 0, 0, 0, 25000, 100, 3},   // configured timeout below 100
    };
    for (const auto& c : cases) {
        kivSession s("S1", "ws", c.def);
        auto conn = std::make_shared<FakeConn>();
        s.conn = conn;
        const auto before = Clock::now();
        s.setPing(c.interval, c.timeout, c.miss);
        const auto p = s.pingPolicy();
        EXPECT_EQ(p.interval, milliseconds(c.wantInterval)) << c.interval;
        EXPECT_EQ(p.timeout, milliseconds(c.wantTimeout)) << c.timeout;
        EXPECT_EQ(p.miss, c.wantMiss);
        // Exactly one deadline must have been set, or the time checks below would mean nothing.
        ASSERT_EQ(conn->calls, std::vector<std::string>{"deadline"});
        // The read deadline is the call time plus the interval, not the timeout. The clock
        // readings before and after the call bracket it, so no exact time is needed.
        EXPECT_GE(conn->readDeadline, before + milliseconds(c.wantInterval));
        EXPECT_LE(conn->readDeadline, Clock::now() + milliseconds(c.wantInterval));
    }
    kivSession noConn("S2", "ws", {1000, 0, 2});
    noConn.setPing(0, 0, 0); // no connection: only the policy changes
    EXPECT_EQ(noConn.pingPolicy().interval, milliseconds(1000));
}

TEST(SessionTest, CloseFromServer) {
    kivSession none("S0", "ws");
    none.closeFromServer(1012, "Service Restart"); // no connection: nothing

    kivSession ws("S1", "ws");
    auto wc = std::make_shared<FakeConn>();
    ws.conn = wc;
    const auto before = Clock::now();
    ws.closeFromServer(1012, "Service Restart");
    // The close frame has to go out before the connection is closed.
    EXPECT_EQ(wc->calls, (std::vector<std::string>{"wsclose", "close"}));
    // The payload is the code in two bytes, high byte first, then the reason: 1012 is 3 * 256 +
    // 244, or 03 f4.
    EXPECT_EQ(wc->closePayload, std::string("\x03\xf4Service Restart"));
    EXPECT_GE(wc->writeDeadline, before + std::chrono::seconds(2));
    EXPECT_LE(wc->writeDeadline, Clock::now() + std::chrono::seconds(2));

    // A session of another kind than "ws" gets no close frame.
    kivSession tcp("S2", "tcp");
    auto tc = std::make_shared<FakeConn>();
    tcp.conn = tc;
    tcp.closeFromServer(1012, "Service Restart");
    EXPECT_EQ(tc->calls, std::vector<std::string>{"close"});
}

TEST(SessionTest, ChildAttachmentAndQueueSizes) {
    kivSession s("S1", "http");
    EXPECT_EQ(s.cmdCh.capacity(), 32u);
    EXPECT_EQ(kivSession("S2", "ws").cmdCh.capacity(), 256u);
    EXPECT_EQ(s.currentChild(), nullptr);
    auto c = std::make_shared<Children>();
    {
        // sessMu guards child; the block releases it before currentChild() is called.
        std::lock_guard lk(s.sessMu);
        s.child = c;
    }
    EXPECT_EQ(s.currentChild(), c);
    // Detaching hands back the child and clears the field, so a second call returns null.
    EXPECT_EQ(s.detachChild(), c);
    EXPECT_EQ(s.currentChild(), nullptr);
    EXPECT_EQ(s.detachChild(), nullptr);
}

TEST(PingStatsTest, SnapshotWindows) {
    pingStats p;
    // Thirty seconds into minute 6000, so the current minute is not on a boundary.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(6000 * 60 + 30));
    auto empty = p.snapshot(now);
    EXPECT_EQ(empty.size(), 11u);
    // With no sample yet, last is null rather than 0, unlike the averages and extremes.
    EXPECT_TRUE(empty.at("last").is_null());
    for (const char* k : {"count", "lastAt", "n5m", "n60m"})
        EXPECT_EQ(empty.at(k).as_int64(), 0) << k;
    for (const char* k : {"avg5m", "min5m", "max5m", "avg60m", "min60m", "max60m"})
        EXPECT_EQ(empty.at(k).as_double(), 0.0) << k;

    // Current minute 6000: a bucket of this minute, one 4 minutes back, one 10 minutes back
    // and a stale one from 61 minutes back.
    p.b[6000 % 60] = {6000, 30.0, 2, 10.0, 20.0};
    p.b[5996 % 60] = {5996, 5.25, 1, 5.25, 5.25};
    p.b[5990 % 60] = {5990, 100.0, 1, 100.0, 100.0};
    // Slot 59 would also serve minute 5999, inside the hour; the minute stored in the bucket is
    // what shows it to be stale.
    p.b[5939 % 60] = {5939, 1000.0, 1, 1000.0, 1000.0};
    p.count = 5;
    p.last = 12.34;
    p.lastAt = 1234;
    auto o = p.snapshot(now);
    EXPECT_EQ(o.at("count").as_int64(), 5);
    EXPECT_EQ(o.at("lastAt").as_int64(), 1234);
    // Values are rounded to one decimal.
    EXPECT_DOUBLE_EQ(o.at("last").as_double(), 12.3);
    // Two samples from minute 6000 and one from 5996; minute 5990 is too old.
    EXPECT_EQ(o.at("n5m").as_int64(), 3);
    EXPECT_DOUBLE_EQ(o.at("avg5m").as_double(), 11.8); // 35.25 / 3 = 11.75, half away from zero
    EXPECT_DOUBLE_EQ(o.at("min5m").as_double(), 5.3);
    EXPECT_DOUBLE_EQ(o.at("max5m").as_double(), 20.0);
    // The 60-minute window adds the sample of minute 5990, giving 2 + 1 + 1, while the stale
    // 1000.0 stays out of the maximum.
    EXPECT_EQ(o.at("n60m").as_int64(), 4);
    EXPECT_DOUBLE_EQ(o.at("max60m").as_double(), 100.0);
}

} // namespace
} // namespace kiv::workers
