// The listeners' HTTP/1.1 request-head codec: an incremental parser over bytes, the reader that
// feeds it from a client connection, and the error and chunked response writers. Heads are
// taken by the listeners' own rules (line ends, limits, the header map), which a library parser
// would apply more strictly or more loosely.
//
// A connection is seen through `DeadlineStream`: any Asio byte stream (TCP, unix, TLS over
// either) with a read deadline and a write deadline that its owner sets and clears. A deadline
// ends the operation in progress with `timed_out` and leaves the stream usable, so a reader may
// treat a time-out as a tick (ping) and read on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "text/result.hpp"

namespace kiv::front {

// ---- limits and timings ----

inline constexpr std::size_t kMaxHeaderLine = 16384;   // one line, its end not counted
inline constexpr std::size_t kMaxHeaderBytes = 131072; // all header lines of one head
inline constexpr std::size_t kHeadReaderSize = 8192;   // the buffered reader of a head
inline constexpr std::size_t kWriteChunk = 65536;      // one deadline per chunk written

// Replaceable so that tests need not wait for the real ones.
struct HTTPTimings {
    std::chrono::milliseconds errorWrite{30000};   // each chunk of an error response
    std::chrono::milliseconds defaultIdle{120000}; // writeIdle with an idle time below 1 ms
};
void SetHTTPTimings(const HTTPTimings& t);
HTTPTimings GetHTTPTimings();

// ---- the head ----

// Names exactly as received (letter case kept); of two lines with the same name the later wins.
using HTTPHeaders = std::unordered_map<std::string, std::string>;

struct HTTPRequestHead {
    std::string method;   // as received, unchecked
    std::string target;   // as received
    std::string protocol; // the rest of the request line, not interpreted
    HTTPHeaders headers;  // values trimmed of surrounding white space
};

// Equal but for ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// The request head parsed incrementally from bytes as they arrive, in any cutting. It stops
// right after the empty line that ends the head: what follows is the caller's (a body, or
// WebSocket frames the client sent at once).
//
// A head that two readers could frame differently is refused rather than read one way: a
// folded line, white space before a colon, a carriage return not followed by a line feed, a
// Content-Length that is not one decimal number, or two that differ (a list or repetition of
// one value counts as that value). A proxy in front may read such a head otherwise, and the
// bytes it takes for a body or a next request would be read here as something else.
class HTTPHeadParser {
public:
    enum class Status { NeedMore, Done, Failed };

    // Takes bytes of `in` up to the end of the head, or up to the byte that made the head
    // fail; returns how many it took. Once done or failed it takes nothing more.
    std::size_t feed(std::string_view in);

    Status status() const { return status_; }
    // "invalid request line: %q", "header line exceeds 16384 bytes",
    // "request headers exceed 131072 bytes" or why a head was refused as malformed; empty
    // unless failed.
    const std::string& error() const { return error_; }
    // Failed on a head refused as malformed (answered 400), not on a limit.
    bool malformed() const { return malformed_; }
    // The head; complete once done.
    const HTTPRequestHead& head() const { return head_; }
    HTTPRequestHead take() { return std::move(head_); }

private:
    std::size_t scan(std::string_view in);
    void endLine();
    void fail(std::string message);
    void refuse(std::string message);

    Status status_ = Status::NeedMore;
    bool malformed_ = false;
    std::string contentLength_; // the declared length so far, without leading zeros
    bool requestLine_ = true;
    bool pendingCR_ = false; // a carriage return whose next byte is not here yet
    std::string line_;
    std::size_t headerBytes_ = 0;
    HTTPRequestHead head_;
    std::string error_;
};

// ---- connections ----

struct IoResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

// A client connection with deadlines. At most one read and one write may be in progress at a
// time, and deadlines are set on the executor the stream's operations run on (its strand).
class DeadlineStream {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    DeadlineStream();
    virtual ~DeadlineStream();
    DeadlineStream(const DeadlineStream&) = delete;
    DeadlineStream& operator=(const DeadlineStream&) = delete;

    // Moving a deadline also moves it for the operation in progress; a deadline already past
    // fails the next operation at once. kNoDeadline clears it.
    void setReadDeadline(Clock::time_point at);
    void setWriteDeadline(Clock::time_point at);
    Clock::time_point readDeadline() const;
    Clock::time_point writeDeadline() const;

    // One read: at least one byte, or an error (`timed_out` when the read deadline passed,
    // `eof` at the end of the stream). Bytes that arrived are never lost to a deadline.
    // The caller's cancellation slot (terminal) ends it too, with `operation_aborted`.
    boost::asio::awaitable<IoResult> read(std::span<char> into);
    // Writes all of `bytes` (kept alive by the caller until it completes) or fails;
    // `timed_out` when the write deadline passed first.
    boost::asio::awaitable<IoResult> write(std::string_view bytes);

