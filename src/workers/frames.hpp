// Connector frames: how the daemon and a child talk over the child's stdin and stdout.
//
//   0x05 | length (u32, big-endian) | header (one JSON object) | 0x03 | data
//
// To the child the length is header + data (the 0x03 is not counted); from the child it is
// header + 1 + data. This header has the write end of a child's stdin, the hooks through which
// child log lines and dashboard values leave supervision, the timings of the stall rule and
// the hand-over of client sessions between children of one worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "safeio/fd.hpp"
#include "text/result.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// ---- frame format ----

inline constexpr char kFrameStart = 0x05;
inline constexpr char kHeaderEnd = 0x03;
inline constexpr uint32_t kMaxChildFrame = 64u << 20;  // largest length from a child
inline constexpr uint32_t kMaxHeaderSearch = 8u << 20; // the 0x03 must come within this

// The error a writer gets while the child does not drain its stdin.
inline constexpr std::string_view errChildNotReadingStdin = "child not reading stdin";
// The error when the child has no stdin pipe (not started, or already ended).
inline constexpr std::string_view errStdinClosed = "write on closed pipe";

// A whole frame to the child: 0x05, header size + data size, header, 0x03, data. Fails only
// when the frame would not fit the 32-bit length.
Result<std::string> EncodeFrame(std::string_view headerJson, std::string_view data);
// The frame without its data (which follows it unchanged), for writers that send the data
// from where it lies.
Result<std::string> EncodeFrameHead(std::string_view headerJson, size_t dataSize);
// The same from the header object, its JSON written into the frame in place.
Result<std::string> EncodeFrame(const boost::json::object& header, std::string_view data);
Result<std::string> EncodeFrameHead(const boost::json::object& header, size_t dataSize);

// The longest log line of a child's stdout; a longer one goes out in pieces of this size.
inline constexpr size_t kMaxLogLine = 65536;

// The stdout reader's parse of the accumulated bytes: as processStdoutBuf, but while more
// output may come a line still missing its line break waits in the buffer (until it reaches
// kMaxLogLine). `final` (the end of the output) logs what is left, as processStdoutBuf
// always does. Returns how many leading bytes were consumed.
// With `deferred` the caller is the I/O lane: the parse stops before the first frame that asks
// for something that may wait and raises `*deferred`; the caller hands the rest to the
// blocking lane. With `held` too, a frame whose deliveries left writes in it (see HeldWrite)
// is the last one parsed: the caller writes them where waiting is allowed, then goes on.
struct HeldWrite;
size_t consumeStdout(Children& child, std::string_view buffer, bool final, bool* deferred = nullptr,
                     std::vector<HeldWrite>* held = nullptr);

// A frame for a receiver that the I/O lane could not hand over without waiting (its stdin
// tail is full, or another writer holds the pipe). A channel message or stream data must not
// be lost to a slow reader: the sender's stdout reader stops parsing, writes it on the
// blocking lane under the stall rule, and only then reads on, so a slow receiver holds back
// its sender and the daemon buffers no more than the tail.
struct HeldWrite {
    ChildPtr child;
    std::string frame; // encoded
};
// Where the frame now carried out by this thread's stdout reader keeps its held writes; null
// when this thread runs no stdout reader's parse that can hold (the caller may then wait).
std::vector<HeldWrite>* ReaderHeldWrites();

// The last `size` bytes of a frame's data, still in the sender's stdout pipe `fd` and all
// readable now. Whoever takes the frame takes them from the pipe, or drops them, and sets
// `taken` before it touches the receiver's pipe.
struct PipedData {
    int fd = -1;
    size_t size = 0;
    bool taken = false;
};
// For the stdout reader on the I/O lane, before it reads the rest of the frame that `start`
// begins (its whole header is there; `missing` bytes of data are still in the pipe `fd`): a
// stream data frame for one local receiver that can take it now goes from pipe to pipe
// without the rest passing through the daemon's memory. Taken when the frame was carried out
// that way (the `missing` bytes are gone from the pipe); otherwise the pipe is untouched, for
// the ordinary parse: Unready when only its data is not all in the pipe yet, else Not.
enum class PipedForward { Taken, Unready, Not };
PipedForward forwardPipedFrame(Children& child, std::string_view start, int fd, size_t missing);

