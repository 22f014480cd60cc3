// The relay client against a stand-in relay on loopback: the upgrade, announces, inbound
// messages, caps, pings, time-outs, the back-off and TLS.
#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "front/mesh.hpp"
#include "front/relay.hpp"
#include "global/config.hpp"
#include "global/log.hpp"
#include "relay_stand_in.hpp"
#include "support.hpp"
#include "workers/registry.hpp"

namespace kiv::front::test {
namespace {

using namespace kivtest::relay;

namespace json = boost::json;
using kivtest::Lines;

// What reached the messaging side, one line per call, from the client's task.
struct Inbound : std::enable_shared_from_this<Inbound> {
    // Each sink handler adds its line here last, after it has filled the fields below, so a test
    // that has waited for a line can go on to read what that call stored.
    Lines calls;
    // Guards data, vias and ended, which the client's task fills while the test reads them; calls
    // is used without it.
    std::mutex mu;
    std::vector<json::value> data;
    // A session number goes into vias for each call that carries one. A reply has none, and the
    // end of a session is noted in ended instead.
    std::vector<uint64_t> vias, ended;

    // Takes mu itself, so a handler must call it before locking: mu is not recursive.
    void seen(uint64_t via) {
        std::lock_guard lk(mu);
        vias.push_back(via);
    }

    // The sink keeps this alive: a client may still call the sink it loaded after the test
    // replaced it.
    RelayInbound sink() {
        // shared_from_this needs a shared_ptr owner, so an Inbound has to be made with
        // make_shared, as the fixture does.
        RelayInbound s;
        auto self = shared_from_this();
        // The line ends with the payload's size, not its bytes, since the cap test sends about 8
        // MiB this way. A header without "data" shows as null, as in "send big null 8388571".
        s.send = [self](uint64_t via, std::string_view ch, const json::value& d,
                        std::string_view p) {
            self->seen(via);
            {
                std::lock_guard lk(self->mu);
                self->data.push_back(d);
            }
            self->calls.add("send " + std::string(ch) + " " + json::serialize(d) + " " +
                            std::to_string(p.size()));
        };
        s.request = [self](uint64_t via, std::string_view from, std::string_view ch,
                           std::string_view rid, const json::value&, std::string_view p) {
            self->seen(via);
            self->calls.add("request " + std::string(from) + " " + std::string(ch) + " " +
                            std::string(rid) + " " + std::string(p));
        };
        // The header comes already reduced to "_rid" and "data", and without a session number, so
        // a reply leaves no trace in vias.
        s.reply = [self](const json::object& h, std::string_view p) {
            self->calls.add("reply " + json::serialize(h) + " " + std::string(p));
        };
        s.streamOpen = [self](uint64_t via, std::string_view, std::string_view ch,
                              std::string_view sid, const std::optional<json::object>&) {
            self->seen(via);
            self->calls.add("open " + std::string(ch) + " " + std::string(sid));
        };
        s.streamAccept = [self](uint64_t via, std::string_view sid, std::string_view peer,
                                std::string_view, const std::optional<json::object>&) {
            self->seen(via);
            self->calls.add("accept " + std::string(sid) + " " + std::string(peer));
        };
        s.streamData = [self](uint64_t via, std::string_view sid, std::string_view,
                              std::string_view, const json::value&, std::string_view p) {
            self->seen(via);
            self->calls.add("data " + std::string(sid) + " " + std::string(p));
        };
        s.streamClose = [self](uint64_t via, std::string_view sid, std::string_view,
                               std::string_view) {
            self->seen(via);
            self->calls.add("close " + std::string(sid));
        };
        s.disconnected = [self](uint64_t via) {
            {
                std::lock_guard lk(self->mu);
                self->ended.push_back(via);
            }
            self->calls.add("disconnected " + std::to_string(via));
        };
        return s;
    }
};

// A clock the test moves forward.
std::atomic<int64_t> clockShift{0};

class RelayClient : public ::testing::Test {
protected:
    // Some tests call this again between their cases. The hooks copy the log and backoffs pointers
    // as they are at this moment, so a test that replaces either must run SetUp again before
    // anything reaches the new one.
    void SetUp() override {
        global::SetLogSink([l = log](logger::Kind k, std::string_view m, const logger::LineMeta&) {
            // The level becomes a prefix, which is why the expected lines start with "W " or "I ";
            // a level that is neither a warning nor an error counts as "I ".
            const char* kind = k == logger::Kind::Warn    ? "W "
                               : k == logger::Kind::Error ? "E "
                                                          : "I ";
            l->add(kind + std::string(m));
        });
        SetRelayInbound(inbound->sink());
        // Short delays keep the retries fast and still show the growth: 20, 40, 80, then 160 ms
        // from there on.
        settings.backoffStart = 20ms;
        settings.backoffMax = 160ms;
        settings.dial = 5s;
        settings.tlsHandshake = 5s;
        settings.upgradeRead = 5s;
        // Real steady time plus a shift in whole seconds, so a test can age a session without
        // waiting. The capture of clientHold is not used in the body: it ties the hold's lifetime
        // to that of the hook.
        settings.now = [hold = clientHold] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(clockShift.load());
        };
        settings.onBackoff = [b = backoffs](std::chrono::nanoseconds d) {
            b->add(
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        };
        // The client side gets the settings only through this call. A test that changes a field
        // afterwards, such as keepAlive or readIdle, has to call it again before it starts the
        // client.
        SetRelaySettings(settings);
    }
    void TearDown() override {
        StopKIVNetwork();
        // A stopped client ends its session on its own, and that session may be ending already
        // because the stand-in went away. Once no client of this test is left, nothing will
        // log or call this test's sink any more.
        const std::weak_ptr<const int> anyClient = clientHold;
        // The weak pointer expires once no strong copy is left: the fixture's own, the one in
        // settings.now, the one in the settings handed over, and those of clients still winding
        // down. The first three are dropped here by hand; keeping one would make the wait below
        // run its full 20 seconds and fail.
        clientHold.reset();
        settings = {};
        SetRelaySettings(DefaultRelaySettings());
        EXPECT_TRUE(kivtest::Eventually([&] { return anyClient.expired(); }, 20s));
        // Every session that came up was ended and cleaned up once, a stopped one included.
        const int ups = log->count("I kiv-network: connected to ");
        // Counted only after the last client is gone, so the numbers can no longer change. A
        // session that came up twice but ended once, or was cleaned up twice, fails whichever test
        // caused it.
        EXPECT_EQ(log->count("W kiv-network: disconnected (reconnecting)"), ups);
        {
            std::lock_guard lk(inbound->mu);
            EXPECT_EQ(inbound->ended.size(), static_cast<size_t>(ups));
        }
        // Config, sink, log and environment belong to the whole process, so they are put back for
        // the next test. SSL_CERT_FILE is set by the TLS tests alone; unsetting it when absent
        // does no harm.
        global::SetDaemonConfig({});
        SetRelayInbound(MessagingInbound());
        global::SetLogSink(nullptr);
        unsetenv("SSL_CERT_FILE");
    }

