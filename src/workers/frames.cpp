// The wire half of the connector frames: the stdin writer with its stall rule, the stdout
// parser that separates frames from log text, and the watchdog of a stdout reader that ended
// while its process lives.
#include "workers/frames.hpp"
#include "sync/immortal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "text/json.hpp"
#include "text/style.hpp"
#include "workers/front.hpp"

namespace kiv::workers {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTag = style::kKivTag;

std::atomic<std::shared_ptr<const FrameTimings>>& timingSlot() {
    static auto& t = sync::Immortal<std::atomic<std::shared_ptr<const FrameTimings>>>(
        std::make_shared<const FrameTimings>());
    return t;
}

std::atomic<std::shared_ptr<const WatchdogKillHooks>>& killHookSlot() {
    static auto& h = sync::Immortal<std::atomic<std::shared_ptr<const WatchdogKillHooks>>>(
        std::make_shared<const WatchdogKillHooks>());
    return h;
}

// Whole seconds as "10s"; other durations (only test timings have them) as "250ms".
std::string limitText(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

uint32_t readBE32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void putBE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>((v >> 16) & 0xff);
    p[2] = static_cast<char>((v >> 8) & 0xff);
    p[3] = static_cast<char>(v & 0xff);
}

// Room reserved for a header written into a frame: most headers fit.
constexpr size_t kHeadGuess = 192;

// Children's numbers are read as double-precision values, whatever their written form, so
// every consumer of a header sees one number kind.
void numbersToDouble(boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
        v = v.to_number<double>();
        break;
    case boost::json::kind::array:
        for (auto& e : v.get_array())
            numbersToDouble(e);
        break;
    case boost::json::kind::object:
        for (auto& kv : v.get_object())
            numbersToDouble(kv.value());
        break;
    default:
        break;
    }
}

std::optional<boost::json::object> decodeHeader(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    numbersToDouble(v);
    return std::move(v.get_object());
}

} // namespace

void SetFrameTimings(const FrameTimings& t) {
    timingSlot().store(std::make_shared<const FrameTimings>(t));
}

FrameTimings GetFrameTimings() {
    return *timingSlot().load();
}

std::atomic<std::shared_ptr<const LogLineHookFn>>& logLineHook =
    sync::Immortal<std::atomic<std::shared_ptr<const LogLineHookFn>>>();
std::atomic<std::shared_ptr<const DashValueHookFn>>& dashValueHook =
    sync::Immortal<std::atomic<std::shared_ptr<const DashValueHookFn>>>();

void SetLogLineHook(LogLineHookFn fn) {
    logLineHook.store(fn ? std::make_shared<const LogLineHookFn>(std::move(fn)) : nullptr);
}

void SetDashValueHook(DashValueHookFn fn) {
    dashValueHook.store(fn ? std::make_shared<const DashValueHookFn>(std::move(fn)) : nullptr);
}

void SetWatchdogKillHooks(WatchdogKillHooks hooks) {
    killHookSlot().store(std::make_shared<const WatchdogKillHooks>(std::move(hooks)));
}

// ---- encoding ----

namespace {

// Fills in the length of a frame whose start and header `frame` holds, and ends the header.
Result<std::string> finishHead(std::string frame, size_t dataSize) {
    const uint64_t length = uint64_t{frame.size() - 5} + dataSize;
    if (length > UINT32_MAX) return Fail("frame too large for its length field");
    putBE32(frame.data() + 1, static_cast<uint32_t>(length));
    frame += kHeaderEnd;
    return frame;
}

Result<std::string> encodeHead(std::string_view headerJson, size_t dataSize, size_t reserve) {
    std::string frame;
    frame.reserve(6 + headerJson.size() + reserve);
    frame.append(5, kFrameStart);
    frame += headerJson;
    return finishHead(std::move(frame), dataSize);
}

// The header's JSON is written straight into the frame, behind room for the length.
Result<std::string> encodeHead(const boost::json::object& header, size_t dataSize, size_t reserve) {
    std::string frame;
    frame.reserve(kHeadGuess + reserve);
    frame.append(5, kFrameStart);
    text::AppendJson(frame, header);
    return finishHead(std::move(frame), dataSize);
}

} // namespace