// ---- the write end of a child's stdin ----

struct StdinWaker; // drains a queued tail as the pipe takes it (stdin_async.cpp)

// Owns the fd. Made non-blocking so that every write can be bounded by a deadline; when that
// cannot be arranged, writes are plain blocking writes. Only used under the child's stdinMu.
struct StdinWriter {
    explicit StdinWriter(Fd fd);
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;

    struct Outcome {
        size_t written = 0;
        bool timedOut = false; // the deadline passed before everything was written
        std::string error;     // a write failure other than the deadline; empty when none
    };

    int fd() const { return fd_.get(); }
    bool takesDeadlines() const { return nonBlocking_; }
    // Writes as much of `bytes` as the pipe takes before `deadline`.
    Outcome writeUntil(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // The same for `a` then `b`, in one call where it can.
    Outcome writeUntil(std::string_view a, std::string_view b,
                       std::chrono::steady_clock::time_point deadline);
    // Writes all of `bytes`, waiting as long as it takes.
    Result<void> writeAll(std::string_view bytes);
    void close() { fd_.reset(); }

    std::shared_ptr<StdinWaker> waker; // made by the first queued tail; under stdinMu

private:
    Fd fd_;
    bool nonBlocking_ = false;
};

// Ends the waker of a pipe being closed: its watch on the pipe ends and its waiters are
// told `error`. The caller holds the child's stdinMu.
void stopStdinWaker(StdinWaker& waker, const std::string& error);

// ---- timings ----

// The durations of the stdin stall rule, the slow-session rule and the stdout watchdog.
// Replaceable so that tests need not wait for the real ones.
struct FrameTimings {
    std::chrono::milliseconds attempt{1000};       // one write attempt
    std::chrono::milliseconds stallLimit{10000};   // no progress for this long: stalled
    std::chrono::milliseconds drainInterval{1000}; // pause between retries of a stalled tail
    std::chrono::milliseconds drainLimit{1000};    // stall limit of one retry
    std::chrono::milliseconds stallLogEvery{10000};
    std::chrono::milliseconds sessionGrace{250}; // room wait on a full session queue
    std::chrono::milliseconds stdoutWatchdog{2000};
};
void SetFrameTimings(const FrameTimings& t);
FrameTimings GetFrameTimings();

// ---- hooks (unset until the dashboard sets them; every call is skipped while unset) ----

// (worker id, child number = Index+1, line): every log line of every child, stdout and stderr.
using LogLineHookFn =
    std::function<void(const std::string& workerID, int child, std::string_view line)>;
// A dashboard value: a number or a text.
using DashValue = std::variant<double, std::string>;
// (worker id, module id, value, colour).
using DashValueHookFn = std::function<void(const std::string& workerID, int moduleID,
                                           const DashValue& value, const std::string& color)>;
extern std::atomic<std::shared_ptr<const LogLineHookFn>>& logLineHook;
extern std::atomic<std::shared_ptr<const DashValueHookFn>>& dashValueHook;
// Null removes the hook.
void SetLogLineHook(LogLineHookFn fn);
void SetDashValueHook(DashValueHookFn fn);

// How the stdout watchdog kills a child whose output nobody drains any more: the process (per
// kill mode) and its leaf cgroup. Installed by the process code; unset members do nothing.
struct WatchdogKillHooks {
    std::function<void(Children& child, int pid, int signal, const std::string& killMode)>
        signalProcess;
    std::function<void(Children& child)> cgroupKill;
};
void SetWatchdogKillHooks(WatchdogKillHooks hooks);

// ---- sessions ----

// Attaches a parked session to `child`: a connect frame with `_sessionType` "moved" (and the
// saved `_sessionData`), then the client messages buffered meanwhile, in order.
void migrateSession(const std::shared_ptr<kivSession>& session, const ChildPtr& child);

} // namespace kiv::workers
