/*
 * Parses a client's request head from a buffered connection and writes plain responses back under
 * deadlines. `readHTTPRequest` loops between the parser and `BufferedReader::fill`, consuming
 * exactly what the parser took, so bytes after the head stay in the reader for the body or the
 * frames. Reads and writes both end in `DeadlineStream::bounded`, which first tries to finish at
 * once and otherwise waits with a timer armed. Each direction keeps its own deadline and pending
 * operation, while the count of operations finished at once is shared by both. Timings live in one
 * process-wide slot.
 */
#include "front/http_head.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "sync/immortal.hpp"
#include "text/text.hpp"

namespace kiv::front {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Holds an immutable snapshot that is replaced whole, so a reader on another thread sees either
// the old timings or the new ones, not a mixture.
std::atomic<std::shared_ptr<const HTTPTimings>>& timingSlot() {
    static auto& t = sync::Immortal<std::atomic<std::shared_ptr<const HTTPTimings>>>(
        std::make_shared<const HTTPTimings>());
    return t;
}

} // namespace

void SetHTTPTimings(const HTTPTimings& t) {
    timingSlot().store(std::make_shared<const HTTPTimings>(t));
}

HTTPTimings GetHTTPTimings() {
    // The loaded pointer lives until the copy is made, so a concurrent `SetHTTPTimings` cannot
    // free the snapshot being read.
    return *timingSlot().load();
}

// ---- parser ----

bool equalFold(std::string_view a, std::string_view b) {
    // Folds only A to Z; bytes outside ASCII must match exactly, and the locale plays no part.
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return low(x) == low(y); });
}

