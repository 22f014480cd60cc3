/*
 * Checks the byte format in which a control client and the daemon talk. A request is 0x01, a
 * payload divided by 0x02 and 0x06, and a closing 0x04; a reply is 0x01, a decimal length, 0x02,
 * that much text and one status byte. RequestReader finds where requests begin and end in a byte
 * stream, and SplitRequest takes the bare payload apart. On the reply side ReplyReader decodes the
 * stream, ReadReplies turns its outcome into an exit status and messages, and ParseQueryAnswer
 * reads one answer from a complete buffer.
 */
#include "control/frames.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace kiv::control;
using namespace std::string_literals;

namespace {

std::string S(std::string_view v) {
    return std::string(v);
}

} // namespace

TEST(RequestFrame, EncodesEveryField) {
    // The literals are cut after \x01 and before alice because a hex escape swallows the hex
    // digits that follow it, so \x01 and 120 in one literal would be a single oversized escape.
    // The s suffix on the last piece makes the whole joined literal a std::string.
    EXPECT_EQ(requestFrame(120, 40, "/home/a", "alice", "restart", {"web", "-x"}),
              "\x01"
              "120 40\x02/home/a\x02"
              "alice\x06restart\x06web\x06-x\x04"s);
    // Empty fields keep their separators: the second 0x02 is written for an empty user and 0x06
    // for an empty command, while an empty parameter list adds nothing.
    EXPECT_EQ(requestFrame(0, 0, "", "", "", {}), "\x01"
                                                  "0 0\x02\x02\x06\x04"s);
    // A query carries no user part, hence the single 0x02, and uses the fixed size 80 24 and path
    // /.
    EXPECT_EQ(queryFrame("version"), "\x01"
                                     "80 24\x02/\x06version\x04"s);
}

TEST(SplitRequest, RoundTripsWhatTheClientSends) {
    std::string frame = requestFrame(80, 24, "/srv", "bob", "log", {"web", "", "x y"});
    // SplitRequest takes the payload alone, so the view drops the leading 0x01 and the trailing
    // 0x04. It points into frame, which has to stay alive during the call.
    auto r = SplitRequest(std::string_view(frame).substr(1, frame.size() - 2));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Cols, 80);
    EXPECT_EQ(r->Rows, 24);
    EXPECT_EQ(r->Path, "/srv");
    EXPECT_TRUE(r->HasUser);
    EXPECT_EQ(r->User, "bob");
    EXPECT_EQ(r->Command, "log");
    // Parameters are divided at 0x06 only, so the empty one keeps its place and the space in the
    // last one survives.
    EXPECT_EQ(r->Params, (std::vector<std::string>{"web", "", "x y"}));
}

TEST(SplitRequest, TableOfPayloads) {
    struct Case {
        std::string payload;
        bool ok;
        int cols, rows;
        std::string path, command;
        bool hasUser;
    };
    // Numbers are read leniently, structure strictly. Words, a missing number and 99999999999,
    // which does not fit a 32-bit int, become 0, while signs are accepted, so rows can be -3. A
    // payload without the space, 0x02 or 0x06 is rejected. One 0x02 means no user was sent; the
    // second one in the /tmp row sets HasUser.
    const std::vector<Case> cases = {
        {"80 24\x02/\x06version", true, 80, 24, "/", "version", false},
        {"80 24\x02/\x06", true, 80, 24, "/", "", false},
        {"wide tall\x02/tmp\x02u\x06list", true, 0, 0, "/tmp", "list", true},
        {"+5 -3\x02\x06x", true, 5, -3, "", "x", false},
        {"99999999999 1\x02\x06x", true, 0, 1, "", "x", false},
        {" \x02\x06x", true, 0, 0, "", "x", false},
        {"80 24\x02/", false, 0, 0, "", "", false},           // no 0x06
        {"80 24/\x06version", false, 0, 0, "", "", false},    // no 0x02
        {"8024\x02/\x06version", false, 0, 0, "", "", false}, // no space
        {"", false, 0, 0, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        auto r = SplitRequest(c.payload);
        // This must be an ASSERT: the reads through r below are valid only if the outcome is the
        // expected one.
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), "Invalid parameters\n");
            continue;
        }
        EXPECT_EQ(r->Cols, c.cols);
        EXPECT_EQ(r->Rows, c.rows);
        EXPECT_EQ(r->Path, c.path);
        EXPECT_EQ(r->Command, c.command);
        EXPECT_EQ(r->HasUser, c.hasUser);
    }
}

TEST(RequestReader, ReassemblesAFrameSentByteByByte) {
    std::string frame = requestFrame(80, 24, "/", "u", "list", {"a"});
    RequestReader rd;
    std::string payload;
    // Stops one byte short of the end, which holds back the closing 0x04, so no step may yield a
    // frame yet.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_EQ(rd.Feed(frame.substr(i, 1)), RequestReader::Status::NeedMore);
        ASSERT_EQ(rd.Next(payload), RequestReader::Status::NeedMore) << i;
    }
    EXPECT_TRUE(rd.Deadline().has_value());
    rd.Feed(frame.substr(frame.size() - 1));
    ASSERT_EQ(rd.Next(payload), RequestReader::Status::Frame);
    // Next hands out the payload without 0x01 and 0x04, the form that SplitRequest expects.
    EXPECT_EQ(payload, frame.substr(1, frame.size() - 2));
    EXPECT_FALSE(rd.Deadline().has_value()) << "the first frame lifts the deadline";
    EXPECT_EQ(rd.Buffered(), 0u);
}