    virtual boost::asio::any_io_executor executor() = 0;

protected:
    // The stream's own operations; `slot` must be bound to them.
    virtual boost::asio::awaitable<IoResult> readSome(std::span<char> into,
                                                      boost::asio::cancellation_slot slot) = 0;
    virtual boost::asio::awaitable<IoResult> writeAll(std::string_view bytes,
                                                      boost::asio::cancellation_slot slot) = 0;
    // What the stream reads or writes at once without waiting (a write may take only a
    // part); `would_block` when it can do nothing now or does not read or write that way.
    // Most reads and writes of a short exchange end here: no timer is armed and nothing goes
    // through the loop's queue.
    virtual IoResult readNow(std::span<char> into);
    virtual IoResult writeNow(std::string_view bytes);

private:
    struct Side;
    enum class Dir { Read, Write };
    boost::asio::awaitable<IoResult> bounded(Dir dir, std::span<char> in, std::string_view out);
    void rearm(Side& side);

    std::unique_ptr<Side> read_, write_;
    int doneAtOnce_ = 0; // operations in a row that ended without a wait
};

// Any Asio stream (`async_read_some`, `async_write_some`, `get_executor`) as a DeadlineStream.
// S may be a reference (`AsioDeadlineStream<tcp::socket&>`) to leave the stream where it is.
template <class S> class AsioDeadlineStream final : public DeadlineStream {
public:
    template <class... A> explicit AsioDeadlineStream(A&&... a) : s_(std::forward<A>(a)...) {}

    S& get() { return s_; }
    boost::asio::any_io_executor executor() override { return s_.get_executor(); }

protected:
    boost::asio::awaitable<IoResult> readSome(std::span<char> into,
                                              boost::asio::cancellation_slot slot) override {
        namespace asio = boost::asio;
        auto [ec, n] = co_await s_.async_read_some(
            asio::buffer(into.data(), into.size()),
            asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
        co_return IoResult{ec, n};
    }
    boost::asio::awaitable<IoResult> writeAll(std::string_view bytes,
                                              boost::asio::cancellation_slot slot) override {
        namespace asio = boost::asio;
        auto [ec, n] = co_await asio::async_write(
            s_, asio::buffer(bytes.data(), bytes.size()),
            asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
        co_return IoResult{ec, n};
    }
    // Streams that can (a plain connection) read and write without waiting.
    IoResult readNow(std::span<char> into) override {
        if constexpr (requires(boost::system::error_code & ec) {
                          s_.readNow(into.data(), into.size(), ec);
                      }) {
            IoResult r;
            r.n = s_.readNow(into.data(), into.size(), r.ec);
            if (r.ec == boost::asio::error::operation_not_supported)
                r.ec = boost::asio::error::would_block;
            return r;
        } else {
            return DeadlineStream::readNow(into);
        }
    }
    IoResult writeNow(std::string_view bytes) override {
        if constexpr (requires(boost::system::error_code & ec) { s_.writeNow(bytes, ec); }) {
            IoResult r;
            r.n = s_.writeNow(bytes, r.ec);
            if (r.ec == boost::asio::error::operation_not_supported)
                r.ec = boost::asio::error::would_block;
            return r;
        } else {
            return DeadlineStream::writeNow(bytes);
        }
    }

private:
    S s_;
};

// A read buffer over a connection. What it holds beyond what was consumed stays for the next
// reader: after the head, the start of the body or of the WebSocket frames.
class BufferedReader {
public:
    explicit BufferedReader(DeadlineStream& stream, std::size_t size = kHeadReaderSize);

    DeadlineStream& stream() const { return *stream_; }
    // Bytes read from the stream and not yet consumed.
    std::string_view buffered() const;
    void consume(std::size_t n);
    // Gives the buffer back once everything held was consumed and the stream is read without
    // the reader from then on (a long-lived WebSocket session); later reads go straight to
    // the stream.
    void release();
    // One read of the stream into the free room (moving held bytes to the front first).
    // Fails with `no_buffer_space` when the buffer is full of unconsumed bytes.
    boost::asio::awaitable<IoResult> fill();
    // Up to `into.size()` bytes: held bytes first, else one read of the stream.
    boost::asio::awaitable<IoResult> read(std::span<char> into);

private:
    DeadlineStream* stream_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// Reads one request head. Fails with the parser's errors or the reader's own (end of stream,
// the read deadline, which the caller sets and clears); a head refused as malformed has been
// answered 400 "Bad Request" when it fails. On success the reader holds whatever the client
// sent after the head.
boost::asio::awaitable<Result<HTTPRequestHead>> readHTTPRequest(BufferedReader& reader);

// ---- responses ----

// The reason phrase of a status line; "Unknown" for the statuses without one.
std::string_view httpStatusText(int status);

// A complete plain-text error response with "Connection: close".
std::string httpErrorResponse(int status, std::string_view text);

// Writes `bytes` in chunks of at most 64 KiB, each with the write deadline `idle` ahead of its
// start (120000 ms when `idle` is below 1 ms); the deadline is cleared after the last chunk.
// A slow client thus fails the write after `idle` without progress.
boost::asio::awaitable<Result<void>> writeIdle(DeadlineStream& conn, std::string_view bytes,
                                               std::chrono::milliseconds idle);

// Writes httpErrorResponse(status, text) with writeIdle and 30000 ms. A failure is not
// reported: the caller closes the connection either way.
boost::asio::awaitable<void> writeHTTPError(DeadlineStream& conn, int status,
                                            std::string_view text);

} // namespace kiv::front