    // Replaces the whole daemon config with one that holds just these two keys. It neither starts
    // nor stops a client; the tests call EnsureKIVNetwork afterwards for that.
    static void configure(const std::string& token, const std::string& url) {
        config_parser::Config d;
        d.Set("kiv_network_token", config_parser::Value(token));
        d.Set("kiv_network_url", config_parser::Value(url));
        config_parser::Config root;
        root.Set("daemon", config_parser::Value(std::move(d)));
        global::SetDaemonConfig(std::move(root));
    }
    static std::string urlOf(const StandIn& s, const std::string& scheme = "ws",
                             const std::string& path = "/mesh") {
        return scheme + "://127.0.0.1:" + std::to_string(s.port) + path;
    }
    // Starts the client on `relay` and returns the first session with its announce read.
    PeerPtr connect(StandIn& relay, const std::string& token = "tok") {
        // Reading the announce here means the next data frame a test reads is one it caused
        // itself. A null result means no session came, so callers must assert on it; a missing
        // announce is recorded as a failure but still returns the peer.
        configure(token, urlOf(relay));
        EnsureKIVNetwork();
        PeerPtr p = relay.nextPeer();
        if (!p) return nullptr;
        auto f = p->nextData();
        EXPECT_TRUE(f);
        if (f) {
            EXPECT_EQ(json::parse(f->payload).at("_type"), "announce");
        }
        return p;
    }
    // A message is a JSON header, optionally followed by the byte 0x03 and a payload. Without that
    // byte find gives npos, and substr then takes the whole text, so both forms work.
    static json::object headerOf(const Frame& f) {
        return json::parse(f.payload.substr(0, f.payload.find('\x03'))).as_object();
    }
    // The separator is added only for a payload that is not empty: a header with "pl" gives the
    // header, 0x03 and "pl", while an empty payload gives the bare header. The result is always
    // one whole binary frame.
    static std::string msg(std::string_view header, std::string_view payload = {}) {
        std::string m(header);
        if (!payload.empty()) m += '\x03' + std::string(payload);
        return relayFrame(kWSBinary, m);
    }

