/*
 * Builds and takes apart the byte frames exchanged over the control connection. Request bytes
 * enter through RequestReader::Feed, Next hands back one payload per call, and SplitRequest breaks
 * it into fields; requestFrame and queryFrame write the matching layout. Replies run the other
 * way: ReadReplies passes chunks to a ReplyReader until its status is no longer More. Both readers
 * keep an unfinished frame between calls, so a frame may be cut at any byte. One Feed can complete
 * several requests, so Next has to be repeated until it stops returning Frame.
 */
#include "control/frames.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "text/text.hpp"

namespace kiv::control {

namespace {

// The result has at least one element, and empty pieces are kept: "a,,b" gives "a", "" and "b".
// The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(from));
            return out;
        }
        out.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

int countOrZero(std::string_view s) {
    // A number outside the range of int also gives 0, so 3000000000 is not truncated to some other
    // size.
    auto v = text::ParseInt(s);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*v);
}

// A length field: one or more decimal digits, no sign.
std::optional<uint64_t> parseLength(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before multiplying, so v * 10 + 9 still fits. This is slightly strict: the
        // largest value accepted is 18446744073709551609.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

} // namespace

std::string requestFrame(int cols, int rows, std::string_view workDir, std::string_view user,
                         std::string_view command, const std::vector<std::string>& args) {
    std::string out;
    out.push_back(kFrameStart);
    out += std::to_string(cols);
    out.push_back(' ');
    out += std::to_string(rows);
    out.push_back(kHeaderSep);
    out += workDir;
    // Written even when `user` is empty, so SplitRequest then reports HasUser with an empty User.
    out.push_back(kHeaderSep);
    out += user;
    out.push_back(kFieldSep);
    out += command;
    for (const auto& a : args) {
        out.push_back(kFieldSep);
        out += a;
    }
    out.push_back(kRequestEnd);
    return out;
}

std::string queryFrame(std::string_view command) {
    // The literal is split because a hex escape takes every hex digit after it: joined, "\x01"
    // would swallow the "80".
    std::string out = "\x01"
                      "80 24\x02/\x06";
    out += command;
    out.push_back(kRequestEnd);
    return out;
}

Result<Request> SplitRequest(std::string_view payload) {
    auto fields = splitAt(payload, kFieldSep);
    // splitAt returns at least one piece, so these size checks are what make the indexing below
    // valid. Surplus size or header pieces are ignored.
    if (fields.size() < 2) return Fail(std::string(kInvalidParameters));
    auto header = splitAt(fields[0], kHeaderSep);
    if (header.size() < 2) return Fail(std::string(kInvalidParameters));
    auto size = splitAt(header[0], ' ');
    if (size.size() < 2) return Fail(std::string(kInvalidParameters));

    Request r;
    r.Cols = countOrZero(size[0]);
    r.Rows = countOrZero(size[1]);
    r.Path = std::string(header[1]);
    if (header.size() > 2) {
        r.HasUser = true;
        r.User = std::string(header[2]);
    }
    r.Command = std::string(fields[1]);
    for (size_t i = 2; i < fields.size(); ++i)
        r.Params.emplace_back(fields[i]);
    return r;
}

RequestReader::RequestReader(std::chrono::steady_clock::time_point acceptedAt)
    : deadline_(acceptedAt + kFirstFrameTimeout) {
    buf_.reserve(kRequestReadChunk);
}

RequestReader::Status RequestReader::Feed(std::string_view bytes) {
    // Taken frames are dropped here, not in Next, so several frames from one read do not each
    // shift the buffer. `scan_` counts from `start_` and stays valid across the move.
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    buf_.append(bytes);
    // The bytes are already appended when the limit is checked, and complete frames not yet taken
    // count towards it.
    return Buffered() > kMaxRequestBuffer ? Status::Oversized : Status::NeedMore;
}

RequestReader::Status RequestReader::Next(std::string& payload) {
    if (Buffered() < 2) return Status::NeedMore;
    if (buf_[start_] != kFrameStart) return Status::InvalidStart;
    // Bytes already searched are not searched again, so a large frame arriving in small
    // reads costs linear time.
    size_t from = start_ + (scan_ > 0 ? scan_ : 1);
    size_t end = buf_.find(kRequestEnd, from);
    if (end == std::string::npos) {
        scan_ = Buffered();
        return Status::NeedMore;
    }
    // Both markers are left out: with `start_` 0 and `end` 5, the payload is the 4 bytes at 1 to
    // 4. A frame of just the two markers gives an empty payload.
    payload.assign(buf_, start_ + 1, end - start_ - 1);
    start_ = end + 1;
    scan_ = 0;
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    deadline_.reset();
    return Status::Frame;
}

