#include "fixture.hpp"

namespace kiv::workers::test {
namespace {

const std::string kRestartClose = std::string("\x03\xf4", 2) + "Service Restart"; // 1012

TEST_F(FramesTest, EndedChildClosesItsSessions) {
    TestChild t;
    std::shared_ptr<FakeConn> wsConn, tcpConn, httpConn, loneConn;
    auto ws = MakeSession("ws", "ws", &wsConn);
    auto tcp = MakeSession("tcp", "tcp", &tcpConn);
    auto http = MakeSession("http", "http", &httpConn);
    auto lone = MakeSession("lone", "ws", &loneConn); // already detached by the front
    for (const auto& s : {ws, tcp, http})
        Bind(s, t.child);
    {
        std::lock_guard lk(t.child->sessionsMu);
        t.child->sessions[lone->id] = lone;
    }
    tcp->closed.store(1); // closed by the front: its queue is the front's to close

    t.child->closeAllSessions();
    EXPECT_TRUE(t.child->sessions.empty());
    EXPECT_TRUE(ws->cmdCh.closed() && http->cmdCh.closed() && lone->cmdCh.closed());
    EXPECT_FALSE(tcp->cmdCh.closed());
    for (const auto& s : {ws, tcp, http, lone})
        EXPECT_EQ(1, s->closed.load()) << s->id;
    EXPECT_EQ(1, t.child->activeConns.load()); // the http one is the front's to count
    ASSERT_TRUE(
        Eventually([&] { return wsConn->got().size() == 2 && tcpConn->got().size() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"wsclose", "close"}), wsConn->got());
    EXPECT_EQ(kRestartClose, wsConn->closePayload);
    EXPECT_EQ(std::vector<std::string>{"close"}, tcpConn->got());
    EXPECT_TRUE(httpConn->got().empty());
    EXPECT_TRUE(loneConn->got().empty());
    EXPECT_EQ(std::vector<std::string>{"ç64-[ç82-KIVç64-]çR- ç11-Closed 2 client connection(s)çR- "
                                       "— ws close 1012 Service Restart"},
              t.out->get());

    TestChild quiet;
    Bind(MakeSession("h", "http"), quiet.child);
    quiet.child->closeAllSessions();
    EXPECT_TRUE(quiet.out->get().empty()); // nothing counted: no line
}

TEST_F(FramesTest, WithoutSessionPersistNothingIsParked) {
    TestChild t;
    auto ws = MakeSession("ws", "ws");
    Bind(ws, t.child);
    t.child->handoffPersistentSessions();
    EXPECT_EQ(1u, t.child->sessions.size());
    EXPECT_TRUE(t.worker->pendingSessions.empty());
}

// A persistent worker's WebSocket client survives a child restart: parked at exit, claimed by
// the next child with a "moved" connect frame carrying the saved data, then the messages the
// client sent meanwhile, in order; newer messages queue behind them.
TEST_F(FramesTest, ParkedSessionsMoveToTheNextChild) {
    TestChild old;
    old.worker->Edit()->SessionPersist = true;
    old.worker->Edit()->SessionWait = 5000;
    std::shared_ptr<FakeConn> conn;
    auto ws = MakeSession("s1", "ws", &conn);
    auto tcp = MakeSession("s2", "tcp");
    auto http = MakeSession("s3", "http");
    auto closedWs = MakeSession("s4", "ws");
    ws->connectHeader = {{"_type", "connect"},
                         {"_sessionId", "s1"},
                         {"_sessionType", "new"},
                         {"protocol", "ws"},
                         {"path", "/chat"}};
    ws->sessionData = boost::json::object{{"user", "ann"}};
    for (const auto& s : {ws, tcp, http, closedWs})
        Bind(s, old.child);
    closedWs->closed.store(1);

    old.child->handoffPersistentSessions();
    old.child->closeAllSessions(); // the exit handler's order: only http is left to close
    EXPECT_EQ(nullptr, ws->currentChild());
    EXPECT_EQ(1, old.child->activeConns.load()); // http: the front's to count
    ASSERT_EQ(2u, old.worker->pendingSessions.size());
    EXPECT_EQ(0, ws->closed.load());
    EXPECT_FALSE(ws->cmdCh.closed());
    const int64_t parkedGen = ws->pendingGen;

    {
        std::lock_guard lk(ws->sessMu); // the front buffers client messages while detached
        ws->pendingData.push_back({{{"_type", "data"}, {"_sessionId", "s1"}}, "one"});
        ws->pendingData.push_back({{{"_type", "data"}, {"_sessionId", "s1"}}, "two"});
    }

    TestChild nextChild("next");
    const ChildPtr next = nextChild.child;
    next->Worker = old.worker;
    nextChild.openStdin();
    next->claimPendingSessions();

    EXPECT_TRUE(old.worker->pendingSessions.empty());
    EXPECT_EQ(parkedGen + 1, ws->pendingGen);
    EXPECT_EQ(next, ws->currentChild());
    EXPECT_EQ(next, tcp->currentChild());
    EXPECT_EQ(2, next->activeConns.load());
    EXPECT_EQ(2u, next->sessions.size());
    EXPECT_TRUE(ws->pendingData.empty());

    std::vector<DaemonFrame> frames = SplitDaemonFrames(nextChild.drainStdin());
    std::vector<DaemonFrame> mine;
    for (auto& f : frames)
        if (const auto* id = f.header.if_contains("_sessionId"); id && *id == "s1")
            mine.push_back(std::move(f));
    ASSERT_EQ(3u, mine.size());
    EXPECT_EQ((boost::json::object{{"_type", "connect"},
                                   {"_sessionId", "s1"},
                                   {"_sessionType", "moved"},
                                   {"protocol", "ws"},
                                   {"path", "/chat"},
                                   {"_sessionData", {{"user", "ann"}}}}),
              mine[0].header);
    EXPECT_EQ("one", mine[1].data);
    EXPECT_EQ("two", mine[2].data);
    EXPECT_EQ("connect", ws->connectHeader.at("_type")); // the original is kept
    EXPECT_EQ("new", ws->connectHeader.at("_sessionType"));
    EXPECT_TRUE(conn->got().empty());
}

TEST_F(FramesTest, AParkedSessionNobodyClaimsIsClosedWithServiceRestart) {
    TestChild t;
    t.worker->Edit()->SessionPersist = true;
    t.worker->Edit()->SessionWait = 60;
    std::shared_ptr<FakeConn> conn, reparkedConn;
    auto ws = MakeSession("s1", "ws", &conn);
    auto other = MakeSession("s0", "ws");
    auto reparked = MakeSession("s2", "ws", &reparkedConn);
    Bind(ws, t.child);
    Bind(reparked, t.child);
    t.worker->enqueuePendingSession(other); // parked earlier; keeps its place
    const auto start = std::chrono::steady_clock::now();
    t.child->handoffPersistentSessions();
    ASSERT_EQ(3u, t.worker->pendingSessions.size());

    // Parked again later: only its newer timer counts.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lk(t.worker->pendingSessionsMu);
        auto& l = t.worker->pendingSessions;
        l.erase(std::find(l.begin(), l.end(), reparked));
    }
    t.worker->Edit()->SessionWait = 400;
    t.worker->enqueuePendingSession(reparked);

