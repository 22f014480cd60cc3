// Micro-de-duplication on a worker's table with the clock given by the test, then copies of a
// request through a listener; the WebSocket codec, close codes, ping stamps and statistics.
#include "front/dedupe.hpp"
#include "front/http_forward.hpp"
#include "front/ws.hpp"
#include "front/ws_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rig.hpp"

namespace kiv::front::test {
namespace {

using Clock = dedupeEntry::Clock;

// A signature must be equal for copies of one request and different for anything that could change
// the answer, so both directions are checked.
TEST(DedupeTest, EligibilityAndSignature) {
    struct Case {
        std::string method;
        Headers headers;
        bool eligible;
    };
    // The method is compared exactly, so "get" is not eligible. An empty or zero Content-Length
    // still means no body, while Transfer-Encoding rules a request out by being there, even with
    // an empty value.
    const std::vector<Case> cases = {
        {"GET", {}, true},
        {"HEAD", {{"Content-Length", "0"}}, true},
        {"GET", {{"content-length", ""}}, true},
        {"get", {}, false},
        {"POST", {}, false},
        {"GET", {{"Content-Length", "10"}}, false},
        {"GET", {{"Transfer-Encoding", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(dedupeEligible(c.method, c.headers), c.eligible);
    }
    const Headers base = {{"Host", "h"}, {"Accept", "x"}};
    // The key is one line each for method, server address, target and client, then the headers
    // with lower-case names in name order: accept precedes host although base lists Host first.
    const std::string key = dedupeKey("GET", "http://a", "/p?q", "1.2.3.4", base, "");
    EXPECT_EQ(key, "GET\nhttp://a\n/p?q\n1.2.3.4\naccept:x\nhost:h\n");
    // Works on a copy of base, so each variant differs from the reference key by the extra headers
    // alone.
    auto with = [&](Headers extra) {
        Headers h = base;
        h.insert(extra.begin(), extra.end());
        return h;
    };
    // Tracing and proxy headers differ between copies of one request and are left out of the key
    // without being configured. The last argument adds names to that set; blanks around the commas
    // and letter case do not matter, as the X-Mine row shows.
    for (const auto& same : std::vector<Headers>{{{"X-Request-Id", "1"}},
                                                 {{"traceparent", "t"}},
                                                 {{"Via", "v"}},
                                                 {{"CF-Ray", "r"}},
                                                 {{"X-B3-TraceId", "b"}},
                                                 {{"X-Mine", "m"}, {"x-other", "o"}}})
        EXPECT_EQ(dedupeKey("GET", "http://a", "/p?q", "1.2.3.4", with(same), " x-mine , X-OTHER"),
                  key);
    EXPECT_NE(dedupeKey("GET", "http://a", "/p?r", "1.2.3.4", base, ""), key);
    EXPECT_NE(dedupeKey("GET", "http://b", "/p?q", "1.2.3.4", base, ""), key);
    EXPECT_NE(dedupeKey("GET", "http://a", "/p?q", "1.2.3.5", base, ""), key);
    // With an empty ignore list the same X-Mine header counts, so the equality above came from the
    // list and not from a built-in rule.
    EXPECT_NE(dedupeKey("GET", "http://a", "/p?q", "1.2.3.4", with({{"X-Mine", "m"}}), ""), key);
}

// One worker carries the table from call to call, so the arrivals in a test build on each other
// and their order matters.
class DedupeTable : public FrontTest {
protected:
    // The arrival time is an offset from the fixed t0, which lets a test place requests exactly on
    // a window's edge without sleeping.
    DedupeArrival arrive(Clock::duration after, Headers h = {}, std::string target = "/") {
        return dedupeArrive(*w, "http://a", "GET", target, "1.2.3.4", h, t0 + after);
    }
    workers::WorkerPtr w = std::make_shared<workers::Worker>();
    const Clock::time_point t0 = Clock::now();
};

TEST_F(DedupeTable, WindowsNearMissesAndCapacity) {
    w->Edit()->Name = "web";
    // With a window of 3 ms, copies are joined up to 3 ms after their leader, and a near miss is
    // counted up to ten windows, 30 ms, after it.
    w->Edit()->MicroDedupe = 3;
    w->Edit()->MicroDedupeLog = true;
    using std::chrono::milliseconds;
    auto leader = arrive(milliseconds(0));
    ASSERT_TRUE(leader.entry);
    EXPECT_FALSE(leader.duplicate);
    auto copy = arrive(milliseconds(3));
    EXPECT_TRUE(copy.duplicate) << "exactly the window is inside it";
    // A duplicate is handed the leader's own entry, which is how it later sees the leader's
    // outcome.
    EXPECT_EQ(copy.entry, leader.entry);
    auto late = arrive(milliseconds(30));
    EXPECT_FALSE(late.duplicate) << "10 windows: a near miss, and a new leader";
    EXPECT_NE(late.entry, leader.entry);
    // The pair holds the joined copies first and the near misses second: one copy at 3 ms, one
    // miss at 30 ms.
    EXPECT_EQ(w->DedupeStats(), std::make_pair(int64_t{1}, int64_t{1}));
    EXPECT_FALSE(arrive(milliseconds(62)).duplicate) << "31 ms after the last leader: neither";
    EXPECT_EQ(w->DedupeStats(), std::make_pair(int64_t{1}, int64_t{1}));

    // The signature of "/" already fills a table of one. A new signature then gets no entry, which
    // means the request is neither a leader nor a copy.
    w->Edit()->MicroDedupeMax = 1;
    auto other = arrive(milliseconds(63), {}, "/other");
    EXPECT_FALSE(other.entry) << "the table is full: a bypass";
    // The arrival at 62 ms became the leader, so 64 ms is 2 ms later and inside the window.
    EXPECT_TRUE(arrive(milliseconds(64)).duplicate) << "known signatures still match";

    // A window of zero turns the feature off even for a signature the table still holds.
    w->Edit()->MicroDedupe = 0;
    EXPECT_FALSE(arrive(milliseconds(65)).entry);
    w->Edit()->MicroDedupe = 3;
    EXPECT_FALSE(dedupeArrive(*w, "http://a", "POST", "/", "1.2.3.4", {}, t0).entry);
}

TEST_F(DedupeTable, TheLineIsWrittenOnceASecondWithTheHeldCount) {
    w->Edit()->Name = "web";
    w->Edit()->MicroDedupe = 3;
    w->Edit()->MicroDedupeLog = true;
    using std::chrono::milliseconds;
    // Each copy 1 ms after a fresh leader at its own second.
    const std::vector<Clock::duration> at = {0ms, 100ms, 200ms, 300ms, 400ms, 1500ms};
    // The leaders are at least 100 ms apart, far beyond the near-miss range, so each starts
    // afresh. The copies come at 1, 101, 201, 301, 401 and 1501 ms: the first is logged at once,
    // the next four are held, and the last opens a new second and reports them.
    for (auto t : at) {
        (void)arrive(t, {}, "/x");
        (void)arrive(t + milliseconds(1), {{"cf-ray", "r2"}}, "/x");
    }
    EXPECT_EQ(log->count("micro-dedupe"), 2) << log->joined();
    // The line names an ignored header whose value differs between the two requests. The leader
    // sent no cf-ray, so nothing stands before the slash.
    EXPECT_TRUE(
        logged("ç64-[ç208-Srvç64-]çR- micro-dedupe ç6-webçR-: duplicate ç11-GETçR- ç244-/xçR- "
               "from ç1-1.2.3.4çR- 1.0ms after the first — answered with its response "
               "ç244-(cf-ray  / r2)çR-"));
    EXPECT_TRUE(logged(" ç244-(cf-ray  / r2)çR- ç244-(+4 more in the last second)çR-"));
    // Holding lines back does not affect the count: two lines, but six copies.
    EXPECT_EQ(w->DedupeStats().first, 6);
}

TEST_F(DedupeTable, FollowersGetTheLeadersOutcome) {
    // Errors and responses are shared; a leader that ends with nothing sends them on.
    asio::io_context io;
    auto e = std::make_shared<dedupeEntry>();
    bool waited = false, doneEarly = true;
    // The coroutine writes to locals by reference, which works because the io_context is run only
    // inside this test body.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            doneEarly = co_await e->wait(5s);
            waited = true;
        },
        asio::detached);
    // poll runs what is ready and returns without blocking, so the coroutine is now suspended in
    // wait and waited must still be false.
    io.poll();
    EXPECT_FALSE(waited);
    e->finishError(503, "No workers available");
    e->finishResponse({}, "late"); // the first outcome wins
    // Two seconds is less than the 5 s limit given to wait, so a finished wait here was woken by
    // the outcome and not by its own time-out.
    io.run_for(2s);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(doneEarly);
    EXPECT_EQ(e->code, 503);
    // No header block is set, which shows that the later finishResponse left the stored error
    // alone.
    EXPECT_FALSE(e->hdr);
    auto silent = std::make_shared<dedupeEntry>();
    bool gaveUp = true;
    asio::co_spawn(
        io.get_executor(), [&]() -> asio::awaitable<void> { gaveUp = co_await silent->wait(50ms); },
        asio::detached);
    // The context stopped when it ran out of work above. Without restart, run_for would return at
    // once and the wait would never be run.
    io.restart();
    io.run_for(2s);
    EXPECT_FALSE(gaveUp) << "a time-out";
}

// ---- through a listener ----

using DedupeRig = HTTPFrontTest;

// The copy must arrive while the leader is still open, so each step waits for a visible effect of
// the one before: frames at the child, then the counter, then the reply.
TEST_F(DedupeRig, TwoCopiesReachTheChildOnce) {
    Rig rig;
    // Port 0 lets the system choose a free port, which the test then asks the rig for.
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.w->Edit()->MicroDedupe = 1000; // wide enough for a loaded machine
    rig.w->Edit()->MicroDedupeLog = true;
    rig.start();
    Kid& k = rig.kid();
    const std::string req = "GET /c HTTP/1.1\r\nHost: h\r\nX-Request-Id: one\r\n\r\n";
    Fd a = kivtest::DialTCP(rig.port());
    kivtest::SendAll(a.get(), req);
    // Connect and data at the child prove that the first request has become the leader before the
    // copy is sent.
    ASSERT_TRUE(k.waitFrames(2));
    Fd b = kivtest::DialTCP(rig.port());
    kivtest::SendAll(b.get(), "GET /c HTTP/1.1\r\nHost: h\r\nX-Request-Id: two\r\n\r\n");
    // The reply is held back until the copy is counted, so that both clients wait on the same
    // outcome.
    ASSERT_TRUE(kivtest::Eventually([&] { return rig.w->DedupeStats().first == 1; }));
    // The reply names the session of the leader, the only one the child has seen.
    json::object reply{
        {"_command", "write"}, {"_session", k.got[0].str("_sessionId")}, {"_status", 202}};
    k.reply(reply, "once");
    const std::string want = "HTTP/1.1 202 Unknown\r\nContent-Type: text/html; charset=UTF-8\r\n"
                             "Content-Length: 4\r\nConnection: close\r\n\r\nonce";
    EXPECT_EQ(kivtest::ReadUntilClosed(a.get()), want);
    EXPECT_EQ(kivtest::ReadUntilClosed(b.get()), want);
    ASSERT_TRUE(k.waitFrames(3));
    // Waiting for three frames would not notice a fourth, so whatever else is pending is read
    // before the exact count is checked.
    k.pump();
    EXPECT_EQ(k.got.size(), 3u) << "connect, data and the event of the leader only";
    EXPECT_EQ(rig.w->DedupeStats(), std::make_pair(int64_t{1}, int64_t{0}));
    EXPECT_TRUE(logged("micro-dedupe ç6-webçR-: duplicate ç11-GETçR- ç244-/cçR-"));

    // A leader that ends without an outcome sends its copies on as requests of their own.
    ForwardTimings t;
    // The child stays silent from here on, so the leader's wait ends after 200 ms with 504, and
    // the copy that joined it is answered with the same bytes.
    t.replyWait = 200ms;
    SetForwardTimings(t);
    rig.w->Edit()->MicroDedupe = 5000;
    Fd c = kivtest::DialTCP(rig.port());
    kivtest::SendAll(c.get(), "GET /d HTTP/1.1\r\n\r\n");
    // Three frames are left from the first exchange; the connect and data of the new leader make
    // five.
    ASSERT_TRUE(k.waitFrames(5));
    Fd d = kivtest::DialTCP(rig.port());
    kivtest::SendAll(d.get(), "GET /d HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kivtest::ReadUntilClosed(c.get()), httpErrorResponse(504, "Gateway Timeout"));
    EXPECT_EQ(kivtest::ReadUntilClosed(d.get()), httpErrorResponse(504, "Gateway Timeout"))
        << "the copy gets the leader's error";
}

// ---- WebSocket codec ----

TEST(WSCodecTest, FramesAndLimits) {
    // The first byte is the final-frame bit 0x80 plus the opcode, the second the length. Frames
    // built here are unmasked, as a server sends them.
    EXPECT_EQ(wsFrame(kWSText, "hi"), std::string("\x81\x02hi", 4));
    // 126 is the first length that no longer fits the second byte: the marker 0x7e is followed by
    // two bytes, here 00 7e.
    EXPECT_EQ(wsFrame(kWSBinary, std::string(126, 'a')).substr(0, 4),
              std::string("\x82\x7e\x00\x7e", 4));
    // 65536 is the first length that needs the eight-byte form behind the marker 0x7f. The
    // expected strings give their size because they contain zero bytes.
    EXPECT_EQ(wsFrame(kWSBinary, std::string(65536, 'a')).substr(0, 10),
              std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    // The sizes sit on both sides of the changes in length form. The parser must stop at the
    // frame's end and leave "rest" alone, and a frame one byte short must count as incomplete, not
    // as an error.
    for (const std::string& f :
         {wsFrame(kWSText, ""), wsFrame(kWSText, std::string(125, 'x')),
          wsFrame(kWSBinary, std::string(65535, 'y')), wsFrame(kWSPong, std::string(70000, 'z'))}) {
        const auto p = parseWSFrame(f + "rest");
        ASSERT_TRUE(p.complete);
        EXPECT_EQ(p.used, f.size());
        EXPECT_EQ(wsFrame(p.frame.opcode, p.frame.payload), f);
        EXPECT_FALSE(parseWSFrame(f.substr(0, f.size() - 1)).complete);
    }
    // Masked, not final, with extra bits set in the first byte.
    const std::string masked = std::string("\x71\x83\x01\x02\x03\x04", 6) + "\x61\x61\x61";
    // The byte 0x71 has no final bit, three extra bits and opcode 1; 0x83 means masked with length
    // 3. Each payload byte is combined with the mask byte at its place: 0x61 with 1, 2 and 3 gives
    // 0x60, 0x63 and 0x62.
    const auto m = parseWSFrame(masked);
    ASSERT_TRUE(m.complete);
    EXPECT_FALSE(m.frame.fin);
    EXPECT_EQ(m.frame.opcode, 1);
    EXPECT_EQ(m.frame.payload, "\x60\x63\x62");
    struct Peek {
        std::string head;
        std::optional<uint64_t> len;
        bool tooBig;
    };
    // A header cut inside its length gives no value yet. 67108864 bytes is the largest length
    // allowed; anything above is reported as 67108865, so 2 to the power of 32 comes back as that
    // number too.
    const std::vector<Peek> peeks = {
        {"\x82", std::nullopt, false},
        {std::string("\x82\x7e\x01", 3), std::nullopt, false},
        {std::string("\x82\x7f\x00\x00\x00\x00\x04\x00\x00\x00", 10), 67108864, false},
        {std::string("\x82\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 10), 67108865, true},
        {std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), 67108865, true},
    };
    for (const auto& p : peeks) {
        EXPECT_EQ(wsPeekPayloadLen(p.head), p.len);
        // The heads carry no payload at all, so an oversized frame is recognised before its body
        // would have to be buffered.
        EXPECT_EQ(parseWSFrame(p.head).tooBig, p.tooBig);
    }
}

TEST(WSCodecTest, CloseCodesReasonsStampsAndTiming) {
    // Reserved codes such as 1006 and 1015, and numbers outside the accepted ranges, fall back to
    // 1000. Fractions are cut, so 4001.7 gives 4001, and 1e12 is replaced rather than wrapped into
    // 16 bits.
    for (const auto& [in, out] : std::vector<std::pair<double, uint16_t>>{{1000, 1000},
                                                                          {1003, 1003},
                                                                          {1004, 1000},
                                                                          {1006, 1000},
                                                                          {1007, 1007},
                                                                          {1014, 1014},
                                                                          {1015, 1000},
                                                                          {2999, 1000},
                                                                          {3000, 3000},
                                                                          {4999, 4999},
                                                                          {5000, 1000},
                                                                          {-1, 1000},
                                                                          {4001.7, 4001},
                                                                          {1e12, 1000}})
        EXPECT_EQ(wsCloseCode(in), out) << in;
    const std::string euro = "\xe2\x82\xac"; // 3 bytes
    std::string reason(122, 'r');
    reason += euro; // bytes 122..124: the cut at 123 falls inside it
    // A control frame carries at most 125 bytes and the code takes two, leaving 123 for the
    // reason. The three-byte character would be split there, so it is dropped whole and 122 bytes
    // remain. The code goes high byte first: 0x03e8 is 1000.
    EXPECT_EQ(wsClosePayload(1000, reason), std::string("\x03\xe8", 2) + std::string(122, 'r'));
    EXPECT_EQ(wsClosePayload(4001, "bye"), std::string("\x0f\xa1", 2) + "bye");

    // One reading of the clock serves all stamps, so the edge cases do not depend on how fast the
    // test runs.
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(pingStamp(now).size(), 8u);
    EXPECT_NEAR(*pingRTT(pingStamp(now - 25ms), now), 25.0, 0.01);
    // A stamp may be exactly 600 s old. One that is older, lies in the future or has fewer than
    // eight bytes yields no round-trip time.
    EXPECT_TRUE(pingRTT(pingStamp(now - 600s), now));
    EXPECT_FALSE(pingRTT(pingStamp(now - 601s), now));
    EXPECT_FALSE(pingRTT(pingStamp(now + 1s), now));
    EXPECT_FALSE(pingRTT(pingStamp(now).substr(0, 7), now));

    // With nothing configured the timeout equals the interval, and a single miss is enough.
    const auto unset = wsPingTiming(0, 0, 0, 0);
    EXPECT_EQ(unset.interval, 60000);
    EXPECT_EQ(unset.timeout, 60000);
    EXPECT_EQ(unset.miss, 1);
    const auto set = wsPingTiming(0, 10000, 2000, 2);
    EXPECT_EQ(set.timeout, 2000);
    EXPECT_EQ(set.def.timeout, 2000);
    // An interval of 50 is raised to the floor of 100, while the def part keeps an unset timeout
    // as 0 instead of filling in a default.
    EXPECT_EQ(wsPingTiming(0, 50, 0, 0).interval, 100);
    EXPECT_EQ(wsPingTiming(0, 50, 0, 0).def.timeout, 0);
    EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSCodecTest, PingStatisticsWindows) {
    workers::pingStats st;
    const auto now = std::chrono::system_clock::now();
    // Before the first sample, last is null rather than 0, so no measurement cannot be mistaken
    // for a very fast one.
    auto s = st.snapshot(now);
    EXPECT_EQ(json::serialize(s.at("last")), "null");
    EXPECT_EQ(s.at("n5m").as_int64(), 0);
    // Samples of 61 and 4 minutes ago and of now: the total counts all three, both windows only
    // the last two.
    st.add(now - 61min, 100);
    st.add(now - 4min, 10);
    st.add(now, 20.04);
    s = st.snapshot(now);
    EXPECT_EQ(s.at("count").as_int64(), 3);
    EXPECT_EQ(s.at("n5m").as_int64(), 2);
    EXPECT_EQ(s.at("n60m").as_int64(), 2) << "61 minutes ago is in no window";
    // The mean of 10 and 20.04 is 15.02 and is given with one decimal, as 15.0; last is shortened
    // in the same way from 20.04.
    EXPECT_DOUBLE_EQ(s.at("avg5m").as_double(), 15.0);
    EXPECT_DOUBLE_EQ(s.at("min60m").as_double(), 10.0);
    EXPECT_DOUBLE_EQ(s.at("last").as_double(), 20.0);
}

} // namespace
} // namespace kiv::front::test
