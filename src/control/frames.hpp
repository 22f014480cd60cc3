// The control protocol between client and daemon: request frames (client to daemon) and
// reply frames (daemon to client), with what each side does when the other sends garbage.
//
// Request frame: 0x01, "<cols> <rows>", 0x02, working directory, [0x02, user], 0x06, command,
// (0x06, argument)..., 0x04. Text fields cannot carry 0x02, 0x04 or 0x06.
// Reply frame: 0x01, decimal length, 0x02, text, end byte (3 done, 4 more, 5 failed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/cli.hpp"
#include "text/result.hpp"

namespace kiv::control {

inline constexpr char kFrameStart = '\x01';
inline constexpr char kHeaderSep = '\x02';
inline constexpr char kRequestEnd = '\x04';
inline constexpr char kFieldSep = '\x06';

// Most unconsumed request bytes a connection may buffer; exactly this many is still fine.
inline constexpr size_t kMaxRequestBuffer = 4 * 1024 * 1024;
// Time from accept until the first complete request frame.
inline constexpr std::chrono::seconds kFirstFrameTimeout{30};
// Size of each daemon-side read, and the first capacity of the request buffer.
inline constexpr size_t kRequestReadChunk = 4096;
// Size of each client-side read of replies.
inline constexpr size_t kReplyReadChunk = 1024;

// The final reply of a payload the dispatcher cannot split.
inline constexpr std::string_view kInvalidParameters = "Invalid parameters\n";

// ---- request frames ----

// A whole request frame with the user field. Arguments are sent as they are.
std::string requestFrame(int cols, int rows, std::string_view workDir, std::string_view user,
                         std::string_view command, const std::vector<std::string>& args);

// The frame of the client's one-shot queries: "80 24", working directory "/", no user field,
// no arguments.
std::string queryFrame(std::string_view command);

// One request payload (the bytes between 0x01 and 0x04) split as the dispatcher needs it.
struct Request {
    int Cols = 0; // a count that is not a number gives 0
    int Rows = 0;
    std::string Path;
    bool HasUser = false; // the header carried the optional user field
    std::string User;     // never trusted by the daemon
    std::string Command;
    std::vector<std::string> Params;
};

// Fails with kInvalidParameters for a payload without 0x06, a header without 0x02, or a size
// without a space.
Result<Request> SplitRequest(std::string_view payload);

// Cuts a connection's byte stream into request payloads and enforces the buffer limit and the
// first-frame deadline. Not thread-safe: one connection task owns it.
class RequestReader {
public:
    enum class Status {
        NeedMore,     // no complete frame buffered
        Frame,        // a payload was taken
        InvalidStart, // a frame does not begin with 0x01: close the connection
        Oversized,    // more than kMaxRequestBuffer bytes unconsumed: close the connection
    };

    explicit RequestReader(
        std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now());

    // Appends bytes read from the connection. Returns Oversized when the unconsumed bytes then
    // exceed the limit, else NeedMore.
    Status Feed(std::string_view bytes);
    // Takes the next complete frame's payload. One byte alone waits for more, even when it is
    // not 0x01. Taking a frame lifts the first-frame deadline.
    Status Next(std::string& payload);

    // Until the first complete frame: the time by which it must have arrived. Afterwards none.
    std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }
    size_t Buffered() const { return buf_.size() - start_; }

private:
    std::string buf_;
    size_t start_ = 0; // first unconsumed byte
    size_t scan_ = 0;  // bytes after start_ already known to hold no 0x04
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// ---- reply frames ----
// Encoding and end-byte choice live with the CLI record; these are the same functions.
using global::EncodeReplyFrame;
using global::kReplyDone;
using global::kReplyFailed;
using global::kReplyMore;
using global::ReplyState;

// The client's reply reader, incremental: feed it what the socket gave, it prints every text
// it completes and says whether the reply has ended.
class ReplyReader {
public:
    enum class Status {
        More,    // the reply goes on: read again
        Done,    // a frame with end byte 3: exit 0
        Failed,  // a frame with end byte 5: exit 1
        Invalid, // malformed data: print kInvalidData, exit 1
    };
    using PrintFn = std::function<void(std::string_view text)>;

    // Frames after the first final one are never looked at.
    Status Feed(std::string_view bytes, const PrintFn& print);

private:
    std::string buf_;
    Status ended_ = Status::More;
};

inline constexpr std::string_view kInvalidData = "! Invalid data format\n";
inline constexpr std::string_view kDaemonDisconnected = "! Daemon disconnected\n";
inline constexpr std::string_view kReaderErrorPrefix = "! Daemon reader error: ";

// One read of the reply reader's source: `n` bytes, or end of stream (n 0 and no error), or a
// failure with its text.
struct ReadResult {
    size_t n = 0;
    std::string error;
};
using ReadChunkFn = std::function<ReadResult(char* buf, size_t cap)>;

// Reads replies in chunks of kReplyReadChunk until the final frame, printing every text (and
// the "! ..." messages) through `print`; returns the exit status: 0 at end byte 3, 1 at end
// byte 5, invalid data, end of stream or a read error.
int ReadReplies(const ReadChunkFn& read, const ReplyReader::PrintFn& print);
// The same on a connected socket (blocking reads, EINTR retried). `beforeRead`, when given,
// runs before every read: a caller that buffers what it prints flushes there, so nothing
// waits in its buffer while the reader waits for the daemon.
int ReadReplies(int fd, const ReplyReader::PrintFn& print,
                const std::function<void()>& beforeRead = {});

// The answer of a one-shot query from the bytes of a single read: the first frame's text when
// at least 3 bytes arrived, the first is 0x01, a decimal length is followed by 0x02 and the
// text is complete. The end byte is not examined. Anything else is no answer.
std::optional<std::string> ParseQueryAnswer(std::string_view bytes);

} // namespace kiv::control