    ASSERT_TRUE(Eventually([&] { return conn->got().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ((std::vector<std::string>{"wsclose", "close"}), conn->got());
    EXPECT_EQ(kRestartClose, conn->closePayload);
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lk(t.worker->pendingSessionsMu);
        EXPECT_EQ(std::vector<SessionPtr>{reparked}, t.worker->pendingSessions);
    }
    EXPECT_TRUE(reparkedConn->got().empty());
    ASSERT_TRUE(Eventually([&] { return reparkedConn->got().size() == 2; }));
    EXPECT_TRUE(t.worker->pendingSessions.empty());
}

TEST_F(FramesTest, FailedMoveLeavesTheSessionDetachedAndClosesItsClient) {
    TestChild t; // no stdin pipe: the connect frame cannot be written
    std::shared_ptr<FakeConn> conn;
    auto ws = MakeSession("s1", "ws", &conn);
    {
        std::lock_guard lk(ws->sessMu);
        ws->pendingData.push_back({{{"_type", "data"}}, "kept"});
    }
    migrateSession(ws, t.child);
    EXPECT_EQ(nullptr, ws->currentChild());
    EXPECT_TRUE(t.child->sessions.empty());
    EXPECT_EQ(0, t.child->activeConns.load());
    ASSERT_EQ(1u, ws->pendingData.size());
    EXPECT_EQ("kept", ws->pendingData[0].data);
    EXPECT_EQ(std::vector<std::string>{"close"}, conn->got());

    // A closed session is never moved.
    t.openStdin();
    ws->closed.store(1);
    migrateSession(ws, t.child);
    EXPECT_EQ(nullptr, ws->currentChild());
    EXPECT_TRUE(t.drainStdin().empty());
}

} // namespace
} // namespace kiv::workers::test