Result<std::string> EncodeFrame(std::string_view headerJson, std::string_view data) {
    auto frame = encodeHead(headerJson, data.size(), data.size());
    if (frame) frame->append(data);
    return frame;
}

Result<std::string> EncodeFrameHead(std::string_view headerJson, size_t dataSize) {
    return encodeHead(headerJson, dataSize, 0);
}

Result<std::string> EncodeFrame(const boost::json::object& header, std::string_view data) {
    auto frame = encodeHead(header, data.size(), data.size());
    if (frame) frame->append(data);
    return frame;
}

Result<std::string> EncodeFrameHead(const boost::json::object& header, size_t dataSize) {
    return encodeHead(header, dataSize, 0);
}

// ---- the write end ----

StdinWriter::StdinWriter(Fd fd) : fd_(std::move(fd)) {
    const int flags = fd_ ? ::fcntl(fd_.get(), F_GETFL) : -1;
    nonBlocking_ = flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

StdinWriter::Outcome StdinWriter::writeUntil(std::string_view bytes, Clock::time_point deadline) {
    return writeUntil(bytes, {}, deadline);
}

StdinWriter::Outcome StdinWriter::writeUntil(std::string_view a, std::string_view b,
                                             Clock::time_point deadline) {
    Outcome o;
    const size_t total = a.size() + b.size();
    while (o.written < total) {
        iovec v[2];
        int parts = 0;
        if (o.written < a.size())
            v[parts++] = {const_cast<char*>(a.data()) + o.written, a.size() - o.written};
        const size_t inB = o.written > a.size() ? o.written - a.size() : 0;
        if (inB < b.size()) v[parts++] = {const_cast<char*>(b.data()) + inB, b.size() - inB};
        const ssize_t n = ::writev(fd_.get(), v, parts);
        if (n > 0) {
            o.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto now = Clock::now();
            if (now >= deadline) {
                o.timedOut = true;
                return o;
            }
            const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
            pollfd p{fd_.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
            if (r < 0 && errno != EINTR) {
                o.error = std::string("poll stdin: ") + std::strerror(errno);
                return o;
            }
            continue; // room, an error the next write reports, or a re-check of the deadline
        }
        o.error = std::string("write stdin: ") + (n == 0 ? "no progress" : std::strerror(errno));
        return o;
    }
    return o;
}

Result<void> StdinWriter::writeAll(std::string_view bytes) {
    const Outcome o = writeUntil(bytes, Clock::time_point::max());
    if (!o.error.empty()) return Fail(o.error);
    return Ok();
}

// ---- writing frames ----

Result<void> Children::stdinWrite(const boost::json::object& header, std::string_view data) {
    auto frame = EncodeFrame(header, data);
    if (!frame) return Fail(frame.error());
    return stdinWriteFrame(*frame);
}

Result<void> Children::stdinWriteFrame(std::string_view frame) {
    // A child that counts as not reading is not waited for, not even behind the retry of
    // its tail that holds the pipe.
    std::unique_lock lk(stdinMu, std::defer_lock);
    if (!stdinIsStalled())
        lk.lock();
    else if (!lk.try_lock())
        return Fail(std::string(errChildNotReadingStdin));
    if (!stdinPipe) return Fail(std::string(errStdinClosed));
    return stdinWriteLocked(frame);
}

Result<void> Children::stdinWriteLocked(std::string_view frame) {
    if (!stdinPipe) return Fail(std::string(errStdinClosed));
    StdinWriter& pipe = *stdinPipe;
    if (!pipe.takesDeadlines()) return pipe.writeAll(frame);
    const milliseconds limit = GetFrameTimings().stallLimit;
    const auto now = Clock::now();
    if (stdinTail.empty()) {
        stdinQuietSince = now; // nothing was waiting: this frame's wait begins
    } else if (stdinIsStalled()) {
        // One look at the pipe: a writer that came while the child was not reading gives up
        // at once instead of waiting out a stall of its own.
        const auto o = pipe.writeUntil(stdinTail, now);
        stdinTail.erase(0, o.written);
        if (!o.error.empty()) {
            stdinTail.clear();
            return Fail(o.error);
        }
        if (!stdinTail.empty()) return Fail(std::string(errChildNotReadingStdin));
        stdinQuietSince = now;
        stdinDrained();
    } else {
        // The rest of a stalled frame goes out before anything else, so the stream stays
        // whole. Its wait goes on from where the writers before left it.
        auto [rest, r] = writeWithDeadline(pipe, stdinTail, limit, stdinQuietSince);
        std::string newTail(rest);
        stdinTail.swap(newTail);
        if (!r) return r;
    }
    auto [rest, r] = writeWithDeadline(pipe, frame, limit, stdinQuietSince);
    stdinTail.assign(rest);
    if (r) stdinDrained();
    return r;
}

std::pair<std::string_view, Result<void>> Children::writeWithDeadline(StdinWriter& pipe,
                                                                      std::string_view bytes,
                                                                      milliseconds limit,
                                                                      Clock::time_point& since) {
    const milliseconds attempt = std::min(GetFrameTimings().attempt, limit);
    while (!bytes.empty()) {
        const auto now = Clock::now();
        const auto giveUp = since + limit;
        if (now >= giveUp) {
            noteStdinStall(bytes.size(), limit);
            return {bytes, Fail(std::string(errChildNotReadingStdin))};
        }
        const auto o = pipe.writeUntil(bytes, std::min(now + attempt, giveUp));
        bytes.remove_prefix(o.written);
        if (!o.error.empty()) return {std::string_view{}, Fail(o.error)};
        if (o.written > 0) since = Clock::now();
    }
    return {std::string_view{}, Ok()};
}

void Children::noteStdinStall(size_t pending, milliseconds limit, bool retryTail) {
    const auto now = std::chrono::system_clock::now();
    if (now - stdinStallLogAt >= GetFrameTimings().stallLogEvery) {
        stdinStallLogAt = now;
        ErrorLog(std::string(kTag) + style::Bad("child not reading stdin") + " (no progress for " +
                 limitText(limit) + ", " + std::to_string(pending) +
                 " bytes pending) — new requests are not routed to it until it drains");
    }
    int32_t expected = 0;
    if (stdinStalled.compare_exchange_strong(expected, 1) && retryTail) stdinDrainWatch();
}

void Children::stdinDrained() {
    int32_t expected = 1;
    if (stdinStalled.compare_exchange_strong(expected, 0))
        Log(std::string(kTag) + style::Good("child is reading stdin again"));
}

// One retry of the stalled tail per drain interval, each round a timer of the loop whose
// body runs on the blocking lane (it may wait up to the drain limit for the pipe).
void Children::stdinDrainWatch() {
    const FrameTimings t = GetFrameTimings();
    runtime::Timer::After(
        t.drainInterval,
        [weak = weak_from_this(), limit = t.drainLimit] {
            const ChildPtr self = weak.lock();
            if (!self) return;
            std::lock_guard lk(self->stdinMu);
            if (self->stdinTail.empty() || !self->stdinPipe || !self->stdinPipe->takesDeadlines())
                return;
            // Each retry has a limit of its own; the writers' deadline has passed already.
            auto since = Clock::now();
            auto [rest, r] =
                self->writeWithDeadline(*self->stdinPipe, self->stdinTail, limit, since);
            std::string newTail(rest);
            self->stdinTail.swap(newTail);
            if (r) self->stdinDrained();
            if (r || r.error() != errChildNotReadingStdin) return;
            self->stdinDrainWatch();
        },
        runtime::Lane::Blocking, "stdin drain watch");
}

void Children::closeStdin() {
    std::lock_guard lk(stdinMu);
    std::shared_ptr<StdinWriter> pipe = std::move(stdinPipe);
    stdinPipe = nullptr;
    if (!pipe) return;
    if (pipe->waker) stopStdinWaker(*pipe->waker, std::string(errStdinClosed));
    pipe->close(); // closes the fd even if someone else still holds the writer
}

// ---- reading stdout ----

size_t Children::processStdoutBuf(std::string_view buffer) {
    return consumeStdout(*this, buffer, true);
}

namespace {

// Logs text as the reader does: lines longer than the line limit go out in pieces of it.
void flushCut(Children& c, std::string_view text) {
    size_t from = 0, at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end - at <= kMaxLogLine) {
            at = nl == std::string_view::npos ? text.size() : nl + 1;
            continue;
        }
        c.flushLogLines(text.substr(from, at - from));
        for (; end - at > kMaxLogLine; at += kMaxLogLine)
            c.flushLogLines(text.substr(at, kMaxLogLine));
        from = at;
    }
    c.flushLogLines(text.substr(from));
}

} // namespace

