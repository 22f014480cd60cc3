/*
 * Checks both directions of the framed protocol between the daemon and a child, without starting a
 * process. Frames to the child go through stdinWrite into a real pipe that the test reads or
 * leaves full; output from the child is passed as bytes to processStdoutBuf or consumeStdout, and
 * the tests compare the bytes consumed, the lines logged and the hooks called. Session tests bind
 * sessions to a fake connection and look at their command queues. Timings and hooks are
 * process-wide, so each test sets what it needs and the fixture puts them back afterwards.
 */
#include <optional>

#include "collector/collector.hpp"
#include "fixture.hpp"

namespace kiv::workers::test {
namespace {

// Records what the messaging seams receive.
struct SeamLog {
    std::mutex mu;
    std::vector<std::string> calls; // "<seam> <header json> <data>"
    void add(std::string seam, const boost::json::object& h, std::string_view d = {}) {
        std::lock_guard lk(mu);
        // The separator before the data is written even when there is none, so expected entries
        // for calls without data end in a space.
        calls.push_back(seam + " " + boost::json::serialize(h) + " " + std::string(d));
    }
};

// Each hook shares ownership of the log, so it stays valid after this function returns. Hooks
// without a data parameter record none: a frame with data "d" still shows up as a send, open,
// close or accept without it. Calling this again replaces the whole set, which gives each table
// case an empty log.
std::shared_ptr<SeamLog> InstallSeams() {
    auto log = std::make_shared<SeamLog>();
    FrontHooks h;
    h.IPCSend = [log](const ChildPtr&, const boost::json::object& hd) { log->add("send", hd); };
    h.IPCReply = [log](const ChildPtr&, const boost::json::object& hd, std::string_view d) {
        log->add("reply", hd, d);
    };
    h.IPCRequest = [log](const ChildPtr&, const boost::json::object& hd, std::string_view d) {
        log->add("request", hd, d);
    };
    h.IPCStreamOpen = [log](const ChildPtr&, const boost::json::object& hd) {
        log->add("open", hd);
    };
    h.IPCStreamData = [log](const ChildPtr&, const boost::json::object& hd, std::string_view d) {
        log->add("data", hd, d);
    };
    h.IPCStreamClose = [log](const ChildPtr&, const boost::json::object& hd) {
        log->add("close", hd);
    };
    h.IPCStreamAccept = [log](const ChildPtr&, const boost::json::object& hd) {
        log->add("accept", hd);
    };
    SetFrontHooks(std::move(h));
    return log;
}

// Empties the collector's process-wide channel without waiting. Calling it before a case throws
// away samples left by earlier ones, and calling it afterwards returns just what the case
// produced.
std::vector<collector::Sample> TakeSamples() {
    std::vector<collector::Sample> out;
    while (auto s = collector::defaultCollector().SampleCh.try_pop())
        out.push_back(*s);
    return out;
}

// ---- frames to the child ----

TEST_F(FramesTest, FrameToChildCountsHeaderAndDataButNotTheEndMark) {
    TestChild t;
    t.openStdin();
    const boost::json::object header{{"a", "12"}}; // {"a":"12"}: 10 bytes
    ASSERT_TRUE(t.child->stdinWrite(header, "xyz"));
    const std::string got = t.drainStdin();
    ASSERT_EQ(19u, got.size());
    // The length is 10 + 3 = 13, while the frame on the wire is 1 + 4 + 10 + 1 + 3 = 19 bytes. The
    // end mark is sent but not counted.
    EXPECT_EQ("\x05" + BE32(13) + R"({"a":"12"})" + "\x03" + "xyz", got);

    // Written in the system's JSON: sorted keys, no exponents, HTML-safe escapes.
    ASSERT_TRUE(t.child->stdinWrite({{"z", 1.5e10}, {"a", "<&>"}}, {}));
    // The keys go in as z, a and come out as a, z. With no data the frame still ends in 0x03, and
    // the length is just the size of the JSON.
    const std::string json = R"({"a":"\u003c\u0026\u003e","z":15000000000})";
    EXPECT_EQ("\x05" + BE32(static_cast<uint32_t>(json.size())) + json + "\x03", t.drainStdin());
}

TEST_F(FramesTest, NoPipeAndClosedStdinRefuseFrames) {
    TestChild t;
    // No pipe has been opened yet. The write has to report the same error as after a close, so
    // callers need not tell the two states apart.
    auto r = t.child->stdinWrite({{"_type", "data"}}, "x");
    EXPECT_EQ(errStdinClosed, r.error());

    t.openStdin();
    t.child->closeStdin();
    EXPECT_EQ(nullptr, t.child->stdinPipe);
    r = t.child->stdinWrite({{"_type", "data"}}, "x");
    EXPECT_EQ(errStdinClosed, r.error());
    // A read returns 0 only when no write end is left open. If closeStdin merely dropped its
    // pointer while a descriptor stayed open, this read would block instead.
    char c;
    EXPECT_EQ(0, ::read(t.readEnd.get(), &c, 1)); // the write end really is closed
}

TEST_F(FramesTest, WriteToChildThatEndedReportsTheWriteError) {
    TestChild t;
    t.openStdin();
    // With the only reader gone, the write fails at once with EPIPE. That is an error and not a
    // stall, so the child must not be marked as stalled, as the last check confirms.
    t.readEnd.reset();
    const auto r = t.child->stdinWrite({{"_type", "data"}}, "x");
    ASSERT_FALSE(r);
    EXPECT_NE(std::string::npos, r.error().find("Broken pipe")) << r.error();
    EXPECT_FALSE(t.child->stdinIsStalled());
}

// A child that stops reading: the writer gives up after the stall limit with the exact error,
// later frames are refused (not queued) while the tail cannot go, the stall line is rate
// limited and mentions the retry limit, and once the child reads again the tail goes out
// first and the recovery line is logged once.
TEST_F(FramesTest, StalledStdinIsDetectedRetriedAndDrained) {
    FrameTimings ft;
    ft.attempt = 20ms;
    // Two limits are in play: a write gives up after 300 ms without progress, while the background
    // drain uses 100 ms. As each log line names its own limit, the checks below can tell which of
    // the two reported the stall.
    ft.stallLimit = 300ms;
    ft.drainInterval = 30ms;
    ft.drainLimit = 100ms;
    // Well above the 300 ms the refused write below may stall for behind a drain round, so
    // its stall cannot log a second time on a loaded machine.
    ft.stallLogEvery = 1200ms;
    SetFrameTimings(ft);

    TestChild t;
    t.openStdin();
    // The capacity is asked from the kernel and not assumed, so the frame is larger than the pipe
    // on any machine and part of it must stay behind as the tail.
    const size_t pipeSize = static_cast<size_t>(::fcntl(t.readEnd.get(), F_GETPIPE_SZ));
    const std::string big(pipeSize + 5000, 'b');

    const auto start = std::chrono::steady_clock::now();
    auto r = t.child->stdinWrite({{"_type", "data"}}, big);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errChildNotReadingStdin, r.error());
    // The lower bound shows that the writer really waited out the stall limit. The upper one is
    // loose to allow for a busy machine, yet still catches a writer that blocks for good.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(t.child->stdinIsStalled());
    // The six extra bytes are the start byte, the four length bytes and the end mark. The header
    // has 16 bytes, so the frame is pipeSize + 5022 bytes. The pipe takes pipeSize of them, and
    // the log line must report 5022 as pending.
    const size_t frameSize = 6 + std::string(R"({"_type":"data"})").size() + big.size();
    ASSERT_EQ(1u, t.err->get().size());
    EXPECT_EQ("ç64-[ç82-KIVç64-]çR- ç1-child not reading stdinçR- (no progress for 300ms, " +
                  std::to_string(frameSize - pipeSize) +
                  " bytes pending) — new requests are not routed to it until it drains",
              t.err->get()[0]);