    // A local copy: editing it changes nothing for the client until SetRelaySettings is called.
    RelaySettings settings;
    // Held by a settings hook, so by every client made in the test until it is gone.
    std::shared_ptr<const int> clientHold = std::make_shared<const int>(0);
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::shared_ptr<Lines> backoffs = std::make_shared<Lines>();
    std::shared_ptr<Inbound> inbound = std::make_shared<Inbound>();
};

TEST_F(RelayClient, UpgradeRequestAnnounceAndStatus) {
    // Three workers on two networks, with "zeta" twice and first: the announce has to name each
    // network once and in sorted order, giving ["alpha","zeta"]. They are registered before the
    // client starts, so its very first announce can list them.
    auto w1 = std::make_shared<workers::Worker>();
    w1->Edit()->Name = "relay-w1";
    w1->Edit()->KIVNetwork = "zeta";
    auto w2 = std::make_shared<workers::Worker>();
    w2->Edit()->Name = "relay-w2";
    w2->Edit()->KIVNetwork = "alpha";
    auto w3 = std::make_shared<workers::Worker>();
    w3->Edit()->Name = "relay-w3";
    w3->Edit()->KIVNetwork = "zeta";
    for (auto& w : {w1, w2, w3})
        workers::RegisterWorker(w);
    StandIn relay;
    // The spaces around both values must be trimmed, or the bearer token and the dialled URL would
    // be wrong. The query has to reach the relay in the request line but stay out of the log and
    // the status.
    configure("  tok-1 ", "  " + urlOf(relay, "ws", "/mesh?x=1") + " ");
    EnsureKIVNetwork();
    PeerPtr p = relay.nextPeer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->request.substr(0, p->request.find("\r\n")), "GET /mesh?x=1 HTTP/1.1");
    EXPECT_EQ(p->header("Host"), "127.0.0.1:" + std::to_string(relay.port));
    EXPECT_EQ(p->header("Upgrade"), "websocket");
    EXPECT_EQ(p->header("Connection"), "Upgrade");
    EXPECT_EQ(p->header("Sec-WebSocket-Version"), "13");
    // RFC 6455 asks for a 16-byte key in Base64: six groups of four characters, padding included,
    // make 24.
    EXPECT_EQ(p->header("Sec-WebSocket-Key").size(), 24u);
    EXPECT_EQ(p->header("Authorization"), "Bearer tok-1");
    auto f = p->nextData();
    for (auto& w : {w1, w2, w3})
        workers::UnregisterWorker(w);
    ASSERT_TRUE(f);
    // A client has to mask every frame it sends, while the relay's frames go unmasked.
    EXPECT_TRUE(f->masked);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, kWSBinary);
    const std::string id = kivNetDaemonID();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(f->payload,
              R"({"_type":"announce","channels":["alpha","zeta"],"daemon":")" + id + "\"}");
    ASSERT_TRUE(log->waitFor("I kiv-network: connected to ws://127.0.0.1:"));
    const std::string shown = urlOf(relay);
    EXPECT_EQ(log->count("I kiv-network: enabled, relay " + shown), 1);
    EXPECT_EQ(log->count("I kiv-network: connected to " + shown), 1);
    EXPECT_EQ(log->count("x=1"), 0);
    const RelayStatus st = KIVNetworkStatus();
    EXPECT_TRUE(st.enabled);
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.url, shown);
    EXPECT_EQ(st.channels, 0);
    // A loopback relay in the clear draws no warning about the token.
    EXPECT_EQ(log->count("unencrypted"), 0);
}

