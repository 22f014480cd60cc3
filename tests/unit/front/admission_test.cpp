// Admission of connections to "http" and "ws" listeners up to the request head, and the
// firewall's connection-level and raw TCP checks.
#include "rig.hpp"

namespace kiv::front::test {
namespace {

// Sends `request` and returns what comes back until the server closes.
std::string exchange(uint16_t port, std::string_view request, bool* closed = nullptr) {
    Fd c = kivtest::DialTCP(port);
    if (!c) return "<no connection>";
    kivtest::SendAll(c.get(), request);
    return kivtest::ReadUntilClosed(c.get(), closed);
}

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(FrontTest, HTTPAnswersOfAdmission) {
    struct Case {
        std::string name;
        std::function<void(Rig&)> setUp;
        std::string request;
        std::string answer; // empty: closed without a word
    };
    const std::vector<Case> cases = {
        {"a head, and nothing yet forwards it", [](Rig&) {}, std::string(kGet),
         httpErrorResponse(503, "Worker not accepting requests")},
        {"draining", [](Rig& r) { r.w->Draining = true; }, std::string(kGet),
         httpErrorResponse(503, "Worker draining")},
        {"a request line of two pieces", [](Rig&) {}, "GET /x\r\n\r\n", ""},
        {"a header line of 16385 bytes", [](Rig&) {},
         "GET / HTTP/1.1\r\nX: " + std::string(16382, 'a') + "\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
        c.setUp(rig);
        rig.start();
        bool closed = false;
        EXPECT_EQ(exchange(rig.port(), c.request, &closed), c.answer);
        EXPECT_TRUE(closed);
        rig.kid().pump();
        EXPECT_TRUE(rig.kid().got.empty());
    }
}

TEST_F(FrontTest, ConnectionLimitOnAnHTTPListener) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"ws://127.0.0.1:0"};
    rig.w->Edit()->MaxConns = 2;
    rig.start();
    Fd a = kivtest::DialTCP(rig.port()),
       b = kivtest::DialTCP(rig.port()); // held open, reading their heads
    const auto l = rig.listeners().at(0);
    ASSERT_TRUE(kivtest::Eventually([&] { return l->connCount.load() == 2; }));
    EXPECT_EQ(exchange(rig.port(), kGet), httpErrorResponse(503, "Too many connections"));
    EXPECT_TRUE(logged("ç1-rejectedçR- connection: limit ç11-2çR- reached"));
    EXPECT_EQ(log->count("approaching connection limit ç11-1/2çR-"), 1) << "80 % of 2 is 1";
    a.reset();
    b.reset();
    ASSERT_TRUE(kivtest::Eventually([&] { return l->connCount.load() == 0; }));
    EXPECT_EQ(exchange(rig.port(), kGet), httpErrorResponse(503, "Worker not accepting requests"));
}

// Connections that queue while the listener takes one are taken without a wait, a few at a
// time: a burst is served whole, and once the listener is closed none is taken any more.
TEST_F(FrontTest, ABurstOfConnectionsIsServedWholeAndAClosedListenerTakesNoMore) {
    kivtest::TempDir dir;
    const std::string sock = dir / "burst.sock";
    const std::vector<std::string> urls = {"http://127.0.0.1:0", "http://unix:" + sock};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        Rig rig;
        rig.w->Edit()->ServerURLs = {url};
        rig.start();
        ASSERT_EQ(rig.listeners().size(), 1u) << log->joined();
        const bool onUnix = url.find("unix:") != std::string::npos;
        auto dial = [&] {
            return onUnix ? kivtest::ConnectUnix(sock) : kivtest::DialTCP(rig.port());
        };
        // More than are taken in a row, all connected and asking before any is read.
        std::vector<Fd> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(dial());
            ASSERT_TRUE(clients.back()) << i;
            kivtest::SendAll(clients.back().get(), kGet);
        }
        for (auto& c : clients)
            EXPECT_EQ(kivtest::ReadUntilClosed(c.get()),
                      httpErrorResponse(503, "Worker not accepting requests"));
        const uint16_t port = onUnix ? 0 : rig.port();
        rig.stop();
        Fd late = onUnix ? kivtest::ConnectUnix(sock) : kivtest::DialTCP(port);
        EXPECT_FALSE(late) << "a stopped listener still took a connection";
    }
}