TEST(RequestReader, TwoFramesInOneReadComeOutInOrder) {
    RequestReader rd;
    // The read ends inside a third frame. Its 0x01, 8 and 0 are the 3 bytes that must still be
    // buffered once two frames are taken.
    rd.Feed(queryFrame("one") + queryFrame("two") +
            "\x01"
            "80");
    std::string p;
    ASSERT_EQ(rd.Next(p), RequestReader::Status::Frame);
    EXPECT_EQ(p, "80 24\x02/\x06one");
    ASSERT_EQ(rd.Next(p), RequestReader::Status::Frame);
    EXPECT_EQ(p, "80 24\x02/\x06two");
    EXPECT_EQ(rd.Next(p), RequestReader::Status::NeedMore);
    EXPECT_EQ(rd.Buffered(), 3u);
}

TEST(RequestReader, OneStrayByteWaitsAndTheSecondClosesTheConnection) {
    RequestReader rd;
    std::string p;
    rd.Feed("x");
    EXPECT_EQ(rd.Next(p), RequestReader::Status::NeedMore);
    rd.Feed("y");
    EXPECT_EQ(rd.Next(p), RequestReader::Status::InvalidStart);
    // After a good frame, garbage is refused at its first byte.
    RequestReader rd2;
    rd2.Feed(queryFrame("a") + "zz");
    EXPECT_EQ(rd2.Next(p), RequestReader::Status::Frame);
    EXPECT_EQ(rd2.Next(p), RequestReader::Status::InvalidStart);
}

TEST(RequestReader, FourMebibytesStayBufferedOneMoreByteDoesNot) {
    RequestReader rd;
    // The filler holds no 0x04, so no frame ever completes and the buffer can only grow.
    std::string chunk(kRequestReadChunk, 'a');
    chunk[0] = '\x01';
    ASSERT_EQ(rd.Feed(chunk), RequestReader::Status::NeedMore);
    // Only the first chunk opens a frame; the later ones continue its payload.
    chunk[0] = 'a';
    std::string p;
    // Counting starts at one chunk because that much is already buffered. The loop lands exactly
    // on the limit only while kMaxRequestBuffer is a multiple of kRequestReadChunk.
    for (size_t total = kRequestReadChunk; total < kMaxRequestBuffer; total += chunk.size()) {
        ASSERT_EQ(rd.Feed(chunk), RequestReader::Status::NeedMore);
        ASSERT_EQ(rd.Next(p), RequestReader::Status::NeedMore);
    }
    EXPECT_EQ(rd.Buffered(), kMaxRequestBuffer);
    EXPECT_EQ(rd.Feed("a"), RequestReader::Status::Oversized);
}

TEST(RequestReader, DeadlineIsThirtySecondsFromAccept) {
    // A made-up accept time, passed in, keeps the result independent of when the test runs.
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    RequestReader rd(t0);
    ASSERT_TRUE(rd.Deadline());
    EXPECT_EQ(*rd.Deadline() - t0, std::chrono::seconds(30));
}

// ---- replies ----

struct ReplyCase {
    std::string name;
    std::string bytes;
    std::string printed;
    ReplyReader::Status status;
};

class ReplyReaderTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReaderTable, WholeAndByteByByteAgree) {
    const auto& c = GetParam();
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "byte by byte" : "in one piece");
        ReplyReader rd;
        std::string out;
        auto print = [&](std::string_view t) { out += t; };
        ReplyReader::Status st = ReplyReader::Status::More;
        if (split) {
            for (char b : c.bytes) {
                st = rd.Feed(std::string_view(&b, 1), print);
                // A status other than More is final, so the remaining bytes are not fed and cannot
                // overwrite it.
                if (st != ReplyReader::Status::More) break;
            }
        } else {
            // Here the reader itself has to stop at the final frame: the text "never" lies behind
            // it in the same buffer and must not be printed.
            st = rd.Feed(c.bytes, print);
        }
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(out, c.printed);
    }
}