TEST_F(RelayClient, AnnounceOnlyChangesAndAgainAfterReconnect) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    // Four calls, three frames: the second list equals the first once sorted and is not sent
    // again. The empty list is a change from ["c"], so it goes out, with null as its channels.
    kivNetAnnounce({"b", "a"});
    kivNetAnnounce({"a", "b"});
    kivNetAnnounce({"c"});
    kivNetAnnounce({});
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        auto f = p->nextData();
        ASSERT_TRUE(f);
        got.push_back(json::serialize(headerOf(*f).at("channels")));
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"(["a","b"])", R"(["c"])", "null"}));
    // A close from the relay ends the session; the next one announces again, even the same
    // (empty) list.
    p->send(relayFrame(kWSClose, ""));
    ASSERT_TRUE(log->waitFor("W kiv-network: relay closed connection"));
    PeerPtr q = relay.nextPeer();
    ASSERT_TRUE(q);
    auto f = q->nextData();
    ASSERT_TRUE(f);
    EXPECT_EQ(headerOf(*f).at("channels"), nullptr);
    const auto lines = log->all();
    const auto down =
        std::find(lines.begin(), lines.end(), "W kiv-network: disconnected (reconnecting)");
    const auto err =
        std::find(lines.begin(), lines.end(), "W kiv-network: relay closed connection");
    // The client logs the end of the session before the error that ended it. The wait above has
    // already seen the error line; if the other were missing, its find would give the end of the
    // list and the comparison would fail.
    EXPECT_LT(down - lines.begin(), err - lines.begin());
    EXPECT_TRUE(p->waitGone());
}

TEST_F(RelayClient, EachInboundTypeReachesMessagingWithItsSession) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: through one it would come out as
    // 9007199254740992. Both the text and the is_int64 check further down depend on it staying an
    // integer.
    p->send(msg(R"({"_type":"net_send","channel":"c","data":{"n":9007199254740993}})", "pl"));
    // Text that is not JSON, an unknown type and a JSON array are each skipped without ending the
    // session, so the messages after them still arrive and the expected list has no line for them.
    p->send(msg("not json"));
    p->send(msg(R"({"_type":"nope"})"));
    p->send(msg(R"([1,2])"));
    p->send(msg(R"({"_type":"net_request","from":"d2","channel":"c","rid":"k:1"})", "q"));
    // On the way in the type is dropped and "rid" becomes "_rid", while "data" keeps its name.
    p->send(msg(R"({"_type":"net_reply","rid":"k:1","data":7})", "r"));
    p->send(msg(R"({"_type":"net_stream_open","from":"d2","channel":"c","sid":"s1"})"));
    p->send(msg(R"({"_type":"net_stream_accept","sid":"s1","peer":"p1","from":"d2"})"));
    p->send(msg(R"({"_type":"net_stream_data","sid":"s1","from":"d2"})", "bytes"));
    p->send(msg(R"({"_type":"net_stream_close","sid":"s1","from":"d2"})"));
    // Messages are handled in the order they were sent, so once the last one shows, all the
    // earlier lines are there and the list can be compared exactly.
    ASSERT_TRUE(inbound->calls.waitFor("close s1"));
    const std::vector<std::string> want = {"send c {\"n\":9007199254740993} 2",
                                           "request d2 c k:1 q",
                                           "reply {\"_rid\":\"k:1\",\"data\":7} r",
                                           "open c s1",
                                           "accept s1 p1",
                                           "data s1 bytes",
                                           "close s1"};
    EXPECT_EQ(inbound->calls.all(), want);
    {
        std::lock_guard lk(inbound->mu);
        EXPECT_TRUE(inbound->data.at(0).as_object().at("n").is_int64());
    }
    // The session ends: its own number is cleaned up, and the next session has another.
    p->close();
    ASSERT_TRUE(inbound->calls.waitFor("disconnected"));
    PeerPtr q = relay.nextPeer();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->nextData());
    q->send(msg(R"({"_type":"net_stream_close","sid":"s2"})"));
    ASSERT_TRUE(inbound->calls.waitFor("close s2"));
    std::lock_guard lk(inbound->mu);
    ASSERT_EQ(inbound->ended.size(), 1u);
    const uint64_t first = inbound->vias.front();
    // All entries but the last belong to the first session: six calls with a number, since the
    // reply carries none. The last is the "close s2" of the second session, whose number must be
    // higher.
    for (size_t i = 0; i + 1 < inbound->vias.size(); ++i)
        EXPECT_EQ(inbound->vias[i], first);
    EXPECT_EQ(inbound->ended[0], first);
    EXPECT_GT(inbound->vias.back(), first);
}