namespace {

thread_local std::vector<HeldWrite>* tlsHeld = nullptr;

// Names the held writes of the frame being dispatched, for the deliveries it makes.
struct HeldSlot {
    explicit HeldSlot(std::vector<HeldWrite>* v) : outer(tlsHeld) { tlsHeld = v; }
    ~HeldSlot() { tlsHeld = outer; }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;
    std::vector<HeldWrite>* outer;
};

} // namespace

std::vector<HeldWrite>* ReaderHeldWrites() {
    return tlsHeld;
}

size_t consumeStdout(Children& c, std::string_view buffer, bool final, bool* deferred,
                     std::vector<HeldWrite>* held) {
    const auto flush = [&](std::string_view text) {
        if (final)
            c.flushLogLines(text);
        else
            flushCut(c, text);
    };
    size_t pos = 0;
    while (pos < buffer.size()) {
        std::string_view buf = buffer.substr(pos);
        const size_t start = buf.find(kFrameStart);
        if (start == std::string_view::npos) {
            if (final) {
                c.flushLogLines(buf);
                return buffer.size();
            }
            // Whole lines go out; a rest without its line break waits for more, up to the
            // line limit.
            const size_t nl = buf.rfind('\n');
            size_t take = nl == std::string_view::npos ? 0 : nl + 1;
            const size_t rest = buf.size() - take;
            take += rest - rest % kMaxLogLine;
            flush(buf.substr(0, take));
            return pos + take;
        }
        if (start > 0) {
            flush(buf.substr(0, start));
            pos += start;
            buf.remove_prefix(start);
        }
        if (buf.size() < 5) break;
        const uint32_t length = readBE32(buf.data() + 1);
        if (length > kMaxChildFrame) {
            ++pos; // not a frame start: what follows is read as output
            continue;
        }
        if (length == 0) {
            pos += 5;
            continue;
        }
        if (buf.size() >= 6 && buf[5] != '{' && buf[5] != kHeaderEnd) {
            ++pos;
            continue;
        }
        const size_t window = std::min(length, kMaxHeaderSearch);
        const size_t searched = std::min(window, buf.size() - 5);
        const size_t end = buf.substr(5, searched).find(kHeaderEnd);
        if (end == std::string_view::npos) {
            if (searched < window) break; // the header end may still come
            ++pos;
            continue;
        }
        if (buf.size() - 5 < length) break; // the frame waits for the rest of its data
        const std::string_view headerText = buf.substr(5, end);
        const std::string_view data = buf.substr(5 + end + 1, length - end - 1);
        if (auto header = decodeHeader(headerText)) {
            bool dispatched;
            {
                const HeldSlot slot(deferred ? held : nullptr);
                dispatched = c.dispatchFrame(*header, data, deferred != nullptr);
            }
            if (!dispatched) {
                *deferred = true;
                return pos;
            }
            if (held && !held->empty()) return pos + 5 + size_t{length};
        }
        pos += 5 + size_t{length};
    }
    return pos;
}