using RS = ReplyReader::Status;
// Two limits guard the length field. With its separator present, 14 digits are accepted and 15 are
// not; without one, 20 buffered bytes still wait and the 21st is Invalid. Only digits count, so a
// sign or an empty length fails, while 002 reads as 2. Text is held until it is complete, which is
// why "xy" prints nothing, but it is printed before the end byte is judged: "z" appears although
// 0x07 then makes the frame Invalid.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReplyReaderTable,
    ::testing::Values(
        ReplyCase{"done", S(EncodeReplyFrame("ok\n", kReplyDone)), "ok\n", RS::Done},
        ReplyCase{"failed", S(EncodeReplyFrame("bad\n", kReplyFailed)), "bad\n", RS::Failed},
        ReplyCase{"empty_final",
                  "\x01"
                  "0\x02\x03"s,
                  "", RS::Done},
        ReplyCase{"partials_then_final",
                  EncodeReplyFrame("a", kReplyMore) + EncodeReplyFrame("b", kReplyMore) +
                      EncodeReplyFrame("c", kReplyDone) + EncodeReplyFrame("never", kReplyDone),
                  "abc", RS::Done},
        ReplyCase{"fourteen_digit_length_waits_for_text", "\x01" + std::string(14, '9') + "\x02xy",
                  "", RS::More},
        ReplyCase{"leading_zeros",
                  "\x01"
                  "002\x02hi\x03"s,
                  "hi", RS::Done},
        ReplyCase{"fifteen_digit_length", "\x01" + std::string(15, '1') + "\x02", "", RS::Invalid},
        ReplyCase{"twenty_one_bytes_without_separator", "\x01" + std::string(20, '1'), "",
                  RS::Invalid},
        ReplyCase{"twenty_bytes_without_separator_wait", "\x01" + std::string(19, '1'), "",
                  RS::More},
        ReplyCase{"bad_start",
                  "x1\x02"
                  "a\x03",
                  "", RS::Invalid},
        ReplyCase{"signed_length",
                  "\x01+1\x02"
                  "a\x03",
                  "", RS::Invalid},
        ReplyCase{"empty_length", "\x01\x02\x03", "", RS::Invalid},
        ReplyCase{"bad_end_byte_after_text",
                  EncodeReplyFrame("seen", kReplyMore) + "\x01"
                                                         "1\x02z\x07",
                  "seenz", RS::Invalid},
        ReplyCase{"garbage_after_partial", EncodeReplyFrame("p", kReplyMore) + "?", "p",
                  RS::Invalid}),
    [](const auto& info) { return info.param.name; });

namespace {

// A reply source that hands out prepared chunks, then end of stream or an error.
ReadChunkFn chunks(std::deque<std::string> parts, std::string endError = {}) {
    // The lambda is mutable because each call removes a chunk from its own copy of the queue.
    return [parts = std::move(parts), endError](char* buf, size_t cap) mutable -> ReadResult {
        // Zero bytes with an empty error means end of stream; with a text it means the read
        // failed.
        if (parts.empty()) return {0, endError};
        std::string p = parts.front();
        parts.pop_front();
        EXPECT_LE(p.size(), cap);
        std::copy(p.begin(), p.end(), buf);
        return {p.size(), {}};
    };
}

} // namespace

TEST(ReadReplies, ExitStatusAndMessages) {
    struct Case {
        std::deque<std::string> parts;
        std::string endError;
        int status;
        std::string printed;
    };
    // Only a Done frame gives status 0. A stream that ends after a partial reply counts as a
    // disconnect, and its message directly follows the printed text with no newline between. The
    // last case splits a frame inside its header, so the reader has to keep state between reads.
    const std::vector<Case> cases = {
        {{S(EncodeReplyFrame("hello ", kReplyMore)), S(EncodeReplyFrame("world\n", kReplyDone))},
         "",
         0,
         "hello world\n"},
        {{S(EncodeReplyFrame("no\n", kReplyFailed))}, "", 1, "no\n"},
        {{S(EncodeReplyFrame("part", kReplyMore))}, "", 1, "part! Daemon disconnected\n"},
        {{}, "connection reset by peer", 1, "! Daemon reader error: connection reset by peer\n"},
        {{"\x01"
          "1"s,
          "\x02z\x09"s},
         "",
         1,
         "z! Invalid data format\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        std::string out;
        // Each case is const, so its parts are copied and the source can use up the copy.
        int st = ReadReplies(chunks(c.parts, c.endError), [&](std::string_view t) { out += t; });
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(out, c.printed);
    }
}

TEST(ParseQueryAnswer, OnlyACompleteFirstFrameCounts) {
    EXPECT_EQ(ParseQueryAnswer(S(EncodeReplyFrame("Daemon v2.12.0\n", kReplyDone))),
              "Daemon v2.12.0\n");
    EXPECT_EQ(ParseQueryAnswer("\x01"
                               "3\x02"
                               "abc"),
              "abc")
        << "the end byte is not examined";
    // A zero length gives an answer that is present but empty, which differs from no answer.
    EXPECT_EQ(ParseQueryAnswer("\x01"
                               "0\x02"),
              "");
    // The header promises 5 bytes and only 3 follow, so the text is incomplete.
    EXPECT_FALSE(ParseQueryAnswer("\x01"
                                  "5\x02"
                                  "abc"));
    EXPECT_FALSE(ParseQueryAnswer("\x01"
                                  "x\x02"
                                  "abc"));
    EXPECT_FALSE(ParseQueryAnswer("\x02"
                                  "1\x02"
                                  "a"));
    // Without 0x02 the length may still be growing, so neither this input nor the next one counts.
    EXPECT_FALSE(ParseQueryAnswer("\x01"
                                  "1"));
    EXPECT_FALSE(ParseQueryAnswer("\x01"
                                  "12"));
}