TEST_F(RelayClient, SubscriptionsAndTheirEnd) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    EXPECT_FALSE(kivNetHasRemote("x"));
    // Entries that are not strings are passed over rather than spoiling the list, which leaves "x"
    // and "y". The "z" is a key inside an object and must not count as a channel.
    p->send(msg(R"({"_type":"subscriptions","channels":["x",1,"y",{"z":1}]})"));
    ASSERT_TRUE(kivtest::Eventually([] { return KIVNetworkStatus().channels == 2; }, 10s));
    EXPECT_TRUE(kivNetHasRemote("x"));
    EXPECT_TRUE(kivNetHasRemote("y"));
    EXPECT_FALSE(kivNetHasRemote("z"));
    // A value that is not a list counts as an empty one and replaces the earlier set. The message
    // after it brings "x" back, so that the disconnect has something to clear.
    p->send(msg(R"({"_type":"subscriptions","channels":{"x":true}})"));
    ASSERT_TRUE(kivtest::Eventually([] { return KIVNetworkStatus().channels == 0; }, 10s));
    p->send(msg(R"({"_type":"subscriptions","channels":["x"]})"));
    ASSERT_TRUE(kivtest::Eventually([] { return KIVNetworkStatus().channels == 1; }, 10s));
    p->close();
    ASSERT_TRUE(log->waitFor("disconnected (reconnecting)"));
    // Read straight after the log line with no further wait, so the subscriptions must be gone
    // before that line is written. Whether the client is connected is not checked, as after 20 ms
    // it may be back already.
    const RelayStatus st = KIVNetworkStatus();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.channels, 0);
    EXPECT_FALSE(kivNetHasRemote("x"));
}

TEST_F(RelayClient, PingIsAnsweredAndKeepAliveSent) {
    settings.keepAlive = 50ms;
    SetRelaySettings(settings);
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    p->send(relayFrame(kWSPing, "hello"));
    bool pong = false, ping = false;
    // The pong and the keep-alive pings come in no fixed order, so frames are read until both
    // kinds were seen. The limit of 50 ends the loop should pings keep coming without a pong.
    for (int i = 0; i < 50 && !(pong && ping); ++i) {
        auto f = p->frames.pop();
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->masked);
        if (f->opcode == kWSPong) {
            // A pong has to carry the ping's own payload back; the client's keep-alive pings are
            // empty.
            EXPECT_EQ(f->payload, "hello");
            pong = true;
        }
        if (f->opcode == kWSPing) {
            EXPECT_EQ(f->payload, "");
            ping = true;
        }
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(ping);
}

TEST_F(RelayClient, CapsOnInboundFramesAndFragments) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    const std::string head = R"({"_type":"net_send","channel":"big"})";
    // The header is 36 bytes and the separator one, so the payload is 8388608 - 36 - 1 = 8388571
    // bytes and the message fills the cap exactly.
    const std::string fill(kRelayMaxMessage - head.size() - 1, 'x');
    p->send(msg(head, fill)); // exactly 8388608 bytes
    const std::string whole = head + '\x03' + fill;
    // The same message again, cut into 1000 bytes and the rest. The cap applies to the sum of the
    // fragments, so it must arrive like the whole one, hence the wait for two equal lines.
    p->send(relayFrame(kWSBinary, whole.substr(0, 1000), false) +
            relayFrame(kWSContinuation, whole.substr(1000)));
    ASSERT_TRUE(inbound->calls.waitFor("send big null " + std::to_string(fill.size()), 2, 20s));
    // The first fragment alone is exactly at the cap and is accepted; the single byte after it
    // takes the sum to 8388609 and ends the session.
    p->send(relayFrame(kWSBinary, whole, false) + relayFrame(kWSContinuation, "y"));
    ASSERT_TRUE(log->waitFor("W kiv-network: oversized fragmented message from relay", 1, 20s));
    PeerPtr q = relay.nextPeer();
    ASSERT_TRUE(q);
    // One byte over in a single frame is refused as well, with a message of its own that gives the
    // size and the cap.
    q->send(msg(head, fill + "y"));
    ASSERT_TRUE(log->waitFor(
        "W kiv-network: oversized websocket frame from relay (8388609 bytes, cap 8388608)", 1,
        20s));
    EXPECT_TRUE(relay.nextPeer()); // and it connects again
}