PipedForward forwardPipedFrame(Children& c, std::string_view start, int fd, size_t missing) {
    // The frame must be one that consumeStdout would dispatch, with all of its header here.
    if (start.size() < 6 || start[0] != kFrameStart || start[5] != '{') return PipedForward::Not;
    const uint32_t length = readBE32(start.data() + 1);
    if (length > kMaxChildFrame || start.size() - 5 + missing != length) return PipedForward::Not;
    const size_t end = start.substr(5, std::min(length, kMaxHeaderSearch)).find(kHeaderEnd);
    if (end == std::string_view::npos) return PipedForward::Not;
    auto header = decodeHeader(start.substr(5, end));
    if (!header) return PipedForward::Not;
    const auto* command = header->if_contains("_command");
    if (!command || !command->is_string() || command->get_string() != "stream_data")
        return PipedForward::Not;
    int ready = 0;
    if (::ioctl(fd, FIONREAD, &ready) != 0) return PipedForward::Not;
    if (static_cast<size_t>(ready) < missing) return PipedForward::Unready;
    PipedData rest{fd, missing};
    try {
        if (IPCStreamDataPiped(c.shared_from_this(), *header, start.substr(5 + end + 1), rest))
            return PipedForward::Taken;
        return PipedForward::Not;
    } catch (...) {
        // Untouched, the ordinary parse carries it out (and reports the failure); once the
        // receiver got part of it, it is dropped as a failed dispatch drops a frame.
        return rest.taken ? PipedForward::Taken : PipedForward::Not;
    }
}