ReplyReader::Status ReplyReader::Feed(std::string_view bytes, const PrintFn& print) {
    if (ended_ != Status::More) return ended_;
    buf_.append(bytes);
    while (!buf_.empty()) {
        if (buf_[0] != kFrameStart) return ended_ = Status::Invalid;
        size_t sep = buf_.find(kHeaderSep);
        if (sep == std::string::npos) {
            // Bounds what is held while waiting for a separator: 20 bytes still wait, 21 are
            // refused.
            if (buf_.size() > 20) return ended_ = Status::Invalid;
            return Status::More;
        }
        // A length field of 15 or more characters.
        if (sep >= 16) return ended_ = Status::Invalid;
        auto len = parseLength(std::string_view(buf_).substr(1, sep - 1));
        if (!len) return ended_ = Status::Invalid;
        // The text and its end byte must both be here. For length 5 the separator is at 2, so a
        // complete frame is 9 bytes and 9 - 2 - 1 equals 5 + 1. The limit on `sep` keeps the
        // length to 14 digits, so adding 1 cannot overflow.
        if (buf_.size() - sep - 1 < *len + 1) return Status::More;
        size_t textAt = sep + 1;
        // The view points into `buf_` and is valid only during the call, since the frame may be
        // erased below. The text is printed before the end byte is judged.
        if (print) print(std::string_view(buf_).substr(textAt, *len));
        char end = buf_[textAt + *len];
        switch (static_cast<uint8_t>(end)) {
        case kReplyDone:
            return ended_ = Status::Done;
        case kReplyFailed:
            return ended_ = Status::Failed;
        case kReplyMore:
            // Drops this frame and loops, as the same chunk may already hold the next one.
            buf_.erase(0, textAt + *len + 1);
            break;
        default:
            return ended_ = Status::Invalid;
        }
    }
    return Status::More;
}

int ReadReplies(const ReadChunkFn& read, const ReplyReader::PrintFn& print) {
    ReplyReader reader;
    char buf[kReplyReadChunk];
    for (;;) {
        ReadResult got = read(buf, sizeof buf);
        // Tested before the count, because a failed read also has `n` 0 and would otherwise be
        // reported as a disconnect.
        if (!got.error.empty()) {
            print(std::string(kReaderErrorPrefix) + got.error + "\n");
            return 1;
        }
        // A final frame returns from the loop below, so a stream ending here was cut short, even
        // if earlier texts were printed.
        if (got.n == 0) {
            print(kDaemonDisconnected);
            return 1;
        }
        switch (reader.Feed(std::string_view(buf, got.n), print)) {
        case ReplyReader::Status::More:
            break;
        case ReplyReader::Status::Done:
            return 0;
        case ReplyReader::Status::Failed:
            return 1;
        case ReplyReader::Status::Invalid:
            print(kInvalidData);
            return 1;
        }
    }
}

int ReadReplies(int fd, const ReplyReader::PrintFn& print,
                const std::function<void()>& beforeRead) {
    return ReadReplies(
        [fd, &beforeRead](char* buf, size_t cap) {
            // Runs once per chunk; a read retried after EINTR does not run it again.
            if (beforeRead) beforeRead();
            for (;;) {
                ssize_t n = ::read(fd, buf, cap);
                if (n >= 0) return ReadResult{static_cast<size_t>(n), {}};
                if (errno == EINTR) continue;
                return ReadResult{0, std::strerror(errno)};
            }
        },
        print);
}

std::optional<std::string> ParseQueryAnswer(std::string_view bytes) {
    if (bytes.size() < 3 || bytes[0] != kFrameStart) return std::nullopt;
    size_t sep = bytes.find(kHeaderSep, 1);
    if (sep == std::string_view::npos) return std::nullopt;
    auto len = parseLength(bytes.substr(1, sep - 1));
    // Unlike ReplyReader::Feed, this does not ask for the extra end byte, so a frame cut just
    // before it still answers. A length of 0 gives an empty string, which is distinct from no
    // answer.
    if (!len || bytes.size() - sep - 1 < *len) return std::nullopt;
    return std::string(bytes.substr(sep + 1, *len));
}

} // namespace kiv::control
