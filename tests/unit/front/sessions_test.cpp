// Listeners opened for a worker whose children are pipes the test reads: raw TCP and UDP
// sessions, the choice of a child, the admission refusals and the socket options.
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "rig.hpp"

namespace kiv::front::test {
namespace {

// Header of a frame sent by a child. The session id selects the client that the command acts on,
// so it has to come from that client's connect frame.
json::object cmd(std::string_view command, const std::string& session) {
    return {{"_command", command}, {"_session", session}};
}

// Frames pile up in k.got across both clients, so indexes and waitFrames counts are totals: the
// first client yields frames 0 to 2 (connect, data, connectionClosed), the second yields 3 and 4.
TEST_F(FrontTest, TCPSessionCarriesBytesBothWaysAndEndsWithConnectionClosed) {
    Rig rig;
    // The outer spaces must be gone from both the log line and server_address. Those two keep the
    // configured port 0, while rig.port() gives the port to dial.
    rig.w->Edit()->ServerURLs = {" tcp://127.0.0.1:0 "};
    rig.start();
    ASSERT_TRUE(logged("ç2-listeningçR- on ç6-127.0.0.1:0çR- ç244-(tcp)çR-")) << log->joined();
    Kid& k = rig.kid();

    // Closed by the child: the client sees the end, then the child hears the close.
    {
        Fd c = kivtest::DialTCP(rig.port());
        ASSERT_TRUE(c);
        ASSERT_TRUE(k.waitFrames(1));
        const Frame& connect = k.got[0];
        EXPECT_EQ(connect.str("_type"), "connect");
        EXPECT_EQ(connect.str("_sessionType"), "new");
        EXPECT_EQ(connect.str("protocol"), "tcp");
        EXPECT_EQ(connect.str("server_address"), "tcp://127.0.0.1:0");
        // A raw TCP connect frame carries no client address, unlike the UDP one tested further
        // down.
        EXPECT_FALSE(connect.header.contains("remoteAddress"));
        // The id is copied out here, and the reference into got is not used again once more frames
        // are awaited.
        const std::string id = connect.str("_sessionId");
        EXPECT_EQ(id.size(), 20u);

        kivtest::SendAll(c.get(), "hello");
        ASSERT_TRUE(k.waitFrames(2));
        EXPECT_EQ(k.got[1].str("_type"), "data");
        EXPECT_EQ(k.got[1].str("dataType"), "binary");
        EXPECT_EQ(k.got[1].data, "hello");

        // write and writeRaw both pass their payload on unchanged, giving 5 + 1 = 6 bytes. The
        // unknown command must add nothing: had "ignored" been sent, it would turn up in the read
        // that runs until the connection closes.
        k.reply(cmd("write", id), "world");
        k.reply(cmd("writeRaw", id), "!");
        k.reply(cmd("somethingElse", id), "ignored");
        EXPECT_EQ(kivtest::ReadN(c.get(), 6), "world!");
        k.reply(cmd("closeConnection", id));
        bool closed = false;
        EXPECT_EQ(kivtest::ReadUntilClosed(c.get(), &closed), "");
        EXPECT_TRUE(closed);
        ASSERT_TRUE(k.waitFrames(3));
        EXPECT_EQ(k.got[2].str("_type"), "event");
        EXPECT_EQ(k.got[2].str("_event"), "connectionClosed");
        EXPECT_EQ(k.got[2].str("_sessionId"), id);
    }
    // Closed by the client: the child hears it; a late write finds no session.
    {
        Fd c = kivtest::DialTCP(rig.port());
        ASSERT_TRUE(k.waitFrames(4));
        const std::string id = k.got[3].str("_sessionId");
        c.reset();
        ASSERT_TRUE(k.waitFrames(5));
        EXPECT_EQ(k.got[4].str("_event"), "connectionClosed");
        // The id is stale by now, since connectionClosed has already been delivered. The write
        // gets no answer to check; the counters and the empty map below show that it revived
        // nothing.
        k.reply(cmd("write", id), "late");
    }
    // activeConns falls when a session ends and may lag behind the frame, so it is polled.
    // totalConns does not go down: two clients came, so it stays at 2.
    EXPECT_TRUE(kivtest::Eventually([&] { return k.child->activeConns.load() == 0; }));
    EXPECT_EQ(k.child->totalConns.load(), 2);
    // The map is shared with the front's own threads and may be read only under sessionsMu.
    std::lock_guard lk(k.child->sessionsMu);
    EXPECT_TRUE(k.child->sessions.empty());
}

TEST_F(FrontTest, TCPBytesSentBeforeTheChildReadsAreKeptInOrder) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.start();
    Kid& k = rig.kid();
    Fd c = kivtest::DialTCP(rig.port());
    ASSERT_TRUE(k.waitFrames(1));
    // Far more than a pipe holds: the front queues what the pipe refuses and stops reading
    // the client until the child catches up.
    std::string sent;
    // The numbers 0 to 199999 with their commas make 1,288,890 bytes, against the 64 KiB a Linux
    // pipe holds by default. As each number differs, a lost, repeated or swapped piece changes the
    // text.
    for (int i = 0; i < 200000; ++i)
        sent += std::to_string(i) + ",";
    // The sender needs its own thread: it blocks once the socket buffers fill, and they drain only
    // while this thread empties the child's pipe. On one thread the two would wait for each other
    // forever.
    std::thread writer([&] { kivtest::SendAll(c.get(), sent); });
    std::string got;
    (void)kivtest::Eventually(
        [&] {
            // Each poll drains the pipe and rebuilds the text from all data frames so far. Frame 0
            // is the connect frame and is left out.
            k.pump();
            got.clear();
            for (size_t i = 1; i < k.got.size(); ++i)
                got += k.got[i].data;
            return got.size() >= sent.size();
        },
        15s);
    ::shutdown(c.get(), SHUT_RDWR);
    // The shutdown has to come before this join: if the wait above timed out, the writer may still
    // be blocked in send, and the shutdown makes that call fail.
    writer.join();
    ASSERT_EQ(got.size(), sent.size())
        << k.child->stdinTail.size() << " stalled " << k.child->stdinIsStalled() << log->joined();
    // Compared as a boolean so that a mismatch does not print more than a megabyte of text.
    EXPECT_TRUE(got == sent);
    // With at most 4096 bytes in a frame, the 1,288,890 bytes need at least 315 data frames.
    for (size_t i = 1; i < k.got.size(); ++i)
        EXPECT_LE(k.got[i].data.size(), 4096u);
}

TEST_F(FrontTest, UDPDatagramsReachAChildAsThreeFrames) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"udp://127.0.0.1:0"};
    rig.start();
    ASSERT_TRUE(logged("ç244-(udp)çR-"));
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    // The sender is bound to port 0 and its address read back, so that the port the kernel chose
    // is known and can be compared with remoteAddress.
    ASSERT_EQ(0, ::bind(s.get(), reinterpret_cast<sockaddr*>(&me), sizeof me));
    socklen_t len = sizeof me;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&me), &len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rig.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(s.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::sendto(s.get(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Kid& k = rig.kid();
    // Two datagrams at three frames each. The empty one counts as well: it must still produce
    // connect, data and connectionClosed.
    ASSERT_TRUE(k.waitFrames(6));
    // Datagrams are handled side by side: each one's three frames come in order, the two
    // datagrams' frames may interleave.
    std::map<std::string, std::vector<const Frame*>> bySession;
    // Both datagrams come from the same address, so only the session id tells them apart. The map
    // stores pointers into k.got, which hold because no frames are read after this loop.
    for (const auto& f : k.got)
        bySession[f.str("_sessionId")].push_back(&f);
    ASSERT_EQ(bySession.size(), 2u);
    std::vector<std::string> payloads;
    for (const auto& [id, fs] : bySession) {
        ASSERT_EQ(fs.size(), 3u);
        EXPECT_EQ(fs[0]->str("_type"), "connect");
        EXPECT_EQ(fs[0]->str("protocol"), "udp");
        EXPECT_EQ(fs[0]->str("remoteAddress"), "127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
        EXPECT_EQ(fs[0]->str("server_address"), "udp://127.0.0.1:0");
        EXPECT_EQ(fs[1]->str("dataType"), "binary");
        EXPECT_EQ(fs[2]->str("_event"), "connectionClosed");
        payloads.push_back(fs[1]->data);
    }
    // Which datagram is handled first is not fixed, and the map is ordered by id, so payloads are
    // sorted before comparing; the empty one sorts first.
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"", "ping"}));
    std::lock_guard lk(k.child->sessionsMu);
    EXPECT_TRUE(k.child->sessions.empty()) << "a datagram leaves no session behind";
}