TEST_F(RelayClient, OutboundCap) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    json::object h;
    h["_type"] = "net_send";
    h["channel"] = "c";
    // With its separator the payload fills the cap exactly; the longer type passes it by one.
    const std::string fill(
        kRelayMaxMessage - 1 - std::string(R"({"_type":"net_send","channel":"c"})").size(), 'p');
    kivNetSendFrame(h, fill);
    kivNetSendFrame(h, fill);
    // "net_reply" is one letter longer than "net_send", so the header grows from 34 to 35 bytes:
    // 35 + 1 + 8388573 = 8388609.
    h["_type"] = "net_reply";
    kivNetSendFrame(h, fill);
    // Found only after the two full frames before it are framed, which under load with the
    // sanitizers takes longer than the default wait.
    ASSERT_TRUE(log->waitFor(
        "W kiv-network: dropped outbound net_reply frame of 8388609 bytes (cap 8388608)", 1, 20s));
    // With no payload there is no separator either, so this frame is just the 35-byte header. Its
    // arrival as the third frame shows that the oversized one was dropped whole and the session
    // went on.
    kivNetSendFrame(h, "");
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto f = p->nextData(20s);
        ASSERT_TRUE(f);
        sizes.push_back(f->payload.size());
    }
    EXPECT_EQ(sizes,
              (std::vector<size_t>{kRelayMaxMessage, kRelayMaxMessage,
                                   std::string(R"({"_type":"net_reply","channel":"c"})").size()}));
    EXPECT_TRUE(KIVNetworkStatus().connected);
}