    // Refused while the tail is stuck; the refused frame is not kept.
    r = t.child->stdinWrite({{"_type", "later"}}, "refused");
    EXPECT_EQ(errChildNotReadingStdin, r.error());

    // The drain watch keeps retrying; after the rate limit its own line names its limit.
    ASSERT_TRUE(Eventually([&] { return t.err->count("no progress for 100ms") >= 1; }, 10s));
    // The refused write ran into the stall too, but its line fell within the rate limit, so the
    // first write's line is still the only one with 300 ms.
    EXPECT_EQ(1u, t.err->count("no progress for 300ms"));

    std::string got;
    // Each poll reads from the pipe, and this is what makes room for the tail. Both conditions are
    // needed: the flag shows that the writer is done, the size that the test has received the
    // whole frame.
    ASSERT_TRUE(Eventually([&] {
        got += t.drainStdin();
        return !t.child->stdinIsStalled() && got.size() >= frameSize;
    }));
    got += t.drainStdin();
    const auto frames = SplitDaemonFrames(got);
    // Exactly one frame with its data intact shows that the tail continued where the first write
    // stopped, and that nothing of the refused frame got into the stream.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(big, frames[0].data);
    // The drain watch logs the recovery after the tail has gone out.
    EXPECT_TRUE(Eventually([&] { return t.out->count("child is reading stdin again") == 1; }));
    EXPECT_EQ((std::vector<std::string>{"ç64-[ç82-KIVç64-]çR- ç2-child is reading stdin againçR-"}),
              t.out->get());