TEST_F(FrontTest, AParkedSessionKeepsABoundedBacklog) {
    // Through the listener: a raw TCP session whose child went away keeps the client's data
    // until a bound is passed, then it is closed.
    Rig rig;
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.start();
    Kid& k = rig.kid();
    Fd c = kivtest::DialTCP(rig.port());
    ASSERT_TRUE(k.waitFrames(1));
    workers::SessionPtr s;
    {
        // The lock covers the map lookup. The copied pointer then keeps the session alive for the
        // checks below, even after it has been closed and dropped from the map.
        std::lock_guard lk(k.child->sessionsMu);
        s = k.child->sessions.begin()->second;
    }
    ASSERT_TRUE(s->detachChild()); // parked, as the hand-over of a persistent session does
    // Offers up to 4096 chunks of 4096 bytes, 16 MiB in all, and stops at the first failed send,
    // which is expected once the front closes. MSG_NOSIGNAL turns the broken connection into an
    // error return instead of a SIGPIPE that would end the test process.
    std::thread writer([&] {
        const std::string chunk(4096, 'p');
        for (int i = 0; i < 4096; ++i)
            if (::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    bool closed = false;
    (void)kivtest::ReadUntilClosed(c.get(), &closed, 30s);
    ::shutdown(c.get(), SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("waited for a child with more client data than it may keep"));
    {
        // pendingData belongs to the session and is guarded by sessMu. Its length must respect the
        // message bound whichever of the two bounds ended the session.
        std::lock_guard lk(s->sessMu);
        EXPECT_LE(s->pendingData.size(), workers::kivSession::kMaxPendingMessages);
        for (const auto& m : s->pendingData) // kept as the data frames they would have been
            EXPECT_LE(m.data.size(), 4096u);
    }
    EXPECT_EQ(s->closed.load(), 1);

    // The byte bound, and the close code a WebSocket client is given.
    struct CloseRecorder : workers::SessionConn {
        // Stands in for the client connection and keeps the close payload and whether Close ran,
        // so the session's ending can be checked without a socket.
        std::string payload;
        bool closed = false;
        void Close() override { closed = true; }
        void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
        void WriteWebSocketClose(std::string_view p,
                                 std::chrono::steady_clock::time_point) override {
            payload = p;
        }
    };
    auto rec = std::make_shared<CloseRecorder>();
    // This session never gets a child, so routeData has nowhere to send and queues every frame.
    auto ws = std::make_shared<workers::kivSession>("ws-id", "ws");
    ws->conn = rec;
    const std::string mib(1 << 20, 'w');
    // Sixteen frames of 1 MiB fill the byte bound of 16 MiB exactly and are still accepted. One
    // more byte is refused, is not queued (the count stays at 16) and closes the session.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(ws->routeData({{"_type", "data"}}, mib).ok()) << i;
    EXPECT_FALSE(ws->routeData({{"_type", "data"}}, "x").ok());
    EXPECT_EQ(ws->pendingData.size(), 16u);
    EXPECT_EQ(ws->closed.load(), 1);
    EXPECT_TRUE(rec->closed);
    ASSERT_GE(rec->payload.size(), 2u);
    // A WebSocket close payload starts with a two-byte status, high byte first: 0x03 and 0xF5 give
    // 768 + 245 = 1013, "try again later". The casts keep 0xF5 from being sign-extended where char
    // is signed.
    EXPECT_EQ((static_cast<unsigned char>(rec->payload[0]) << 8) |
                  static_cast<unsigned char>(rec->payload[1]),
              1013);
}

TEST_F(FrontTest, StatsdSenderLivesWithTheListeners) {
    Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, ::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    struct Case {
        std::vector<std::string> urls;
        bool sender;
    };
    // A URL that cannot be parsed still gets a sender: what counts is that the worker has URLs
    // configured, not that a listener opened. With no URL at all there is none, even though a
    // statsd host is set.
    for (const auto& c :
         {Case{{"tcp://127.0.0.1:0"}, true}, Case{{"nonsense"}, true}, Case{{}, false}}) {
        SCOPED_TRACE(c.urls.empty() ? "no url" : c.urls[0]);
        Rig rig;
        rig.w->Edit()->StatsdCfg = std::make_shared<workers::StatsdConfig>();
        kiv::workers::Writable(rig.w->Edit()->StatsdCfg).Host = host;
        rig.w->Edit()->ServerURLs = c.urls;
        rig.start();
        EXPECT_EQ(rig.w->statsd != nullptr, c.sender);
        if (!c.sender) continue;
        pollfd p{rx.get(), POLLIN, 0};
        // The ten-second limit makes a missing export fail the test instead of hanging it.
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the sender exports from the start";
        char buf[2048];
        const ssize_t n = ::recv(rx.get(), buf, sizeof buf, 0);
        // rfind from position 0 is a starts-with test. A failed recv returns -1, which max turns
        // into an empty string rather than a huge length.
        EXPECT_EQ(
            std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))).rfind("kiv.web.", 0),
            0u);
        rig.stop();
        EXPECT_EQ(rig.w->statsd, nullptr);
        // rx is shared by all cases, so datagrams left by this sender must be drained, or they
        // would satisfy the next case's poll. MSG_DONTWAIT ends the loop when the queue is empty.
        while (::recv(rx.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

// The rotation begins at position 1, not 0, then wraps: 1, 2, 0, 1 with three usable children. An
// unusable position is passed over without costing a pick, so with position 2 stopped the order is
// 1, 0, 1, 0. A child qualifies only if it is "running" and not stalled.
TEST(PickChild, RoundRobinOverRunningChildrenThatRead) {
    struct Case {
        std::string name;
        std::vector<std::string> status; // per position
        std::vector<bool> stalled;
        std::vector<int> picks; // -1: none
    };
    const std::vector<Case> cases = {
        {"all running", {"running", "running", "running"}, {false, false, false}, {1, 2, 0, 1}},
        {"position 2 stopped",
         {"running", "running", "stopped"},
         {false, false, false},
         {1, 0, 1, 0}},
        {"position 0 stalled",
         {"running", "running", "running"},
         {true, false, false},
         {1, 2, 1, 2}},
        {"none usable", {"stopped", "running", "new"}, {false, true, false}, {-1, -1}},
        {"no children", {}, {}, {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new worker per case starts the rotation afresh, which is why each row with a usable
        // child expects position 1 first. The picks within a row share the worker and build on
        // each other.
        auto w = std::make_shared<workers::Worker>();
        for (size_t i = 0; i < c.status.size(); ++i) {
            auto ch = std::make_shared<workers::Children>();
            ch->Status = c.status[i];
            ch->stdinStalled.store(c.stalled[i] ? 1 : 0);
            ch->Index = static_cast<int32_t>(i);
            w->children.push_back(ch);
        }
        for (int want : c.picks) {
            const auto got = pickChild(*w);
            EXPECT_EQ(got ? got->Index : -1, want);
        }
    }
}

// Keep-alive times are whole seconds, TCP_USER_TIMEOUT is milliseconds. For 10000 the first probe
// goes out after 3 idle seconds and four probes follow 2 seconds apart, while the user timeout is
// the full 10000. At 2000 both idle and interval are 1, the smallest value the kernel takes. Zero
// and negative values must change nothing.
TEST(DeadTimeout, KeepAliveAndUserTimeoutOnTCPOnly) {
    struct Case {
        int64_t ms;
        int keepalive, idle, interval, probes;
        unsigned userTimeout;
    };
    // The untouched values of a fresh socket are read first; 0 leaves them as they are.
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    int idle0 = 0, intvl0 = 0, cnt0 = 0;
    socklen_t sl = sizeof(int);
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle0, &sl);
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl0, &sl);
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPCNT, &cnt0, &sl);
    const std::vector<Case> cases = {
        {10000, 1, 3, 2, 4, 10000},     {2000, 1, 1, 1, 4, 2000},        {25000, 1, 7, 5, 4, 25000},
        {0, 0, idle0, intvl0, cnt0, 0}, {-5, 0, idle0, intvl0, cnt0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        Fd s(::socket(AF_INET, SOCK_STREAM, 0));
        applyDeadTimeout(s.get(), c.ms);
        // The starting values match no row, so a getsockopt call that fails and writes nothing
        // shows up as a mismatch.
        int ka = -1, idle = -1, intvl = -1, cnt = -1;
        unsigned user = 1;
        socklen_t l = sizeof(int);
        ::getsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &ka, &l);
        ::getsockopt(s.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
        ::getsockopt(s.get(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
        ::getsockopt(s.get(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, &l);
        l = sizeof user;
        ::getsockopt(s.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user, &l);
        EXPECT_EQ(ka, c.keepalive);
        EXPECT_EQ(idle, c.idle);
        EXPECT_EQ(intvl, c.interval);
        EXPECT_EQ(cnt, c.probes);
        EXPECT_EQ(user, c.userTimeout);
    }
    // The TCP options do not exist on a unix socket, so the function must notice the family and
    // leave even SO_KEEPALIVE, which would be accepted, switched off.
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    Fd a(pair[0]), b(pair[1]);
    applyDeadTimeout(a.get(), 10000);
    int ka = -1;
    socklen_t l = sizeof ka;
    ::getsockopt(a.get(), SOL_SOCKET, SO_KEEPALIVE, &ka, &l);
    EXPECT_EQ(ka, 0) << "a unix socket is left alone";
}

TEST_F(FrontTest, DeadTimeoutReachesTheAcceptedConnection) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.w->Edit()->DeadTimeout = 10000;
    rig.start();
    Fd c = kivtest::DialTCP(rig.port());
    // The connect frame shows that the session exists, so the lookup below does not race with the
    // accept.
    ASSERT_TRUE(rig.kid().waitFrames(1));
    // The daemon's side of this connection is the one socket of the child's session.
    workers::SessionPtr s;
    {
        std::lock_guard lk(rig.kid().child->sessionsMu);
        ASSERT_EQ(rig.kid().child->sessions.size(), 1u);
        s = rig.kid().child->sessions.begin()->second;
    }
    // The session knows its connection only through an interface; the cast to the front's own type
    // is needed to reach the descriptor and ask the kernel for the value really set.
    auto conn = std::dynamic_pointer_cast<Conn>(s->conn);
    ASSERT_TRUE(conn);
    unsigned user = 0;
    socklen_t l = sizeof user;
    ::getsockopt(conn->nativeHandle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user, &l);
    EXPECT_EQ(user, 10000u);
}

TEST_F(FrontTest, RefusalsOfARawTCPListener) {
    // Connection limit: the warning at 80 %, refusals above it, counting down on close.
    {
        Rig rig;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
        rig.w->Edit()->MaxConns = 5;
        rig.start();
        Kid& k = rig.kid();
        std::vector<Fd> open;
        for (size_t i = 1; i <= 5; ++i) {
            open.push_back(kivtest::DialTCP(rig.port()));
            // Waiting for each connect frame before the next dial makes sure that the earlier
            // connection has been admitted, so the limit is reached in a known order.
            ASSERT_TRUE(k.waitFrames(i));
        }
        // 80 % of 5 is 4, so the warning belongs to the fourth connection and must not be repeated
        // for the fifth.
        EXPECT_EQ(log->count("approaching connection limit ç11-4/5çR-"), 1) << log->joined();
        Fd sixth = kivtest::DialTCP(rig.port());
        bool closed = false;
        EXPECT_EQ(kivtest::ReadUntilClosed(sixth.get(), &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(logged("ç1-rejectedçR- connection: limit ç11-5çR- reached"));
        sixth.reset();
        // Destroying the last descriptor closes the fifth client. The refused sixth produced no
        // frame, so the close is frame 6 (five connects plus one) and the next connect sits at
        // index 6.
        open.pop_back();
        ASSERT_TRUE(k.waitFrames(6)); // its connectionClosed
        const auto l = rig.listeners().at(0);
        // The count may drop after the frame is sent. Dialling before it reads 4 could get the new
        // client refused as well.
        ASSERT_TRUE(kivtest::Eventually([&] { return l->connCount.load() == 4; }));
        Fd again = kivtest::DialTCP(rig.port());
        ASSERT_TRUE(k.waitFrames(7));
        EXPECT_EQ(k.got[6].str("_type"), "connect");
    }
    // Draining: closed, nothing reaches a child; no child usable: closed too.
    for (const bool draining : {true, false}) {
        Rig rig;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
        // Each pass leaves only one reason to refuse: first a draining worker with a usable child,
        // then a worker that is not draining but whose child is stopped.
        rig.w->Draining = draining;
        if (!draining) rig.kid().child->Status = "stopped";
        rig.start();
        Fd c = kivtest::DialTCP(rig.port());
        bool closed = false;
        EXPECT_EQ(kivtest::ReadUntilClosed(c.get(), &closed), "");
        EXPECT_TRUE(closed);
        rig.kid().pump();
        EXPECT_TRUE(rig.kid().got.empty());
    }
}

TEST_F(FrontTest, PrivilegedPortsOnlyForWorkersThatRootOwns) {
    // Root is needed because the owner 0 case really binds port 80. It also means that the kernel
    // would allow the other owners' binds, so their refusal has to come from the front itself.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    // 1024 is the usual Linux default and stays in place if the file cannot be opened.
    int start = 1024;
    f >> start;
    if (start <= 80) GTEST_SKIP() << "port 80 is not privileged here";
    for (const int32_t owner : {1000, -1, 0}) {
        SCOPED_TRACE(owner);
        Rig rig;
        rig.w->Edit()->OwnerUID = owner;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:80", "udp://127.0.0.1:80",
                                     "tcp://127.0.0.1:0"};
        rig.start();
        if (owner == 0) {
            EXPECT_EQ(rig.listeners().size(), 3u) << log->joined();
            continue;
        }
        // Both port 80 URLs are refused, TCP and UDP alike, which leaves 3 - 2 = 1 listener. An
        // owner of -1 is treated like any owner other than root.
        EXPECT_EQ(rig.listeners().size(), 1u) << "the rest of the worker runs";
        EXPECT_TRUE(logged("bind 127.0.0.1:80: port 80 is below the unprivileged port start (" +
                           std::to_string(start) +
                           ") — only a worker that root created or last changed may bind it"));
    }
}

TEST_F(FrontTest, ConnectFrameRefusedByAStalledPipeClosesTheClient) {
    // The short limits are set before the rig starts, so that the stall is noticed within a
    // fraction of a second.
    workers::FrameTimings t;
    t.stallLimit = 200ms;
    t.attempt = 50ms;
    workers::SetFrameTimings(t);
    Rig rig(2);
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.start();
    // Fill child 1's pipe (the first pick) and let the stall rule see it.
    Kid& k = rig.kid(1);
    // 1 MiB is far beyond a pipe's capacity, and nothing pumps child 1 while the writer runs, so
    // its pipe stays full until the stall flag is set.
    const std::string big(1 << 20, 'x');
    Fd c = kivtest::DialTCP(rig.port());
    ASSERT_TRUE(k.waitFrames(1));
    std::thread writer([&] { kivtest::SendAll(c.get(), big); });
    ASSERT_TRUE(kivtest::Eventually([&] { return k.child->stdinIsStalled(); }));
    EXPECT_EQ(k.log->count("child not reading stdin"), 1);
    // New connections skip the stalled child.
    Fd d = kivtest::DialTCP(rig.port());
    // Child 1 is still marked running, so it is the stall flag alone that sends this connection to
    // child 0.
    ASSERT_TRUE(rig.kid(0).waitFrames(1));
    // The stalled session ends once its queued data is refused.
    bool closed = false;
    (void)kivtest::ReadUntilClosed(c.get(), &closed);
    EXPECT_TRUE(closed);
    c.reset();
    writer.join();
    // Reading again brings the child back.
    ASSERT_TRUE(kivtest::Eventually([&] {
        // Pumping inside the poll is what frees room in the pipe; without it the child would stay
        // stalled.
        k.pump();
        return !k.child->stdinIsStalled();
    }));
    EXPECT_TRUE(kivtest::Eventually([&] { return k.log->count("reading stdin again") == 1; }));
}

} // namespace
} // namespace kiv::front::test