void Children::flushLogLines(std::string_view bytes) {
    const auto hook = logLineHook.load();
    const std::string noID;
    const std::string& workerID = Worker ? Worker->ID : noID;
    while (!bytes.empty()) {
        std::string_view line;
        const size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            line = bytes;
            bytes = {};
        } else {
            line = bytes.substr(0, nl);
            bytes.remove_prefix(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (line.empty()) continue;
        Log(line);
        if (hook) (*hook)(workerID, Index + 1, line);
    }
}

// ---- the stdout watchdog ----

void Children::stdoutReaderExited(const sync::EventPtr& done, int pid, std::string reason) {
    if (!done || done->IsClosed()) return;
    auto body = [weak = weak_from_this(), done, pid, reason = std::move(reason)] {
        const ChildPtr self = weak.lock();
        if (!self || done->IsClosed()) return;
        if (reason.empty()) {
            self->ErrorLog(std::string(kTag) + style::Value("child closed its stdout") +
                           " while still running — no more log lines or connector frames can "
                           "arrive from it; it keeps running");
            return;
        }
        self->ErrorLog(std::string(kTag) + style::Bad("stdout reader exited") + " (" + reason +
                       ") while the child is still running — nothing drains its stdout any more, "
                       "so it would hang on a full pipe while shown as running; sending " +
                       style::Value("SIGKILL") + " so the restart policy takes over");
        std::string killMode;
        if (self->Worker) killMode = self->Worker->Settings()->KillMode;
        const auto hooks = killHookSlot().load();
        if (hooks->signalProcess) hooks->signalProcess(*self, pid, SIGKILL, killMode);
        if (hooks->cgroupKill) hooks->cgroupKill(*self);
    };
    runtime::Timer::After(
        GetFrameTimings().stdoutWatchdog,
        [body = std::move(body)] { global::Recovered("stdout reader watchdog", body); },
        runtime::Lane::Blocking, "stdout reader watchdog");
}

} // namespace kiv::workers