    // Flowing again: the next frame goes straight through.
    ASSERT_TRUE(t.child->stdinWrite({{"_type", "next"}}, "n"));
    EXPECT_EQ("next", SplitDaemonFrames(t.drainStdin()).at(0).header.at("_type").as_string());
    // Still the single recovery line from before: a normal write after the recovery must not log
    // it again.
    EXPECT_EQ(1u, t.out->get().size());
}

// ---- frames from the child ----

// Feeds `input` in chunks of `chunk` bytes the way the stdout reader does: append, consume,
// keep the rest.
size_t FeedInChunks(Children& c, std::string_view input, size_t chunk) {
    // Stands in for the reader's buffer. An unfinished frame stays at its front, start byte
    // included, and the next chunk is appended behind it. The return value is what was left over
    // at the end, so 0 means that everything was used.
    std::string buf;
    for (size_t i = 0; i < input.size(); i += chunk) {
        buf.append(input.substr(i, chunk));
        buf.erase(0, c.processStdoutBuf(buf));
    }
    return buf.size();
}

TEST_F(FramesTest, StdoutParserSeparatesFramesFromText) {
    const std::string reply = R"({"_command":"ipc_reply","n":5})";
    struct Case {
        const char* name;
        std::string input;
        // What processStdoutBuf must return. Anything less than the input size means that the rest
        // is an unfinished frame, which the caller has to keep and pass in again with more bytes.
        size_t consumed;
        std::vector<std::string> lines;
        std::vector<std::string> seams;
    };
    const std::string okCall = R"(reply {"_command":"ipc_reply","n":5E0} xyz)";
    // Three outcomes to tell apart. A broken length or header start costs only the start byte, or
    // five bytes for length 0, and the rest becomes text. A well-framed header that cannot be
    // decoded is swallowed with its data: "{nope" and "d" use 5 + 5 + 1 + 1 = 12 bytes and log
    // nothing. An unfinished frame stays in the buffer: "ab" and a cut prefix use 2 of 4 bytes.
    const Case cases[] = {
        {"text", "hello\r\nworld\n\nno end\r", 21, {"hello", "world", "no end\r"}, {}},
        {"frame with data", ChildFrame(reply, "xyz"), 5 + reply.size() + 1 + 3, {}, {okCall}},
        {"text before a frame is its own line",
         "par" + ChildFrame(reply, "xyz") + "tial\n",
         3 + 5 + reply.size() + 4 + 5,
         {"par", "tial"},
         {okCall}},
        {"length 0 drops five bytes", "\x05" + BE32(0) + "rest", 9, {"rest"}, {}},
        {"length above 64 MiB drops the start byte",
         "\x05" + BE32((64u << 20) + 1) + "{}\x03",
         8,
         {BE32((64u << 20) + 1) + "{}\x03"},
         {}},
        {"top-bit length",
         "\x05" + BE32(0x80000004u) + "{}\x03x",
         9,
         {BE32(0x80000004u) + "{}\x03x"},
         {}},
        {"header starting with a space",
         "\x05" + BE32(4) + " {}\x03",
         9,
         {BE32(4) + " {}\x03"},
         {}},
        {"trailing junk after the header object vanishes", ChildFrame("{} []", "d"), 12, {}, {}},
        {"undecodable header vanishes", ChildFrame("{nope", "d"), 12, {}, {}},
        {"empty header vanishes", ChildFrame("", "data"), 10, {}, {}},
        {"short prefix waits", std::string("ab\x05\x00", 4), 2, {"ab"}, {}},
        {"length field alone waits", "\x05" + BE32(10), 0, {}, {}},
        {"header end not yet seen waits", "\x05" + BE32(100) + "{\"a\":", 0, {}, {}},
        {"64 MiB accepted: waits for its data",
         "\x05" + BE32(64u << 20) + reply + "\x03",
         0,
         {},
         {}},
        {"header end beyond the length is not a frame",
         "\x05" + BE32(3) + "{}}\x03z\n",
         11,
         {BE32(3) + "{}}\x03z"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new child and new hooks for each case, so lines and calls from one case cannot satisfy
        // the next.
        TestChild t;
        auto seams = InstallSeams();
        EXPECT_EQ(c.consumed, t.child->processStdoutBuf(c.input));
        EXPECT_EQ(c.lines, t.out->get());
        // Boost writes a double 5 as 5E0: the header's numbers arrive as doubles.
        EXPECT_EQ(c.seams, seams->calls);
        // Malformed input is not reported on the error log in any of these cases; it either turns
        // into text or disappears.
        EXPECT_TRUE(t.err->get().empty());
    }
}

TEST_F(FramesTest, FromChildTheLengthCountsTheEndMark) {
    TestChild t;
    const std::string header = R"({"a":"12"})"; // 10 bytes
    // 10 + 1 + 3 = 14 bytes follow the length field, so the frame ends after 5 + 14 = 19 bytes and
    // no text remains.
    const std::string right = "\x05" + BE32(14) + header + "\x03" + "xyz";
    EXPECT_EQ(19u, t.child->processStdoutBuf(right));
    EXPECT_TRUE(t.out->get().empty());
    // The daemon-side count (13) is one short: the last data byte is read as text.
    const std::string wrong = "\x05" + BE32(13) + header + "\x03" + "xyz";
    // With length 13 the frame is complete after 5 + 13 = 18 bytes, its data being "xy". The call
    // with all 19 bytes then finds "z" behind the frame and logs it.
    EXPECT_EQ(18u, t.child->processStdoutBuf(wrong.substr(0, 18)));
    EXPECT_EQ(19u, t.child->processStdoutBuf(wrong));
    EXPECT_EQ(std::vector<std::string>{"z"}, t.out->get());
}

TEST_F(FramesTest, FramesSplitAcrossReadsAreReassembled) {
    const std::string input = "log one\n" + ChildFrame(R"({"_command":"ipc_send","c":"x"})") +
                              ChildFrame(R"({"_command":"ipc_reply"})", std::string(300, 'd')) +
                              "tail\n";
    // The small sizes cut inside the length field, the header and the data. The input is 380 bytes
    // long, so 1000 passes it in one go.
    for (size_t chunk : {1, 2, 3, 5, 7, 64, 1000}) {
        SCOPED_TRACE(chunk);
        TestChild t;
        auto seams = InstallSeams();
        EXPECT_EQ(0u, FeedInChunks(*t.child, input, chunk));
        ASSERT_EQ(2u, seams->calls.size());
        EXPECT_EQ(R"(send {"_command":"ipc_send","c":"x"} )", seams->calls[0]);
        EXPECT_EQ(R"(reply {"_command":"ipc_reply"} )" + std::string(300, 'd'), seams->calls[1]);
        // Text is logged as it arrives, so a line cut by a read becomes several lines.
        std::string joined;
        for (const auto& l : t.out->get())
            joined += l;
        EXPECT_EQ("log onetail", joined);
        // From 64 bytes on no cut falls inside a text line: "log one" is in the first chunk, and
        // "tail" is in the last one, which holds 380 - 5 * 64 = 60 bytes.
        if (chunk >= 64) {
            EXPECT_EQ((std::vector<std::string>{"log one", "tail"}), t.out->get());
        }
    }
}

// The stdout reader's form: however the reads cut the output, every line arrives whole; a
// line that reaches the line limit goes out in pieces of that size, and the end of the output
// flushes what is left.
TEST_F(FramesTest, StreamingParseKeepsLinesWholeAcrossReads) {
    // Longer than the limit by 100, so it must come out as one piece of kMaxLogLine bytes and one
    // of 100, whatever the chunk size.
    const std::string longLine(kMaxLogLine + 100, 'x');
    const std::string frame = ChildFrame(R"({"_command":"ipc_send","c":"x"})");
    const std::string input =
        "first line\r\nsecond\n" + longLine + "\npar" + frame + "tial\nno line break at the end";
    const std::vector<std::string> want = {
        "first line", "second", std::string(kMaxLogLine, 'x'), std::string(100, 'x'),
        "par",        "tial",   "no line break at the end"};
    for (size_t chunk : {13, 100, 4096, 1 << 20}) {
        SCOPED_TRACE(chunk);
        TestChild t;
        auto seams = InstallSeams();
        std::string buf;
        for (size_t i = 0; i < input.size(); i += chunk) {
            buf.append(input.substr(i, chunk));
            // The false says that more output may follow, so an unfinished line stays in the
            // buffer. processStdoutBuf differs here: it logs such a piece right away.
            buf.erase(0, consumeStdout(*t.child, buf, false));
        }
        EXPECT_EQ("no line break at the end", buf);
        // With true the output has ended: the rest is logged as a line and counted as consumed,
        // although no line break ever came.
        EXPECT_EQ(buf.size(), consumeStdout(*t.child, buf, true));
        EXPECT_EQ(want, t.out->get());
        EXPECT_EQ(1u, seams->calls.size());
    }
}

TEST_F(FramesTest, HeaderEndMustComeWithinEightMiB) {
    // 9 MiB is a permitted length, being below 64 MiB, so only the search limit for the header end
    // can turn this frame down.
    const uint32_t len = 9u << 20;
    // The brace and 8 MiB - 1 letters fill the search range exactly. The end mark that follows is
    // the first byte outside it.
    std::string input = "\x05" + BE32(len) + "{";
    input.append((8u << 20) - 1, 'a'); // no 0x03 in the first 8 MiB after the length
    input += "\x03";
    TestChild t;
    const size_t consumed = t.child->processStdoutBuf(input);
    EXPECT_EQ(input.size(), consumed); // the start byte went, the rest was text
    ASSERT_EQ(1u, t.out->get().size());
    EXPECT_EQ(input.substr(1), t.out->get()[0]);

    // One byte earlier it is a header end: the frame is accepted and waits for its data.
    input[input.size() - 2] = '\x03';
    TestChild u;
    // The mark now stands in the last byte of the range, so the header is accepted. With most of
    // the 9 MiB still to come, nothing may be consumed or logged yet.
    EXPECT_EQ(0u, u.child->processStdoutBuf(input));
    EXPECT_TRUE(u.out->get().empty());
}

TEST_F(FramesTest, LogLinesReachTheHookWithTheChildNumber) {
    std::vector<std::string> got;
    SetLogLineHook([&](const std::string& wid, int n, std::string_view line) {
        got.push_back(wid + "/" + std::to_string(n) + ":" + std::string(line));
    });
    // The index counts from zero and the number given to the hook from one, so index 2 is reported
    // as 3.
    TestChild t("api", 2);
    (void)t.child->processStdoutBuf("a\nb");
    // The hook has run by the time processStdoutBuf returns, so the list needs no waiting and no
    // lock. The "b" is passed on even without a line break.
    EXPECT_EQ((std::vector<std::string>{"wid-api/3:a", "wid-api/3:b"}), got);
}

// ---- child commands ----

TEST_F(FramesTest, ChildCommands) {
    struct DashCall {
        std::string worker;
        int module;
        DashValue value;
        std::string color;
    };
    // One child command and all of its visible effects. A metric or dash left unset is also an
    // expectation: the case then must not produce a sample or a dashboard call.
    struct Case {
        const char* name;
        std::string header;
        std::string data;
        bool dashHook;
        std::vector<std::string> seams;
        std::optional<collector::MetricPoint> metric;
        std::optional<DashCall> dash;
    };
    // The odd values pin down the conversions: module_id -3.9 is cut towards zero to -3, true
    // becomes 1.0, an array becomes 0.0, and a module_id that is text or missing becomes 0. A
    // metric value that is not a number counts as 0, and a missing type means "counter". Commands
    // that are unknown or name no known session are dropped without a trace.
    const Case cases[] = {
        {"metric",
         R"({"_command":"metric","name":"rps","value":12.5,"type":"gauge"})",
         "",
         false,
         {},
         collector::MetricPoint{"rps", 12.5, "gauge"},
         {}},
        {"metric without type, odd value",
         R"({"_command":"metric","name":"n","value":"x"})",
         "",
         false,
         {},
         collector::MetricPoint{"n", 0, "counter"},
         {}},
        {"metric without name", R"({"_command":"metric","value":1})", "", false, {}, {}, {}},
        {"metric with empty name",
         R"({"_command":"metric","name":"","value":1})",
         "",
         false,
         {},
         {},
         {}},
        {"dash_value without a dashboard",
         R"({"_command":"dash_value","module_id":3,"value":1})",
         "",
         false,
         {},
         {},
         {}},
        {"dash_value number",
         R"({"_command":"dash_value","module_id":-3.9,"value":7,"color":"red"})",
         "",
         true,
         {},
         {},
         DashCall{"wid-web", -3, 7.0, "red"}},
        {"dash_value true",
         R"({"_command":"dash_value","module_id":2,"value":true})",
         "",
         true,
         {},
         {},
         DashCall{"wid-web", 2, 1.0, ""}},
        {"dash_value text",
         R"({"_command":"dash_value","value":"ok","color":5})",
         "",
         true,
         {},
         {},
         DashCall{"wid-web", 0, std::string("ok"), ""}},
        {"dash_value other",
         R"({"_command":"dash_value","module_id":"x","value":[1]})",
         "",
         true,
         {},
         {},
         DashCall{"wid-web", 0, 0.0, ""}},
        {"ipc_send",
         R"({"_command":"ipc_send","channel":"c"})",
         "d",
         false,
         {R"(send {"_command":"ipc_send","channel":"c"} )"},
         {},
         {}},
        {"ipc_reply",
         R"({"_command":"ipc_reply","_rid":"r"})",
         "d",
         false,
         {R"(reply {"_command":"ipc_reply","_rid":"r"} d)"},
         {},
         {}},
        {"ipc_request",
         R"({"_command":"ipc_request"})",
         "d",
         false,
         {R"(request {"_command":"ipc_request"} d)"},
         {},
         {}},
        {"stream_open",
         R"({"_command":"stream_open"})",
         "d",
         false,
         {R"(open {"_command":"stream_open"} )"},
         {},
         {}},
        {"stream_data",
         R"({"_command":"stream_data"})",
         "d",
         false,
         {R"(data {"_command":"stream_data"} d)"},
         {},
         {}},
        {"stream_close",
         R"({"_command":"stream_close"})",
         "d",
         false,
         {R"(close {"_command":"stream_close"} )"},
         {},
         {}},
        {"stream_accept",
         R"({"_command":"stream_accept"})",
         "d",
         false,
         {R"(accept {"_command":"stream_accept"} )"},
         {},
         {}},
        {"stream_reject", R"({"_command":"stream_reject"})", "d", false, {}, {}, {}},
        {"unknown session", R"({"_command":"write","_session":"nope"})", "d", false, {}, {}, {}},
        {"no command, no session", R"({"x":1})", "d", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakeSamples();
        TestChild t;
        auto seams = InstallSeams();
        std::vector<DashCall> dash;
        // The hook refers to this round's dash vector, so it is set or cleared in every round; one
        // left from the round before would write to a vector that no longer exists.
        if (c.dashHook)
            SetDashValueHook(
                [&](const std::string& w, int m, const DashValue& v, const std::string& col) {
                    dash.push_back({w, m, v, col});
                });
        else
            SetDashValueHook(nullptr);
        // The whole frame must be used up even when the command is ignored. Otherwise its remains
        // would be read as text or as the start of another frame.
        EXPECT_EQ(5 + c.header.size() + 1 + c.data.size(),
                  t.child->processStdoutBuf(ChildFrame(c.header, c.data)));
        EXPECT_EQ(c.seams, seams->calls);
        const auto samples = TakeSamples();
        if (c.metric) {
            ASSERT_EQ(1u, samples.size());
            EXPECT_EQ("wid-web", samples[0].WorkerID);
            EXPECT_EQ("web", samples[0].WorkerName);
            EXPECT_EQ("cid-web", samples[0].ChildID);
            ASSERT_TRUE(samples[0].Metric);
            EXPECT_EQ(c.metric->Name, samples[0].Metric->Name);
            EXPECT_EQ(c.metric->Value, samples[0].Metric->Value);
            EXPECT_EQ(c.metric->Type, samples[0].Metric->Type);
        } else {
            EXPECT_TRUE(samples.empty());
        }
        if (c.dash) {
            ASSERT_EQ(1u, dash.size());
            EXPECT_EQ(c.dash->worker, dash[0].worker);
            EXPECT_EQ(c.dash->module, dash[0].module);
            EXPECT_EQ(c.dash->value, dash[0].value);
            EXPECT_EQ(c.dash->color, dash[0].color);
        } else {
            EXPECT_TRUE(dash.empty());
        }
        // A command must not leak into the child's log, whether it was handled or dropped.
        EXPECT_TRUE(t.out->get().empty());
    }
}

TEST_F(FramesTest, FailureWhileHandlingAFrameLosesOnlyThatFrame) {
    FrontHooks h;
    int sends = 0;
    h.IPCSend = [&](const ChildPtr&, const boost::json::object&) {
        // The first two calls throw and the third returns, which shows both that failures can
        // repeat and that the reader still delivers frames after them.
        if (++sends <= 2) throw std::runtime_error("boom");
    };
    SetFrontHooks(std::move(h));
    TestChild t("api", 0);
    const std::string frame = ChildFrame(R"({"_command":"ipc_send"})");
    // Two failing frames back to back, then text, then a frame that works. All of it goes through
    // one call, so an exception that escaped the parser would lose the later parts.
    const std::string input = frame + frame + "after\n" + frame;
    EXPECT_EQ(input.size(), t.child->processStdoutBuf(input));
    EXPECT_EQ(3, sends);
    EXPECT_EQ(2, t.child->framePanics.load());
    EXPECT_EQ(std::vector<std::string>{"after"}, t.out->get());
    const auto errs = procLog->get();
    ASSERT_EQ(2u, errs.size());
    const std::string line = "ç64-[ç82-KIVç64-]çR- api#1: panic handling child frame "
                             "\"ipc_send\" — frame dropped, reader continues: boom";
    // rfind with position 0 only matches at the start, so this asks whether the entry begins with
    // the line. The second entry must equal the line exactly, with nothing added.
    EXPECT_EQ(0u, errs[0].rfind(line + "\n", 0)); // the first one carries a stack trace
    EXPECT_GT(errs[0].size(), line.size() + 1);
    EXPECT_EQ(line, errs[1]);
}

// ---- session commands ----

struct SessionCase : FramesTest {
    TestChild t;
    std::shared_ptr<FakeConn> conn;
    // Members are initialized in declaration order, and MakeSession writes to conn here. If conn
    // were declared after ws, its own initialization would clear the pointer again.
    SessionPtr ws = MakeSession("s1", "ws", &conn);
    void SetUp() override {
        FramesTest::SetUp();
        t.openStdin();
        Bind(ws, t.child);
    }
    // Passes one complete frame and requires that it is consumed in the same call. The command has
    // been carried out or queued on return, so tests can check its effect directly.
    void send(const std::string& header, std::string_view data = {}) {
        const std::string f = ChildFrame(header, data);
        ASSERT_EQ(f.size(), t.child->processStdoutBuf(f));
    }
};

TEST_F(SessionCase, SaveSessionDataSetPingAndPingStats) {
    send(R"({"_command":"saveSessionData","_session":"s1","_sessionData":{"user":"ann"}})");
    {
        std::lock_guard lk(ws->sessMu);
        ASSERT_TRUE(ws->sessionData);
        EXPECT_EQ("ann", ws->sessionData->at("user").as_string());
    }
    // A value that is not an object must not wipe what was stored before.
    send(R"({"_command":"saveSessionData","_session":"s1","_sessionData":"not an object"})");
    EXPECT_TRUE(ws->sessionData);

    // The session may be named by _sessionId as well as by _session. The interval 2500.9 loses its
    // fraction and becomes 2500.
    send(R"({"_command":"setPing","_sessionId":"s1","interval":2500.9,"timeout":900})");
    const PingPolicy p = ws->pingPolicy();
    EXPECT_EQ(2500, p.interval.count());
    EXPECT_EQ(900, p.timeout.count());
    EXPECT_EQ(3, p.miss); // missing: the default

    send(R"({"_command":"pingStats","_session":"s1"})");                // no _rid: nothing
    send(R"({"_command":"pingStats","_session":"other","_rid":"r0"})"); // not this child's
    // Neither request gets an answer: without a _rid the reply could not be matched to a request,
    // and a session unknown to this child has no figures to give.
    EXPECT_TRUE(t.drainStdin().empty());
    send(R"({"_command":"pingStats","_session":"","_sessionId":"s1","_rid":"r1"})");
    const auto frames = SplitDaemonFrames(t.drainStdin());
    ASSERT_EQ(1u, frames.size());
    const auto& h = frames[0].header;
    EXPECT_EQ("ipc_reply", h.at("_type").as_string());
    EXPECT_EQ("r1", h.at("_rid").as_string());
    const auto& d = h.at("data").as_object();
    EXPECT_EQ(2500, d.at("interval").to_number<int64_t>());
    EXPECT_EQ(900, d.at("timeout").to_number<int64_t>());
    EXPECT_EQ(3, d.at("miss").to_number<int64_t>());
    // No ping has been measured on this session yet, and that is reported as null rather than as
    // 0, which would look like a real round trip.
    EXPECT_TRUE(d.at("last").is_null());
    EXPECT_TRUE(d.contains("avg5m") && d.contains("n60m"));
    EXPECT_TRUE(frames[0].data.empty());

    // setPing only for WebSocket sessions.
    auto tcp = MakeSession("s2", "tcp");
    Bind(tcp, t.child);
    send(R"({"_command":"setPing","_session":"s2","interval":2500})");
    // The command was accepted as a frame but left the TCP session's policy alone, so its interval
    // is still 0.
    EXPECT_EQ(0, tcp->pingPolicy().interval.count());
}

TEST_F(SessionCase, OtherCommandsGoToTheSessionQueueUnchanged) {
    send(R"({"_command":"write","_session":"s1","n":1})", "body");
    send(R"({"_sessionId":"s1"})", "no command");
    // From here on the session counts as closed. The third frame is consumed like the others but
    // not queued, so two commands remain.
    ws->closed.store(1);
    send(R"({"_command":"write","_session":"s1"})", "closed session: dropped");
    ASSERT_EQ(2u, ws->cmdCh.size());
    auto a = ws->cmdCh.try_pop();
    EXPECT_EQ("write", a->header.at("_command").as_string());
    // The child sent the integer 1; like the other header numbers it arrives as a double, so code
    // that reads the queue must not expect an integer type.
    EXPECT_TRUE(a->header.at("n").is_double());
    EXPECT_EQ("body", a->data);
    EXPECT_EQ("no command", ws->cmdCh.try_pop()->data);
}

TEST_F(SessionCase, FullQueueClosesASlowClientAfterTheGrace) {
    FrameTimings ft;
    ft.sessionGrace = 80ms;
    SetFrameTimings(ft);
    auto http = MakeSession("h1", "http");
    std::shared_ptr<FakeConn> httpConn = std::dynamic_pointer_cast<FakeConn>(http->conn);
    Bind(http, t.child);
    // Fills the queue to its capacity, so that the next frame finds no room and has to wait.
    for (size_t i = 0; i < http->cmdCh.capacity(); ++i)
        send(R"({"_command":"write","_session":"h1"})", "x");

    // Room within the grace: the frame waits for it and gets in.
    std::thread reader([&] {
        // The slot becomes free after 30 ms, within the 80 ms grace, while the main thread is
        // waiting inside send.
        std::this_thread::sleep_for(30ms);
        (void)http->cmdCh.try_pop();
    });
    send(R"({"_command":"write","_session":"h1"})", "late");
    reader.join();
    // One command went out and one came in, so the queue is full again, which the next step relies
    // on.
    EXPECT_EQ(http->cmdCh.capacity(), http->cmdCh.size());
    EXPECT_EQ(0, http->closed.load());

    // No room for the whole grace: the client is dropped, the frame too.
    const auto start = std::chrono::steady_clock::now();
    send(R"({"_command":"write","_session":"h1"})", "dropped");
    // The caller itself waits out the grace. As the same thread parses the child's output, a slow
    // client holds up that child's other frames for this long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    EXPECT_EQ(1, http->closed.load());
    EXPECT_EQ(std::vector<std::string>{"close"}, httpConn->got());
    EXPECT_EQ(std::vector<std::string>{"ç64-[ç82-KIVç64-]çR- session ç1-h1çR- send buffer "
                                       "full — closing (slow client)"},
              procLog->get());

    // A session that ends while the queue is full: given up at once, no warning.
    ft.sessionGrace = 5s;
    SetFrameTimings(ft);
    for (size_t i = 0; i < ws->cmdCh.capacity(); ++i)
        send(R"({"_command":"write","_session":"s1"})", "x");
    std::thread ender([&] {
        std::this_thread::sleep_for(30ms);
        ws->closedCh.Close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    send(R"({"_command":"write","_session":"s1"})", "gone");
    ender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The test closed only the channel, so closed still being 0 shows that this path did not treat
    // the session as a slow client. The log likewise still holds just the line for h1.
    EXPECT_EQ(0, ws->closed.load());
    EXPECT_EQ(1u, procLog->get().size());
}

TEST_F(SessionCase, TheLoopQueuesSessionCommandsAndLeavesWhatMayWaitToTheBlockingLane) {
    const std::string write1 = ChildFrame(R"({"_command":"write","_session":"s1"})", "a");
    const std::string save =
        ChildFrame(R"({"_command":"saveSessionData","_session":"s1","_sessionData":{"k":1}})");
    const std::string write2 = ChildFrame(R"({"_command":"write","_session":"s1"})", "b");
    const std::string unknown = ChildFrame(R"({"_command":"write","_session":"nobody"})", "c");
    // The order matters: the frame that may block stands between two plain writes, so the second
    // write must be held back too, or it would overtake the one before it.
    const std::string input = "line\n" + unknown + write1 + save + write2;

    // On the loop: the text, the frame for no session and the first write are done; the parse
    // stops before the frame the loop may not carry out.
    bool deferred = false;
    // Passing the deferred pointer selects the mode that must not block. The return value marks
    // where parsing stopped, and the caller hands over the input from there on.
    const size_t used = consumeStdout(*t.child, input, false, &deferred);
    EXPECT_TRUE(deferred);
    EXPECT_EQ(input.size() - save.size() - write2.size(), used);
    EXPECT_EQ(std::vector<std::string>{"line"}, t.out->get());
    EXPECT_EQ(1u, ws->cmdCh.size());
    // The deferred frame must not have been carried out in part, because the blocking lane will
    // run it from its beginning.
    EXPECT_FALSE(ws->sessionData);

    // The blocking lane takes the rest, in order.
    EXPECT_EQ(input.size() - used, consumeStdout(*t.child, input.substr(used), false));
    EXPECT_TRUE(ws->sessionData);
    ASSERT_EQ(2u, ws->cmdCh.size());
    EXPECT_EQ("a", ws->cmdCh.try_pop()->data);
    EXPECT_EQ("b", ws->cmdCh.try_pop()->data);

    // A full queue is waited on only on the blocking lane: the loop leaves the frame whole.
    for (size_t i = 0; i < ws->cmdCh.capacity(); ++i)
        ASSERT_TRUE(ws->cmdCh.try_push(childCmd{{}, "x"}));
    deferred = false;
    // Consuming 0 bytes keeps the frame complete for the other lane. Nothing was queued and the
    // session was not closed, so trying here has no side effects.
    EXPECT_EQ(0u, consumeStdout(*t.child, write1, false, &deferred));
    EXPECT_TRUE(deferred);
    EXPECT_EQ(ws->cmdCh.capacity(), ws->cmdCh.size());
    EXPECT_EQ(0, ws->closed.load());

    // Nothing to defer: the loop consumes all, as the blocking lane would.
    (void)ws->cmdCh.try_pop();
    deferred = false;
    EXPECT_EQ(write2.size(), consumeStdout(*t.child, write2, false, &deferred));
    EXPECT_FALSE(deferred);
    EXPECT_EQ(ws->cmdCh.capacity(), ws->cmdCh.size());
}

// ---- stdout reader watchdog ----

TEST_F(FramesTest, StdoutWatchdog) {
    FrameTimings ft;
    ft.stdoutWatchdog = 60ms;
    SetFrameTimings(ft);
    struct Kill {
        int pid, sig;
        std::string mode;
    };
    // Owned jointly by the test and the hooks, because the watchdog acts later than the call that
    // starts it.
    auto kills = std::make_shared<std::vector<Kill>>();
    auto cgroup = std::make_shared<std::atomic<int>>(0);
    auto mu = std::make_shared<std::mutex>();
    SetWatchdogKillHooks({[kills, mu](Children&, int pid, int sig, const std::string& mode) {
                              std::lock_guard lk(*mu);
                              kills->push_back({pid, sig, mode});
                          },
                          [cgroup](Children&) { cgroup->fetch_add(1); }});
    const std::string readErr =
        "ç64-[ç82-KIVç64-]çR- ç1-stdout reader exitedçR- (read |0: bad file descriptor) while the "
        "child is still running — nothing drains its stdout any more, so it would hang on a full "
        "pipe while shown as running; sending ç11-SIGKILLçR- so the restart policy takes over";
    const std::string eof = "ç64-[ç82-KIVç64-]çR- ç11-child closed its stdoutçR- while still "
                            "running — no more log lines or connector frames can arrive from it; "
                            "it keeps running";

    // Four endings of the stdout reader: the process is already gone, it ends within the 60 ms, it
    // keeps running after a read error, and it keeps running after closing its stdout. Only the
    // last two may log anything, and only the read error may lead to a kill.
    TestChild reaped, endsInTime, readError, closedOut;
    reaped.worker->Edit()->KillMode = "process";
    readError.worker->Edit()->KillMode = "process";

    auto done = std::make_shared<sync::Event>();
    // Closed before the call, so the watchdog finds the process ended from the start.
    done->Close();
    reaped.child->stdoutReaderExited(done, 10, "x");
    auto soon = std::make_shared<sync::Event>();
    endsInTime.child->stdoutReaderExited(soon, 11, "x");
    readError.child->stdoutReaderExited(std::make_shared<sync::Event>(), 12,
                                        "read |0: bad file descriptor");
    closedOut.child->stdoutReaderExited(std::make_shared<sync::Event>(), 13, "");
    // Set right after the calls, well inside the 60 ms, so this child ends while its watchdog is
    // still waiting.
    soon->Close();

    ASSERT_TRUE(Eventually([&] { return cgroup->load() == 1 && !closedOut.err->get().empty(); }));
    // The expected results are in by now. Waiting another 100 ms, longer than the watchdog time,
    // gives a wrong line or a second kill the chance to show up before the checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::vector<std::string>{readErr}, readError.err->get());
    EXPECT_EQ(std::vector<std::string>{eof}, closedOut.err->get());
    EXPECT_TRUE(reaped.err->get().empty());
    EXPECT_TRUE(endsInTime.err->get().empty());
    std::lock_guard lk(*mu);
    // One signal in total, sent to pid 12 with the worker's KillMode passed along. The child that
    // closed its stdout, pid 13, gets none and is left running.
    ASSERT_EQ(1u, kills->size());
    EXPECT_EQ(12, (*kills)[0].pid);
    EXPECT_EQ(SIGKILL, (*kills)[0].sig);
    EXPECT_EQ("process", (*kills)[0].mode);
    EXPECT_EQ(1, cgroup->load());
}

} // namespace
} // namespace kiv::workers::test