TEST_F(RelayClient, RefusedUpgradesRetryAfterBackoff) {
    struct Case {
        Answer answer;
        std::string line;
    };
    // Three ways to fail an upgrade: a status other than 101, a 101 whose accept value is a
    // constant instead of being derived from the request's key, and a header line of 70000 bytes
    // that never ends.
    const Case cases[] = {
        {[](const std::string&) {
             return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
         },
         "W kiv-network: handshake rejected: HTTP/1.1 401 Unauthorized"},
        {[](const std::string&) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
                                "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         "W kiv-network: bad Sec-WebSocket-Accept"},
        {[](const std::string&) { return "HTTP/1.1 101 S\r\n" + std::string(70000, 'h'); },
         "W kiv-network: upgrade answer has a line over 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh log for each case, so lines from the one before cannot satisfy the counts; SetUp
        // then points the log hook at it.
        log = std::make_shared<Lines>();
        SetUp();
        StandIn relay(c.answer);
        configure("tok", urlOf(relay));
        EnsureKIVNetwork();
        // Waiting for the second copy of the line proves a retry, not merely the refusal.
        ASSERT_TRUE(log->waitFor(c.line, 2));
        EXPECT_GE(relay.accepts.load(), 2);
        EXPECT_EQ(log->count("connected to"), 0);
        EXPECT_FALSE(KIVNetworkStatus().connected);
        StopKIVNetwork();
    }
}

TEST_F(RelayClient, ReadTimeOut) {
    settings.readIdle = 200ms;
    SetRelaySettings(settings);
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    ASSERT_TRUE(log->waitFor("W kiv-network: read: timed out"));
    EXPECT_TRUE(p->waitGone());
    EXPECT_TRUE(relay.nextPeer());
}

TEST_F(RelayClient, NineteenSecondsGrowTheBackoffTwentyResetIt) {
    StandIn relay;
    PeerPtr p = connect(relay);
    ASSERT_TRUE(p);
    p->close(); // at once: not stable
    ASSERT_TRUE(backoffs->waitFor("20"));
    for (int lasted : {19, 20}) {
        PeerPtr q = relay.nextPeer();
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->nextData()); // the session's start is noted before its announce
        // The clock moves before the close, so the session looks 19 or 20 seconds old when it
        // ends. Real time is added on top, which means the 19-second round stays below 20 only
        // while it takes under a second.
        clockShift += lasted;
        q->close();
        ASSERT_TRUE(kivtest::Eventually(
            [&] { return backoffs->all().size() == (lasted == 19 ? 2u : 3u); }, 10s));
    }
    // The first session ends at once and waits 20 ms; the one of 19 seconds still counts as
    // unstable and doubles that to 40; the one of 20 seconds resets it to 20.
    EXPECT_EQ(backoffs->all(), (std::vector<std::string>{"20", "40", "20"}));
}

TEST_F(RelayClient, BackoffGrowsWhileTheRelayIsAway) {
    uint16_t port = 0;
    {
        StandIn gone; // a port nothing listens on once it is destroyed
        port = gone.port;
    }
    configure("tok", "ws://127.0.0.1:" + std::to_string(port) + "/");
    EnsureKIVNetwork();
    ASSERT_TRUE(kivtest::Eventually([&] { return backoffs->all().size() >= 6; }, 20s));
    auto got = backoffs->all();
    // More attempts may have been noted by the time the wait returns, so only the first six are
    // compared: doubling from 20 and held at 160.
    got.resize(6);
    EXPECT_EQ(got, (std::vector<std::string>{"20", "40", "80", "160", "160", "160"}));
    EXPECT_TRUE(log->waitFor("W kiv-network: dial tcp 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(log->count("disconnected"), 0); // never connected
}

TEST_F(RelayClient, EnsureStartsKeepsReplacesAndStops) {
    // No token: nothing runs, nothing is logged.
    configure("", "ws://127.0.0.1:1/");
    EnsureKIVNetwork();
    RelayStatus st = KIVNetworkStatus();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.url, "");
    EXPECT_EQ(st.channels, 0);
    EXPECT_EQ(kivNetDaemonID(), "");
    // A token without any URL (this build names no relay): nothing dialled, warned once.
    configure("tok", "  ");
    EnsureKIVNetwork();
    // The second call with the same settings must not warn again. Exactly one line in the log also
    // shows that the start without a token wrote nothing.
    EnsureKIVNetwork();
    EXPECT_FALSE(KIVNetworkStatus().enabled);
    EXPECT_EQ(log->all().size(), 1u);
    EXPECT_EQ(log->count("W kiv-network: a token is set but there is no relay URL"), 1);
    StandIn a, b;
    PeerPtr pa = connect(a);
    ASSERT_TRUE(pa);
    const std::string id = kivNetDaemonID();
    const size_t lines = log->all().size();
    EnsureKIVNetwork(); // same token and URL: untouched
    EXPECT_EQ(kivNetDaemonID(), id);
    EXPECT_EQ(log->all().size(), lines);
    EXPECT_TRUE(KIVNetworkStatus().connected);
    // Another URL: a new client with a new id.
    configure("tok", urlOf(b));
    EnsureKIVNetwork();
    // The daemon id belongs to the client, not to the process: it stays while the client is kept
    // and changes when another replaces it.
    EXPECT_NE(kivNetDaemonID(), id);
    EXPECT_EQ(log->count("I kiv-network: enabled, relay " + urlOf(b)), 1);
    EXPECT_TRUE(pa->waitGone());
    PeerPtr pb = b.nextPeer();
    ASSERT_TRUE(pb);
    // The session on the second relay must be up before the stop, because the count of two
    // "disconnected" lines below needs both sessions to have begun.
    ASSERT_TRUE(log->waitFor("connected to " + urlOf(b)));
    // An empty token stops it.
    configure(" ", urlOf(b));
    EnsureKIVNetwork();
    EXPECT_EQ(log->count("I kiv-network: disabled (no token)"), 1);
    EXPECT_FALSE(KIVNetworkStatus().enabled);
    EXPECT_TRUE(pb->waitGone());
    ASSERT_TRUE(log->waitFor("disconnected (reconnecting)", 2));
    EXPECT_EQ(log->count("kiv-network: read"), 0); // a stop is no error
}

TEST_F(RelayClient, AURLThatNamesNoRelayStillMakesAClientThatRetries) {
    struct Case {
        std::string url, shown, error;
    } cases[] = {
        {"ws://u:pw@[::1/r?k=v", "ws://xxxxx@[::1/r", "the relay URL does not parse: "},
        {"ftp://127.0.0.1/", "ftp://127.0.0.1/", "unsupported relay URL scheme \"ftp\""},
        {"ws:///mesh", "ws:///mesh", "no host in the relay URL"},
    };
    // In the first URL the bracket is never closed, so it cannot be parsed, yet the shown form
    // still has its credentials masked and its query cut. The other two have nothing to hide and
    // are shown unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        log = std::make_shared<Lines>();
        backoffs = std::make_shared<Lines>();
        // Both records were replaced, so the delays checked below start at this case's own first
        // attempt; SetUp binds the hooks to them.
        SetUp();
        configure("tok", c.url);
        EnsureKIVNetwork();
        const RelayStatus st = KIVNetworkStatus();
        // Enabled means that a client exists, not that its URL can work: it has an id and keeps
        // trying.
        EXPECT_TRUE(st.enabled);
        EXPECT_FALSE(st.connected);
        EXPECT_EQ(st.url, c.shown);
        EXPECT_NE(kivNetDaemonID(), "");
        EXPECT_EQ(log->count("I kiv-network: enabled, relay " + c.shown), 1);
        // Every attempt fails with the URL's error, each logged, the back-off growing.
        ASSERT_TRUE(log->waitFor("W kiv-network: " + c.error, 3));
        ASSERT_TRUE(backoffs->waitFor("80"));
        EXPECT_EQ(backoffs->all().at(0), "20");
        EXPECT_EQ(backoffs->all().at(1), "40");
        for (const auto& l : log->all())
            EXPECT_EQ(l.find("pw"), std::string::npos) << l;
        StopKIVNetwork();
    }
}

TEST_F(RelayClient, CredentialsAndQueryStayOutOfLogsAndStatus) {
    StandIn relay;
    const std::string url = "ws://user:pw@127.0.0.1:" + std::to_string(relay.port) + "/r";
    configure("tok", url + "?k=v");
    EnsureKIVNetwork();
    ASSERT_TRUE(relay.nextPeer(10s));
    // In a URL that parses, the user part is left out altogether instead of being masked, and the
    // query goes too.
    EXPECT_EQ(KIVNetworkStatus().url, "ws://127.0.0.1:" + std::to_string(relay.port) + "/r");
    StopKIVNetwork();
    for (const auto& l : log->all()) {
        EXPECT_EQ(l.find("pw"), std::string::npos) << l;
        EXPECT_EQ(l.find("k=v"), std::string::npos) << l;
        EXPECT_EQ(l.find("unencrypted"), std::string::npos) << l; // loopback: no warning
    }
}

// ---- TLS ----

class RelayTLS : public RelayClient {
protected:
    // Must run before the client starts, as the tests do, so that its TLS side finds this CA among
    // the trusted ones. The file lives in the fixture's directory and so outlasts the client,
    // which TearDown waits for.
    void trust(const kivtest::Identity& ca) {
        caFile = dir.Write("ca.pem", kivtest::pemOf(ca.cert.get()));
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    }
    kivtest::TempDir dir;
    std::string caFile;
    kivtest::Identity ca = kivtest::makeCA();
    kivtest::Identity other = kivtest::makeCA("another CA");
};

TEST_F(RelayTLS, TrustedCertificateByAddressAndName) {
    const auto cert = kivtest::signedBy(ca, "relay", "IP:127.0.0.1,DNS:localhost", false);
    trust(ca);
    StandIn relay(goodAnswer, &cert);
    for (const std::string& url : {urlOf(relay, "wss"), urlOf(relay, "https"),
                                   "wss://localhost:" + std::to_string(relay.port) + "/"}) {
        SCOPED_TRACE(url);
        configure("tok", url);
        EnsureKIVNetwork();
        PeerPtr p = relay.nextPeer();
        ASSERT_TRUE(p);
        auto f = p->nextData();
        ASSERT_TRUE(f);
        EXPECT_EQ(headerOf(*f).at("_type"), "announce");
        EXPECT_EQ(p->header("Authorization"), "Bearer tok");
        StopKIVNetwork();
        EXPECT_TRUE(p->waitGone());
    }
    EXPECT_EQ(log->count("unencrypted"), 0);
}

TEST_F(RelayTLS, OtherCAAndWrongNameRefused) {
    const auto byOther = kivtest::signedBy(other, "relay", "IP:127.0.0.1", false);
    const auto wrongName = kivtest::signedBy(ca, "relay", "DNS:relay.example,IP:127.0.0.2", false);
    trust(ca);
    for (const kivtest::Identity* cert : {&byOther, &wrongName}) {
        StandIn relay(goodAnswer, cert);
        // The log is shared by both rounds, so the second starts from the count the first left.
        // Two more lines mean the client failed, backed off and failed again.
        const int before = log->count("W kiv-network: tls: ");
        configure("tok", urlOf(relay, "wss"));
        EnsureKIVNetwork();
        ASSERT_TRUE(log->waitFor("W kiv-network: tls: ", before + 2));
        EXPECT_EQ(relay.peers.size(), 0u);
        EXPECT_EQ(log->count("connected to"), 0);
        StopKIVNetwork();
    }
}

} // namespace
} // namespace kiv::front::test