namespace {

// The one length a Content-Length value declares, without leading zeros: each element of
// the comma-separated list must be decimal digits, and all must be the same number. None
// otherwise.
std::optional<std::string> declaredLength(std::string_view value) {
    // Numbers are compared as text, so a length of any size is handled without overflow. "007, 7"
    // gives "7"; "5, 6" gives none.
    std::optional<std::string> out;
    for (;;) {
        const std::size_t comma = value.find(',');
        std::string_view n = value.substr(0, comma);
        while (!n.empty() && (n.front() == ' ' || n.front() == '\t'))
            n.remove_prefix(1);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.remove_suffix(1);
        // An empty element fails as well, so "", "5," and "5,,5" declare no length.
        if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // Keeps one digit when all are zeros: for "000" the search finds nothing, the minimum is
        // 2, and "0" remains. The check above guarantees that `n` is not empty, so `size() - 1`
        // cannot wrap.
        n.remove_prefix(std::min(n.find_first_not_of('0'), n.size() - 1));
        if (out && *out != n) return std::nullopt;
        out = std::string(n);
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

std::size_t HTTPHeadParser::feed(std::string_view in) {
    // Taking nothing after the end leaves body bytes with the caller, which consumes only the
    // count returned.
    if (status_ != Status::NeedMore) return 0;
    return scan(in);
}

// A line ends at LF or at CR LF; a CR followed by any other byte makes the head malformed.
// Ordinary bytes are taken in runs up to the next CR or LF.
std::size_t HTTPHeadParser::scan(std::string_view in) {
    // The partial line and the pending carriage return survive between calls, so a head cut
    // between CR and LF parses like one that arrived whole.
    std::size_t i = 0;
    while (i < in.size() && status_ == Status::NeedMore) {
        if (pendingCR_) {
            pendingCR_ = false;
            const char c = in[i++];
            if (c == '\n') {
                endLine();
                continue;
            }
            refuse("bare carriage return in the head");
            break;
        }
        const std::size_t stop = std::min(in.find_first_of("\r\n", i), in.size());
        // `line_` never grows past the limit while more input is wanted, so this subtraction
        // cannot wrap. With 16380 bytes held the room is 4: four more bytes still fit, a fifth
        // fails the head.
        const std::size_t room = kMaxHeaderLine - line_.size();
        if (stop - i > room) {
            // The byte after the room is the one that makes the line too long.
            line_.append(in.substr(i, room + 1));
            i += room + 1;
            fail("header line exceeds " + std::to_string(kMaxHeaderLine) + " bytes");
            break;
        }
        line_.append(in.substr(i, stop - i));
        i = stop;
        if (i == in.size()) break;
        if (in[i++] == '\n')
            endLine();
        else
            pendingCR_ = true;
    }
    return i;
}

// Handles one complete line without its end: the request line first, then headers until an empty
// line. Any path may change the status, which `scan` checks before taking more bytes.
void HTTPHeadParser::endLine() {
    std::string line = std::move(line_);
    line_.clear();
    if (requestLine_) {
        // Split at single blanks into at most three pieces.
        const std::size_t a = line.find(' ');
        // Without the test for a missing first blank, `a + 1` would wrap to 0 and search from the
        // start again.
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) {
            fail("invalid request line: " + text::Quote(line));
            return;
        }
        // For "GET /a HTTP/1.1", `a` is 3 and `b` is 6, which gives "GET", "/a" and "HTTP/1.1".
        // Further blanks stay in the protocol.
        head_.method = line.substr(0, a);
        head_.target = line.substr(a + 1, b - a - 1);
        head_.protocol = line.substr(b + 1);
        requestLine_ = false;
        return;
    }
    if (line.empty()) {
        status_ = Status::Done;
        return;
    }
    // Counted before the line is judged, so lines skipped for want of a colon use up the limit
    // too. The request line is not included.
    headerBytes_ += line.size();
    if (headerBytes_ > kMaxHeaderBytes) {
        fail("request headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
        return;
    }
    // A line that starts with white space continues the one before it in the old folded
    // form, which readers join or split as they please.
    if (line.front() == ' ' || line.front() == '\t') {
        // Tested before the search for a colon; otherwise a folded line without one would be
        // skipped silently.
        refuse("folded header line");
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return; // not a header line: skipped
    const std::string_view view(line);
    const std::string_view name = view.substr(0, colon);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        refuse("white space before the colon of header " + text::Quote(text::TrimSpace(name)));
        return;
    }
    std::string value(text::TrimSpace(view.substr(colon + 1)));
    // Compared without regard to case because the map keeps differently spelled names apart:
    // "Content-Length: 5" and "content-length: 6" would otherwise both be stored without a
    // conflict.
    if (equalFold(name, "content-length")) {
        const auto n = declaredLength(value);
        if (!n) {
            refuse("invalid Content-Length " + text::Quote(value));
            return;
        }
        // Empty can stand for "none seen yet" because `declaredLength` returns at least one digit.
        if (!contentLength_.empty() && contentLength_ != *n) {
            refuse("conflicting Content-Length values");
            return;
        }
        contentLength_ = *n;
        // A list of one value goes on as that value, so that every later reader of the
        // header finds the same number.
        value = value.substr(0, value.find_first_of(", \t"));
    }
    head_.headers.insert_or_assign(std::string(name), std::move(value));
}

// Clears the half-built head and the partial line, so a failed parser holds only its message.
void HTTPHeadParser::fail(std::string message) {
    status_ = Status::Failed;
    error_ = std::move(message);
    line_.clear();
    head_ = {};
}

// Marks the failure as one that `readHTTPRequest` answers with 400. Limits and an invalid request
// line go through `fail` alone and get no answer there.
void HTTPHeadParser::refuse(std::string message) {
    fail(std::move(message));
    malformed_ = true;
}

// ---- deadlines ----

namespace {

// The operation in progress on one side of a stream. Its timer handler may run after the
// operation ended or the stream died, so it holds this record, never the stream.
struct Pending {
    // Both the timer and the caller's cancellation emit through this signal, so the operation
    // needs only one slot.
    asio::cancellation_signal signal;
    std::uint64_t generation = 0; // moved on every re-arm: older timer handlers do nothing
    // Tells a passed deadline from the caller's cancellation, since both end the operation with
    // `operation_aborted`.
    bool expired = false;
};

} // namespace

// One direction of the stream. The deadline outlasts single operations; `pending` is set only
// while one is waiting. The timer is made on first need, because `executor()` is virtual and
// cannot be called while the base class is being constructed.
struct DeadlineStream::Side {
    Clock::time_point deadline = kNoDeadline;
    std::optional<asio::steady_timer> timer;
    std::shared_ptr<Pending> pending;
};

DeadlineStream::DeadlineStream()
    : read_(std::make_unique<Side>()), write_(std::make_unique<Side>()) {}

// Defined here, where `Side` is complete, as the `unique_ptr` members need to destroy it.
DeadlineStream::~DeadlineStream() = default;

void DeadlineStream::setReadDeadline(Clock::time_point at) {
    read_->deadline = at;
    rearm(*read_);
}

void DeadlineStream::setWriteDeadline(Clock::time_point at) {
    write_->deadline = at;
    rearm(*write_);
}

DeadlineStream::Clock::time_point DeadlineStream::readDeadline() const {
    return read_->deadline;
}

DeadlineStream::Clock::time_point DeadlineStream::writeDeadline() const {
    return write_->deadline;
}

void DeadlineStream::rearm(Side& side) {
    // With nothing waiting, the stored deadline is enough: `bounded` checks it and arms the timer
    // when the next operation starts.
    if (!side.pending) return;
    auto p = side.pending;
    // Cancelling a timer cannot recall a handler that is already queued. If generation 1 expired
    // just before the deadline moved, its handler finds 2 here and does nothing.
    const std::uint64_t generation = ++p->generation;
    if (side.deadline == kNoDeadline) {
        if (side.timer) side.timer->cancel();
        return;
    }
    if (!side.timer) side.timer.emplace(executor());
    // Setting a new expiry also cancels the wait armed before it.
    side.timer->expires_at(side.deadline);
    side.timer->async_wait([p, generation](const error_code& ec) {
        if (ec || p->generation != generation) return;
        p->expired = true;
        p->signal.emit(asio::cancellation_type::terminal);
    });
}

// Default for streams that cannot read at once: `would_block` sends `bounded` the waiting way.
IoResult DeadlineStream::readNow(std::span<char>) {
    return {asio::error::would_block, 0};
}

IoResult DeadlineStream::writeNow(std::string_view) {
    return {asio::error::would_block, 0};
}

asio::awaitable<IoResult> DeadlineStream::bounded(Dir dir, std::span<char> in,
                                                  std::string_view out) {
    // After this many operations in a row that needed no wait, one goes the waiting way, so
    // that a client that keeps the socket busy lets the strand's other work run.
    constexpr int kDoneAtOnceInARow = 16;
    Side& side = dir == Dir::Read ? *read_ : *write_;
    auto state = co_await asio::this_coro::cancellation_state;
    // Checked up front because an operation that finishes at once never looks at the cancellation
    // slot.
    if (state.cancelled() != asio::cancellation_type::none)
        co_return IoResult{asio::error::operation_aborted, 0};
    // A passed deadline wins even when data is ready to be read.
    if (side.deadline != kNoDeadline && Clock::now() >= side.deadline)
        co_return IoResult{asio::error::timed_out, 0};

    std::size_t wroteNow = 0;
    if (doneAtOnce_ < kDoneAtOnceInARow) {
        const IoResult now = dir == Dir::Read ? readNow(in) : writeNow(out);
        const bool blocked = now.ec == asio::error::would_block || now.ec == asio::error::try_again;
        // A read is finished by any result but "would block", the end of the stream included. A
        // write is finished only by an error or once everything was taken; a partial write goes on
        // below with the rest.
        if (!blocked && (dir == Dir::Read || now.ec || now.n == out.size())) {
            ++doneAtOnce_;
            co_return now;
        }
        if (dir == Dir::Write) {
            // If 60 of 100 bytes went out at once, `writeAll` gets the other 40 and the count is
            // added back at the end, so the caller sees 100.
            wroteNow = now.n;
            out.remove_prefix(wroteNow);
        }
    }
    doneAtOnce_ = 0;

    // A fresh record for each operation keeps late handlers of an earlier one from touching this
    // one. It must be in `side.pending` before `rearm`, which does nothing otherwise.
    auto p = std::make_shared<Pending>();
    side.pending = p;
    rearm(side);
    // The caller's cancellation reaches the stream's operation through the same signal.
    auto callerSlot = state.slot();
    if (callerSlot.is_connected())
        callerSlot.assign([p](asio::cancellation_type t) { p->signal.emit(t); });

    IoResult r = dir == Dir::Read ? co_await readSome(in, p->signal.slot())
                                  : co_await writeAll(out, p->signal.slot());

    // From here on a cancellation or a timer must not reach the finished operation: the slot is
    // cleared, the record detached, and the generation moved on for a handler already queued.
    if (callerSlot.is_connected()) callerSlot.clear();
    side.pending.reset();
    ++p->generation;
    if (side.timer) side.timer->cancel();
    // Only an aborted operation becomes a time-out. One that completed just as the timer fired
    // keeps its own result and its bytes.
    if (p->expired && r.ec == asio::error::operation_aborted) r.ec = asio::error::timed_out;
    r.n += wroteNow;
    co_return r;
}

asio::awaitable<IoResult> DeadlineStream::read(std::span<char> into) {
    co_return co_await bounded(Dir::Read, into, {});
}

asio::awaitable<IoResult> DeadlineStream::write(std::string_view bytes) {
    co_return co_await bounded(Dir::Write, {}, bytes);
}

// ---- buffered reader ----

BufferedReader::BufferedReader(DeadlineStream& stream, std::size_t size)
    : stream_(&stream), buf_(std::max<std::size_t>(size, 1)) {}

// The view points into the buffer, so `fill`, `release` or a buffered `read` may invalidate it.
std::string_view BufferedReader::buffered() const {
    return {buf_.data() + begin_, end_ - begin_};
}

void BufferedReader::consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    // Resetting to the front once empty gives the next `fill` the whole buffer without moving
    // anything.
    if (begin_ == end_) begin_ = end_ = 0;
}

void BufferedReader::release() {
    // Swapping with an empty vector frees the memory, which `clear` would keep. With a size of 0,
    // `read` then goes directly to the stream and `fill` reports `no_buffer_space`.
    std::vector<char>().swap(buf_);
    begin_ = end_ = 0;
}

asio::awaitable<IoResult> BufferedReader::fill() {
    // Moves held bytes only when no room is left behind them. With 8192 bytes of buffer and the
    // last 192 unconsumed, the move frees 8000.
    if (begin_ > 0 && end_ == buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) co_return IoResult{asio::error::no_buffer_space, 0};
    IoResult r = co_await stream_->read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    // Counted before the error is looked at, so bytes that came with one are kept.
    end_ += r.n;
    co_return r;
}

asio::awaitable<IoResult> BufferedReader::read(std::span<char> into) {
    if (into.empty()) co_return IoResult{};
    if (begin_ == end_) {
        // A large read gains nothing from the buffer.
        if (into.size() >= buf_.size()) co_return co_await stream_->read(into);
        IoResult r = co_await fill();
        // When bytes arrive together with an error, they are delivered and the error is not passed
        // on with them.
        if (r.n == 0) co_return r;
    }
    const std::size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buf_.data() + begin_, n);
    consume(n);
    co_return IoResult{{}, n};
}

asio::awaitable<Result<HTTPRequestHead>> readHTTPRequest(BufferedReader& reader) {
    HTTPHeadParser parser;
    for (;;) {
        // Parses before reading, so bytes already held are used first. If more is needed, the
        // parser has taken everything, which leaves `fill` an empty buffer to read into.
        reader.consume(parser.feed(reader.buffered()));
        switch (parser.status()) {
        case HTTPHeadParser::Status::Done:
            co_return parser.take();
        case HTTPHeadParser::Status::Failed:
            if (parser.malformed()) co_await writeHTTPError(reader.stream(), 400, "Bad Request");
            co_return Result<HTTPRequestHead>(Fail(parser.error()));
        case HTTPHeadParser::Status::NeedMore:
            break;
        }
        const IoResult r = co_await reader.fill();
        // Bytes that came with an error are still parsed; the error counts once they are.
        if (r.ec && r.n == 0) co_return Result<HTTPRequestHead>(Fail(r.ec.message()));
    }
}

// ---- responses ----

namespace {

struct Reason {
    int status;
    std::string_view text;
};

constexpr Reason kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

} // namespace

// The view refers to a string literal and stays valid for the whole run.
std::string_view httpStatusText(int status) {
    for (const auto& r : kReasons)
        if (r.status == status) return r.text;
    return "Unknown";
}

// The length is the byte count of `text`, which is copied in unchanged after the empty line.
std::string httpErrorResponse(int status, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += httpStatusText(status);
    out += "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
    out += "Content-Type: text/plain\r\nConnection: close\r\n\r\n";
    out += text;
    return out;
}

asio::awaitable<Result<void>> writeIdle(DeadlineStream& conn, std::string_view bytes,
                                        std::chrono::milliseconds idle) {
    if (idle < std::chrono::milliseconds(1)) idle = GetHTTPTimings().defaultIdle;
    // 150000 bytes go out as 65536, 65536 and 18928, each with a full `idle` of its own, so the
    // whole may take up to three times `idle`. Empty input writes nothing and succeeds.
    for (std::size_t at = 0; at < bytes.size(); at += kWriteChunk) {
        conn.setWriteDeadline(DeadlineStream::Clock::now() + idle);
        const IoResult r = co_await conn.write(bytes.substr(at, kWriteChunk));
        // Leaves early with the write deadline still set; only a complete write clears it.
        if (r.ec) co_return Result<void>(Fail(r.ec.message()));
    }
    conn.setWriteDeadline(DeadlineStream::kNoDeadline);
    co_return Ok();
}

asio::awaitable<void> writeHTTPError(DeadlineStream& conn, int status, std::string_view text) {
    // Kept in the coroutine's frame because `writeIdle` works on a view of these bytes across its
    // suspensions.
    const std::string bytes = httpErrorResponse(status, text);
    (void)co_await writeIdle(conn, bytes, GetHTTPTimings().errorWrite);
}

} // namespace kiv::front
