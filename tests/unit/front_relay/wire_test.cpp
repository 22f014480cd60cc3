// The relay protocol's pieces without a socket: endpoints, client frames, the upgrade answer,
// the frame and message reader, inbound dispatch and the back-off.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "front/relay.hpp"
#include "front/ws.hpp"
#include "front/ws_codec.hpp"
#include "relay_stand_in.hpp"

namespace kiv::front::test {
namespace {

using namespace kivtest::relay;

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(RelayURL, SchemesPortsHostAndTarget) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* hostHeader;
        const char* target;
        const char* shown;
    };
    const Case cases[] = {
        {"ws://relay.example", false, "relay.example", "80", "relay.example", "/",
         "ws://relay.example"},
        {"wss://relay.example", true, "relay.example", "443", "relay.example", "/",
         "wss://relay.example"},
        {"https://relay.example/mesh", true, "relay.example", "443", "relay.example", "/mesh",
         "https://relay.example/mesh"},
        {"http://relay.example:8080/a?b=c", false, "relay.example", "8080", "relay.example:8080",
         "/a?b=c", "http://relay.example:8080/a"},
        {"wss://relay.example:443/x", true, "relay.example", "443", "relay.example", "/x",
         "wss://relay.example/x"},
        {"ws://[::1]:9000/r", false, "::1", "9000", "[::1]:9000", "/r", "ws://[::1]:9000/r"},
        {"wss://user:secret@10.0.0.5/p?token=t#f", true, "10.0.0.5", "443", "10.0.0.5",
         "/p?token=t", "wss://10.0.0.5/p"},
        {"WSS://relay.example?q", true, "relay.example", "443", "relay.example", "/?q",
         "wss://relay.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto ep = parseRelayURL(c.url);
        ASSERT_TRUE(ep) << ep.error();
        EXPECT_EQ(ep->tls, c.tls);
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->hostHeader, c.hostHeader);
        EXPECT_EQ(ep->target, c.target);
        EXPECT_EQ(ep->shown, c.shown);
    }
    for (const char* bad :
         {"ftp://relay.example", "tcp://1.2.3.4:5", "relay.example", "ws://", "ws://a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseRelayURL(bad));
    }
    EXPECT_NE(parseRelayURL("ftp://x").error().find("unsupported relay URL scheme"),
              std::string::npos);
    EXPECT_TRUE(parseRelayURL("ws://127.0.0.9:1")->loopback);
    EXPECT_TRUE(parseRelayURL("ws://[::1]:1")->loopback);
    EXPECT_TRUE(parseRelayURL("ws://LocalHost:1")->loopback);
    EXPECT_FALSE(parseRelayURL("ws://192.0.2.1:1")->loopback);
    // A token in the clear is warned about only on its way to another host.
    EXPECT_EQ(cleartextTokenWarning(*parseRelayURL("ws://user:pw@192.0.2.1:9/r?k=v")),
              "kiv-network: the relay access token goes to 192.0.2.1:9 unencrypted; use a wss URL");
    for (const char* quiet : {"wss://192.0.2.1:9/r", "ws://127.0.0.1:9/r", "ws://[::1]:9",
                              "ws://localhost:9", "https://relay.example"})
        EXPECT_EQ(cleartextTokenWarning(*parseRelayURL(quiet)), "") << quiet;
}

TEST(RelayClientFrame, MaskedFinalAndLengthForms) {
    struct Case {
        size_t len;
        size_t headLen; // header bytes before the key
        unsigned byte1;
    };
    for (const Case c : {Case{0, 2, 0x80}, Case{125, 2, 0x80 | 125}, Case{126, 4, 254},
                         Case{65535, 4, 254}, Case{65536, 10, 255}}) {
        SCOPED_TRACE(c.len);
        std::string payload(c.len, '\0');
        for (size_t i = 0; i < c.len; ++i)
            payload[i] = static_cast<char>(i * 7);
        const std::string f = wsClientFrame(kWSBinary, payload);
        ASSERT_EQ(f.size(), c.headLen + 4 + c.len);
        EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x82);
        EXPECT_EQ(static_cast<unsigned char>(f[1]), c.byte1);
        const WSParse p = parseWSFrame(f);
        ASSERT_TRUE(p.complete);
        EXPECT_TRUE(p.frame.fin);
        EXPECT_EQ(p.frame.opcode, kWSBinary);
        EXPECT_EQ(p.frame.payload, payload);
    }
    // A fresh key each time.
    EXPECT_NE(wsClientFrame(kWSPing, "x").substr(2, 4), wsClientFrame(kWSPing, "x").substr(2, 4));
}

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(RelayUpgrade, AnswersJudged) {
    const std::string ok = wsAcceptKey(kKey);
    struct Case {
        std::string answer;
        UpgradeReader::State want;
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + ok + "\r\n\r\n",
         UpgradeReader::State::Accepted, ""},
        {"HTTP/1.1 101 Switching\r\nsec-websocket-accept:   " + ok + "  \r\n\r\n",
         UpgradeReader::State::Accepted, ""},
        {"HTTP/1.1 101 x\nSec-WebSocket-Accept: wrong\nSec-WebSocket-Accept: " + ok + "\n\n",
         UpgradeReader::State::Accepted, ""},
        {"HTTP/1.1 401 Unauthorized \r\nSec-WebSocket-Accept: " + ok + "\r\n\r\n",
         UpgradeReader::State::Refused, "handshake rejected: HTTP/1.1 401 Unauthorized"},
        {"HTTP/1.1 101\r\n\r\n", UpgradeReader::State::Refused, "handshake rejected: HTTP/1.1 101"},
        {"HTTP/1.1 101 S\r\n\r\n", UpgradeReader::State::Refused, "bad Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 S\r\nSec-WebSocket-Accept: " + ok + "x\r\n\r\n",
         UpgradeReader::State::Refused, "bad Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 S\r\n:Sec-WebSocket-Accept: " + ok + "\r\n\r\n",
         UpgradeReader::State::Refused, "bad Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 S\r\nX: " + std::string(8200, 'a') + "\r\n\r\n",
         UpgradeReader::State::Refused, "upgrade answer has a line over 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        // Whole, and one byte at a time.
        for (bool bytewise : {false, true}) {
            UpgradeReader r(kKey);
            if (bytewise)
                for (char ch : c.answer)
                    r.feed(std::string_view(&ch, 1));
            else
                r.feed(c.answer);
            EXPECT_EQ(r.state(), c.want);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(RelayUpgrade, BoundsAndLeftover) {
    const std::string ok = wsAcceptKey(kKey);
    UpgradeReader r(kKey);
    EXPECT_EQ(r.feed("HTTP/1.1 101 S\r\nSec-WebSocket-Accept: " + ok), UpgradeReader::State::More);
    EXPECT_EQ(r.feed("\r\n\r\n\x82\x01z"), UpgradeReader::State::Accepted);
    EXPECT_EQ(r.takeLeftover(), "\x82\x01z");

    // A line of exactly 8192 bytes with its line feed passes; the head stays under 64 KiB
    // only while its lines add up to that.
    const std::string line8192 = "X: " + std::string(8192 - 5, 'a') + "\r\n";
    UpgradeReader fits(kKey);
    fits.feed("HTTP/1.1 101 S\r\n" + line8192 + "Sec-WebSocket-Accept: " + ok + "\r\n\r\n");
    EXPECT_EQ(fits.state(), UpgradeReader::State::Accepted);

    UpgradeReader endless(kKey);
    endless.feed("HTTP/1.1 101 S\r\n");
    for (int i = 0; i < 9 && endless.state() == UpgradeReader::State::More; ++i)
        endless.feed(line8192);
    EXPECT_EQ(endless.state(), UpgradeReader::State::Refused);
    EXPECT_EQ(endless.error(), "upgrade answer over 65536 bytes");
}

std::string bigLenFrame(uint64_t len) {
    std::string f = "\x82\x7f";
    for (int s = 56; s >= 0; s -= 8)
        f += static_cast<char>((len >> s) & 0xff);
    return f;
}

TEST(RelayFrames, CapsOnFramesAndFragments) {
    using K = RelayFrameReader::Kind;
    {
        RelayFrameReader r(relayFrame(kWSBinary, std::string(kRelayMaxMessage, 'a')));
        auto ev = r.next();
        EXPECT_EQ(ev.kind, K::Message);
        EXPECT_EQ(ev.bytes.size(), kRelayMaxMessage);
    }
    struct Case {
        uint64_t len;
        std::string error;
    };
    for (const auto& c :
         {Case{8388609, "oversized websocket frame from relay (8388609 bytes, cap 8388608)"},
          Case{uint64_t(1) << 40,
               "oversized websocket frame from relay (67108865 bytes, cap 8388608)"}}) {
        RelayFrameReader r(bigLenFrame(c.len)); // the header alone is enough
        auto ev = r.next();
        EXPECT_EQ(ev.kind, K::Failed);
        EXPECT_EQ(ev.bytes, c.error);
    }
    // Fragments adding up to the cap are one message; one byte more ends the session.
    for (size_t extra : {0, 1}) {
        RelayFrameReader r;
        const size_t half = kRelayMaxMessage / 2;
        r.append(relayFrame(kWSText, std::string(half, 'a'), false));
        r.append(relayFrame(kWSPing, "p"));
        r.append(relayFrame(kWSContinuation, std::string(half + extra, 'b'), true));
        EXPECT_EQ(r.next().kind, K::Ping);
        auto ev = r.next();
        if (extra == 0) {
            ASSERT_EQ(ev.kind, K::Message);
            EXPECT_EQ(ev.bytes.size(), kRelayMaxMessage);
            EXPECT_EQ(ev.bytes.substr(half - 1, 2), "ab");
        } else {
            EXPECT_EQ(ev.kind, K::Failed);
            EXPECT_EQ(ev.bytes, "oversized fragmented message from relay");
        }
    }
}

TEST(RelayFrames, OpcodesAndJoining) {
    using K = RelayFrameReader::Kind;
    RelayFrameReader r;
    std::string in = relayFrame(kWSPong, "ignored") + relayFrame(5, "reserved") +
                     relayFrame(kWSBinary, "one") + relayFrame(kWSBinary, "tw", false) +
                     relayFrame(kWSBinary, "o", false) + relayFrame(kWSContinuation, "!") +
                     relayFrame(kWSPing, "abc");
    // Masked frames from the relay are read too.
    std::string masked = wsFrame(kWSText, "hi");
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.insert(2, std::string("\x01\x02\x03\x04", 4));
    masked[6] ^= 1;
    masked[7] ^= 2;
    in += masked + relayFrame(kWSClose, "") + relayFrame(kWSBinary, "after close");
    // Bytes arrive in small pieces.
    for (size_t i = 0; i < in.size(); i += 3)
        r.append(in.substr(i, 3));
    std::vector<std::pair<K, std::string>> got;
    for (;;) {
        auto ev = r.next();
        if (ev.kind == K::More) break;
        got.emplace_back(ev.kind, ev.bytes);
        if (ev.kind == K::Closed) break;
    }
    const std::vector<std::pair<K, std::string>> want = {{K::Message, "one"},
                                                         {K::Message, "two!"},
                                                         {K::Ping, "abc"},
                                                         {K::Message, "hi"},
                                                         {K::Closed, "relay closed connection"}};
    EXPECT_EQ(got, want);
    RelayFrameReader partial(relayFrame(kWSBinary, "abcdef").substr(0, 5));
    EXPECT_EQ(partial.next().kind, K::More);
}

// What a sink was handed, one line per call.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<json::value> values;
    RelayInbound sink() {
        RelayInbound s;
        auto v = [](const json::value& x) { return json::serialize(x); };
        auto o = [](const std::optional<json::object>& h) {
            return h ? json::serialize(*h) : std::string("none");
        };
        s.send = [this, v](uint64_t via, std::string_view ch, const json::value& d,
                           std::string_view p) {
            values.push_back(d);
            calls.push_back("send " + std::to_string(via) + " " + std::string(ch) + " " + v(d) +
                            " " + std::string(p));
        };
        s.request = [this, v](uint64_t via, std::string_view from, std::string_view ch,
                              std::string_view rid, const json::value& d, std::string_view p) {
            calls.push_back("request " + std::to_string(via) + " " + std::string(from) + " " +
                            std::string(ch) + " " + std::string(rid) + " " + v(d) + " " +
                            std::string(p));
        };
        s.reply = [this](const json::object& h, std::string_view p) {
            calls.push_back("reply " + json::serialize(h) + " " + std::string(p));
        };
        s.streamOpen = [this, o](uint64_t via, std::string_view from, std::string_view ch,
                                 std::string_view sid, const std::optional<json::object>& h) {
            calls.push_back("open " + std::to_string(via) + " " + std::string(from) + " " +
                            std::string(ch) + " " + std::string(sid) + " " + o(h));
        };
        s.streamAccept = [this, o](uint64_t via, std::string_view sid, std::string_view peer,
                                   std::string_view from, const std::optional<json::object>& h) {
            calls.push_back("accept " + std::to_string(via) + " " + std::string(sid) + " " +
                            std::string(peer) + " " + std::string(from) + " " + o(h));
        };
        s.streamData = [this, v](uint64_t via, std::string_view sid, std::string_view from,
                                 std::string_view peer, const json::value& dt, std::string_view p) {
            calls.push_back("data " + std::to_string(via) + " " + std::string(sid) + " " +
                            std::string(from) + " " + std::string(peer) + " " + v(dt) + " " +
                            std::string(p));
        };
        s.streamClose = [this](uint64_t via, std::string_view sid, std::string_view from,
                               std::string_view peer) {
            calls.push_back("close " + std::to_string(via) + " " + std::string(sid) + " " +
                            std::string(from) + " " + std::string(peer));
        };
        return s;
    }
};

TEST(RelayInboundDispatch, EachTypeAndMalformed) {
    struct Case {
        std::string message;
        std::string want; // "" when nothing may be called
    };
    const Case cases[] = {
        {R"({"_type":"net_send","channel":"c","data":{"n":1}})"
         "\x03"
         "pay",
         R"(send 7 c {"n":1} pay)"},
        {R"({"_type":"net_send","channel":5})", "send 7  null "},
        {R"({"_type":"net_request","from":"d1","channel":"c","rid":"k:1","data":[1]})"
         "\x03"
         "bin\x03more",
         "request 7 d1 c k:1 [1] bin\x03more"},
        {R"({"_type":"net_reply","rid":"k:1","data":"x"})"
         "\x03"
         "p",
         R"(reply {"_rid":"k:1","data":"x"} p)"},
        {R"({"_type":"net_reply","rid":"","data":"x"})", ""},
        {R"({"_type":"net_reply","rid":3})", ""},
        {R"({"_type":"net_stream_open","from":"d","channel":"c","sid":"s","header":{"a":1}})"
         "\x03"
         "ignored",
         R"(open 7 d c s {"a":1})"},
        {R"({"_type":"net_stream_open","from":"d","channel":"c","sid":"s","header":[1]})",
         "open 7 d c s none"},
        {R"({"_type":"net_stream_accept","sid":"s","peer":"p","from":"d","header":{}})",
         "accept 7 s p d {}"},
        {R"({"_type":"net_stream_data","sid":"s","from":"d","peer":"p","dataType":"text"})"
         "\x03"
         "chunk",
         R"(data 7 s d p "text" chunk)"},
        {R"({"_type":"net_stream_close","sid":"s","from":"d"})", "close 7 s d "},
        {R"({"_type":"net_bogus"})", ""},
        {R"({"type":"net_send"})", ""},
        {R"(["_type","net_send"])", ""},
        {R"({"_type":"net_send",)", ""},
        {"\x03{}", ""},
        {"", ""},
        {"{\"_type\":\"net_send\",\"channel\":\"\xff\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Recorder r;
        dispatchRelayMessage(7, c.message, r.sink(), nullptr);
        if (c.want.empty())
            EXPECT_TRUE(r.calls.empty());
        else
            EXPECT_EQ(r.calls, std::vector<std::string>{c.want});
    }
}

TEST(RelayInboundDispatch, IntegersStayIntegers) {
    Recorder r;
    dispatchRelayMessage(
        1, R"({"_type":"net_send","channel":"c","data":{"big":9007199254740993,"neg":-3,"f":1.5}})",
        r.sink(), nullptr);
    ASSERT_EQ(r.values.size(), 1u);
    const auto& d = r.values[0].as_object();
    ASSERT_TRUE(d.at("big").is_int64());
    EXPECT_EQ(d.at("big").as_int64(), 9007199254740993LL);
    EXPECT_TRUE(d.at("neg").is_int64());
    EXPECT_TRUE(d.at("f").is_double());
}

TEST(RelayInboundDispatch, Subscriptions) {
    std::vector<std::vector<std::string>> got;
    auto subs = [&](const json::value& v) { got.push_back(relayChannelNames(v)); };
    Recorder r;
    for (const char* m :
         {R"({"_type":"subscriptions","channels":["a",1,"b",null]})",
          R"({"_type":"subscriptions","channels":"a"})", R"({"_type":"subscriptions"})"})
        dispatchRelayMessage(1, m, r.sink(), subs);
    const std::vector<std::vector<std::string>> want = {{"a", "b"}, {}, {}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(r.calls.empty());
}

TEST(RelayBackoff, DoublesToCapAndResetsAfterStable) {
    RelayBackoff b(500ms, 30s, 20s);
    std::vector<std::chrono::nanoseconds> got;
    for (int i = 0; i < 8; ++i)
        got.push_back(b.after(std::nullopt));
    const std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.after(19s), 30s);
    EXPECT_EQ(b.after(20s), 500ms);
    EXPECT_EQ(b.after(19999ms), 1s);
    EXPECT_EQ(b.after(25s), 500ms);
}

TEST(RelayBackoff, JitterUpToHalf) {
    EXPECT_EQ(relayJitter(0ns), 0ns);
    EXPECT_EQ(relayJitter(-5s), 0ns);
    std::chrono::nanoseconds most{0};
    for (int i = 0; i < 200; ++i) {
        const auto j = relayJitter(1s);
        ASSERT_GE(j, 0ns);
        ASSERT_LE(j, 500ms);
        most = std::max(most, j);
    }
    EXPECT_GT(most, 250ms); // the random part is used
}

} // namespace
} // namespace kiv::front::test