TEST_F(FrontTest, SlowHeadsEndByTheirDeadlineAndFloodsAreCapped) {
    FrontLimits lim;
    lim.headRead = 30s;
    lim.crowdedRead = 200ms;
    lim.crowdedAbove = 1;
    lim.pendingMax = 2;
    SetFrontLimits(lim);
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.start();
    const auto l = rig.listeners().at(0);
    Fd first = kivtest::DialTCP(rig.port());
    kivtest::SendAll(first.get(), "GET / HT"); // half a head
    ASSERT_TRUE(kivtest::Eventually([&] { return l->pendingHdr.load() == 1; }));
    Fd second = kivtest::DialTCP(rig.port());
    ASSERT_TRUE(kivtest::Eventually([&] { return l->pendingHdr.load() == 2; }));
    bool closed = false;
    EXPECT_EQ(exchange(rig.port(), kGet, &closed), "") << "above the cap";
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("ç1-rejectedçR- connection on 127.0.0.1:0: 2 connections still reading "
                       "headers (limit 2) — slow-header flood?"));
    EXPECT_EQ(kivtest::ReadUntilClosed(second.get(), &closed), "")
        << "the crowded deadline, no answer";
    EXPECT_TRUE(closed);
    pollfd p{first.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the first head still has its 30 seconds";
    // It finishes its head: admitted.
    kivtest::SendAll(first.get(), "TP/1.1\r\n\r\n");
    EXPECT_EQ(kivtest::ReadUntilClosed(first.get()),
              httpErrorResponse(503, "Worker not accepting requests"));
}

TEST_F(FrontTest, FirewallAtConnectionLevelAndForRawTCP) {
    Install(); // the firewall's hooks
    // A banned peer is dropped on TCP listeners, not on unix ones (no peer address there).
    {
        kivtest::TempDir dir;
        Rig rig;
        rig.w->Edit()->VanguardCfg = std::make_shared<workers::VanguardConfig>();
        kiv::workers::Writable(rig.w->Edit()->VanguardCfg)
            .BanIPs.push_back(workers::parseCIDR("127.0.0.1").value());
        rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0", "tcp://unix:" + dir / "v.sock"};
        rig.start();
        ASSERT_TRUE(rig.w->vanguard.load());
        bool closed = false;
        EXPECT_EQ(exchange(rig.port(), kGet, &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(logged("ç64-[ç214-Vgdç64-]çR- dropped ç1-127.0.0.1çR- — ip blocked"));
        Fd u = kivtest::ConnectUnix(dir / "v.sock");
        EXPECT_TRUE(rig.kid().waitFrames(1)) << "a unix client passes";
        rig.stop();
        EXPECT_FALSE(rig.w->vanguard.load()) << "the state goes with the listeners";
    }
    // A raw TCP client is asked about at request level: the rate limit refuses the second.
    {
        Rig rig;
        rig.w->Edit()->VanguardCfg = std::make_shared<workers::VanguardConfig>();
        workers::Writable(rig.w->Edit()->VanguardCfg).RateLimit = 0.001;
        workers::Writable(rig.w->Edit()->VanguardCfg).RateBurst = 1;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
        rig.start();
        Fd one = kivtest::DialTCP(rig.port());
        ASSERT_TRUE(rig.kid().waitFrames(1));
        bool closed = false;
        Fd two = kivtest::DialTCP(rig.port());
        EXPECT_EQ(kivtest::ReadUntilClosed(two.get(), &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(logged("ç64-[ç214-Vgdç64-]çR- blocked ç1-127.0.0.1çR- — "));
    }
    workers::SetFrontHooks({});
}

} // namespace
} // namespace kiv::front::test
