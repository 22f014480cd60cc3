// The request-head codec: the parser on a table of heads in several cuttings, the response
// bytes, and the coroutines over real loopback connections (TCP, unix, TLS) with slow
// clients and deadlines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "front/http_head.hpp"
#include "tls_identity.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace kiv::front;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- parser ----

struct Parsed {
    HTTPHeadParser::Status status;
    std::string error;
    bool malformed = false;
    HTTPRequestHead head;
    // Bytes the parser took from the input. Whatever follows them belongs to the body or to the
    // next request.
    std::size_t consumed = 0;
};

// Feeds `in` in pieces of `chunk` bytes (0: whole) until the parser stops taking bytes.
Parsed parseInChunks(const std::string& in, std::size_t chunk) {
    HTTPHeadParser p;
    std::size_t at = 0;
    // Ends when the input is used up or when the parser leaves NeedMore, so an unfinished head
    // comes back with `at` equal to the input's size.
    while (at < in.size() && p.status() == HTTPHeadParser::Status::NeedMore) {
        // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and then 3.
        const std::size_t n = chunk == 0 ? in.size() - at : std::min(chunk, in.size() - at);
        const std::size_t used = p.feed(std::string_view(in).substr(at, n));
        EXPECT_LE(used, n);
        at += used;
        if (used < n) break; // stopped inside this piece
    }
    // A parser that stopped takes nothing more.
    if (p.status() != HTTPHeadParser::Status::NeedMore) {
        // Holds after Done and after Failed alike; even a well-formed request line must not wake a
        // finished parser.
        EXPECT_EQ(p.feed("GET / x\r\n\r\n"), 0u);
    }
    return {p.status(), p.error(), p.malformed(), p.head(), at};
}

// One row of the table. A non-empty `error` expects Failed, `unfinished` expects NeedMore, and
// with neither set the row expects Done with `head` and `leftover` matching.
struct HeadCase {
    const char* name;
    std::string input;
    std::string error; // expected failure; empty: a complete head, or an unfinished one
    bool malformed;    // a failure answered 400
    bool unfinished;
    // Compared for complete heads only; failed and unfinished rows leave it empty.
    HTTPRequestHead head;
    // What must remain unconsumed after the blank line that ends the head.
    std::string leftover;
};

// `input` holds the whole text, with any `leftover` repeated at its end, because the test cuts the
// input at the consumed count and compares the remainder.
HeadCase good(const char* name, std::string input, HTTPRequestHead head,
              std::string leftover = "") {
    return {name, std::move(input), "", false, false, std::move(head), std::move(leftover)};
}
// A failure with `malformed` false, which sets these rows apart from those made by refused().
HeadCase bad(const char* name, std::string input, std::string error) {
    return {name, std::move(input), std::move(error), false, false, {}, ""};
}
// A head two readers could frame differently.
HeadCase refused(const char* name, std::string headers, std::string error) {
    // `headers` brings its own line endings, and the CRLF added here is the blank line. The head
    // is therefore complete, and the named header is the one reason to reject it.
    return {name, "POST / HTTP/1.1\r\n" + headers + "\r\n", std::move(error), true, false, {}, ""};
}
// Expects neither an error nor a result: the parser must take every byte and still ask for more.
HeadCase unfinished(const char* name, std::string input) {
    return {name, std::move(input), "", false, true, {}, ""};
}

// A header line of exactly `n` bytes without its line ending: two for "X:" and n - 2 of fill. `n`
// must be at least 2, or the unsigned subtraction wraps.
std::string line(std::size_t n, char fill = 'a') {
    return "X:" + std::string(n - 2, fill);
}

std::vector<HeadCase> headCases() {
    // Eight lines of 16384 bytes: exactly the limit of a head.
    std::string fullHeaders;
    HTTPHeaders fullMap;
    for (int i = 0; i < 8; ++i) {
        // Two bytes of name, one colon and kMaxHeaderLine - 3 of value make a line of exactly the
        // limit. Eight of them give 8 * 16384 = 131072 bytes, so neither the line endings nor the
        // request line count towards the total.
        const std::string name = "H" + std::to_string(i), value(kMaxHeaderLine - 3, 'v');
        fullHeaders += name + ":" + value + "\r\n";
        // The names H0 to H7 differ, so no line replaces another in the map and all eight values
        // can be compared.
        fullMap[name] = value;
    }
    // "GET " is 4 bytes, the slash 1 and " HTTP/1.1" 9, together 14; the fill brings the request
    // line to exactly kMaxHeaderLine. One more 't' in the failing row makes it 16385.
    const std::string longTarget = "/" + std::string(kMaxHeaderLine - 14, 't');
    // Some rows pin down less obvious rules. A repeated name keeps its last value, while names
    // differing in letter case stay separate entries. Content-Length values are compared as
    // numbers across letter case, so 3, "3 , 03" and 003 agree, and the list is stored as "3". The
    // request line splits at its first two blanks: "GET  / HTTP/1.1 extra" gives "GET", an empty
    // target and "/ HTTP/1.1 extra". One carriage return before a line feed belongs to the line
    // ending; a second one is an error.
    return {
        good("plain", "GET /a?b=1 HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n",
             {"GET", "/a?b=1", "HTTP/1.1", {{"Host", "example"}, {"Accept", "*/*"}}}),
        good("bare line feeds, body kept", "POST /x HTTP/1.0\nContent-Length: 3\n\nabc",
             {"POST", "/x", "HTTP/1.0", {{"Content-Length", "3"}}}, "abc"),
        good("odd lines",
             "GET / HTTP/1.1\r\n"
             "Spaced Name:  padded value \t\r\n"
             "no colon is skipped\r\n"
             ": empty name\r\n"
             "Dup: first\r\nDup: second\r\ndup: other case\r\n"
             "Multi: a:b : c\r\n"
             "Empty:\r\n"
             "\r\n",
             {"GET",
              "/",
              "HTTP/1.1",
              {{"Spaced Name", "padded value"},
               {"", "empty name"},
               {"Dup", "second"},
               {"dup", "other case"},
               {"Multi", "a:b : c"},
               {"Empty", ""}}}),
        good("one Content-Length value, repeated or listed",
             "POST / P\r\nContent-Length: 3\r\nContent-Length: 3 , 03\r\n"
             "content-length: 003\r\n\r\nabc",
             {"POST", "/", "P", {{"Content-Length", "3"}, {"content-length", "003"}}}, "abc"),
        refused("two Content-Length values", "Content-Length: 5\r\nContent-Length: 40\r\n",
                "conflicting Content-Length values"),
        refused("two in other letter case", "Content-Length: 5\r\ncontent-length: 6\r\n",
                "conflicting Content-Length values"),
        refused("a list of two", "Content-Length: 5, 40\r\n", "invalid Content-Length \"5, 40\""),
        refused("a negative length", "Content-Length: -1\r\n", "invalid Content-Length \"-1\""),
        refused("a signed length", "Content-Length: +5\r\n", "invalid Content-Length \"+5\""),
        refused("an empty length", "Content-Length:\r\n", "invalid Content-Length \"\""),
        refused("an empty list element", "Content-Length: 5,\r\n", "invalid Content-Length \"5,\""),
        refused("white space before a colon", "Transfer-Encoding : chunked\r\n",
                "white space before the colon of header \"Transfer-Encoding\""),
        refused("a tab before a colon", "Content-Length\t: 1\r\n",
                "white space before the colon of header \"Content-Length\""),
        refused("a folded line", "X: a\r\n b\r\n", "folded header line"),
        refused("white space after the request line", " X: a\r\n", "folded header line"),
        refused("a bare carriage return in a value", "X: a\rb\r\n",
                "bare carriage return in the head"),
        good("request line split at single blanks", "GET  / HTTP/1.1 extra\r\n\r\n",
             {"GET", "", "/ HTTP/1.1 extra", {}}),
        good("empty method, unfamiliar protocol", " * SPDY/9\r\n\r\n", {"", "*", "SPDY/9", {}}),
        {"a bare carriage return in the request line",
         "GET / P\r\r\n\r\n",
         "bare carriage return in the head",
         true,
         false,
         {},
         ""},
        good("pipelined bytes kept", "GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
             {"GET", "/", "HTTP/1.1", {}}, "GET /2 HTTP/1.1\r\n\r\n"),
        unfinished("unfinished head", "GET / HTTP/1.1\r\nHost: x\r\n"),
        unfinished("unfinished at a carriage return", "GET / HTTP/1.1\r\n\r"),
        bad("two pieces", "GET /\r\n", "invalid request line: \"GET /\""),
        bad("empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", "invalid request line: \"\""),
        bad("request line quoted", "GET\t/\x01\xff\r\n",
            "invalid request line: \"GET\\t/\\x01\\xff\""),
        good("request line of 16384 bytes", "GET " + longTarget + " HTTP/1.1\r\n\r\n",
             {"GET", longTarget, "HTTP/1.1", {}}),
        good("header line of 16384 bytes", "GET / P\r\n" + line(kMaxHeaderLine) + "\r\n\r\n",
             {"GET", "/", "P", {{"X", std::string(kMaxHeaderLine - 2, 'a')}}}),
        bad("header line of 16385 bytes fails before its end",
            "GET / P\r\n" + line(kMaxHeaderLine + 1), "header line exceeds 16384 bytes"),
        bad("request line of 16385 bytes", "GET " + longTarget + "t HTTP/1.1\r\n",
            "header line exceeds 16384 bytes"),
        good("131072 header bytes", "GET / P\r\n" + fullHeaders + "\r\n",
             {"GET", "/", "P", fullMap}),
        bad("one header byte more, a skipped line counting too",
            "GET / P\r\n" + fullHeaders + "x\r\n\r\n", "request headers exceed 131072 bytes"),
    };
}

TEST(HTTPHeadParser, TableInEveryCutting) {
    for (const auto& c : headCases()) {
        // Pieces of one byte put a cut between every two bytes, also inside a CRLF pair. Pieces of
        // 4096 split the lines near the length limit, and 0 shows the parser the whole input at
        // once.
        for (std::size_t chunk :
             {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
            const Parsed p = parseInChunks(c.input, chunk);
            // Failures are sorted out first, and how many bytes were taken before the failure is
            // deliberately not compared.
            if (!c.error.empty()) {
                EXPECT_EQ(p.status, HTTPHeadParser::Status::Failed);
                EXPECT_EQ(p.error, c.error);
                EXPECT_EQ(p.malformed, c.malformed);
                continue;
            }
            if (c.unfinished) {
                EXPECT_EQ(p.status, HTTPHeadParser::Status::NeedMore);
                // Held-back bytes count as consumed too, such as a carriage return whose line feed
                // has not come yet.
                EXPECT_EQ(p.consumed, c.input.size());
                continue;
            }
            // Stops the test here, since the head and the consumed count mean nothing unless the
            // parser is done.
            ASSERT_EQ(p.status, HTTPHeadParser::Status::Done) << p.error;
            EXPECT_EQ(p.head.method, c.head.method);
            EXPECT_EQ(p.head.target, c.head.target);
            EXPECT_EQ(p.head.protocol, c.head.protocol);
            EXPECT_EQ(p.head.headers, c.head.headers);
            // The end of the head must be found at the same byte in every cutting, or a body or
            // pipelined request would lose its start.
            EXPECT_EQ(c.input.substr(p.consumed), c.leftover);
        }
    }
}

// ---- responses ----

TEST(HTTPResponses, ReasonsAndErrorBytes) {
    // The last three rows have no phrase in the table behind the function, among them 0, which is
    // no HTTP status; they must give "Unknown" rather than fail.
    const std::pair<int, std::string_view> reasons[] = {{200, "OK"},
                                                        {204, "No Content"},
                                                        {304, "Not Modified"},
                                                        {405, "Method Not Allowed"},
                                                        {413, "Payload Too Large"},
                                                        {429, "Too Many Requests"},
                                                        {504, "Gateway Timeout"},
                                                        {299, "Unknown"},
                                                        {100, "Unknown"},
                                                        {0, "Unknown"}};
    for (const auto& [status, text] : reasons)
        EXPECT_EQ(httpStatusText(status), text) << status;

    // "Worker draining" is 6 + 1 + 8 = 15 bytes. The whole response is compared, so the order of
    // the headers is fixed as well.
    EXPECT_EQ(httpErrorResponse(503, "Worker draining"),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\n"
              "Content-Type: text/plain\r\nConnection: close\r\n\r\nWorker draining");
    // An empty body still announces a length of 0.
    EXPECT_EQ(httpErrorResponse(200, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                          "Content-Type: text/plain\r\nConnection: close\r\n\r\n");
    // The length is in bytes, and a status without a phrase still gets a line.
    EXPECT_EQ(httpErrorResponse(299, "\xc3\xa9t\xc3\xa9"),
              "HTTP/1.1 299 Unknown\r\nContent-Length: 5\r\n"
              "Content-Type: text/plain\r\nConnection: close\r\n\r\n\xc3\xa9t\xc3\xa9");
}

// ---- over real connections ----

// Runs coroutines on a private event loop until `done` holds; fails the test after 30 s.
class Loop : public ::testing::Test {
protected:
    // Kept in the base class so that it is destroyed after the sockets of derived fixtures, which
    // refer to it.
    asio::io_context io;

    // `a` is an awaitable, or a callable making one (kept alive until it has finished: a
    // capturing lambda coroutine must not be called in place).
    template <class A> void spawn(A a) {
        // co_spawn takes over the moved callable and holds it while its coroutine runs, so the
        // captures stay reachable after spawn() has returned.
        asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
            // Rethrowing here carries the exception out of run_one_for() and through runUntil()
            // into the test, instead of losing it.
            if (e) std::rethrow_exception(e);
        });
    }
    // `done` is called between handlers on the thread that also runs the coroutines, so the flags
    // and results it looks at need no lock.
    void runUntil(const std::function<bool()>& done) {
        const auto limit = Clock::now() + 30s;
        while (!done() && Clock::now() < limit) {
            // An io_context that ran out of work stays stopped, and run_one_for() would then
            // return at once without running what was spawned since.
            if (io.stopped()) io.restart();
            // The short wait lets the loop look at the time limit again even when no handler
            // becomes ready.
            io.run_one_for(100ms);
        }
        ASSERT_TRUE(done()) << "the coroutines did not finish";
    }
    awaitable<void> pause(std::chrono::milliseconds d) {
        // The timer lives in the coroutine's frame and so lasts through the suspension below.
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
    }
};

class TCPPair : public Loop {
protected:
    tcp::socket server{io}, client{io};
    void SetUp() override {
        // Port 0 lets the system pick a free port, which local_endpoint() then reports, so tests
        // running side by side do not collide.
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Connecting before accepting works on one thread because the listening queue completes
        // the connection. The other order would block in accept() with no client on its way.
        client.connect(acc.local_endpoint());
        acc.accept(server);
    }
    // Writes `bytes` in pieces of `piece` bytes with a pause after each.
    awaitable<void> dribble(std::string bytes, std::size_t piece, std::chrono::milliseconds gap) {
        // `bytes` is a copy in the coroutine's frame, since the caller may be gone before the last
        // piece is sent. `piece` must not be 0, or `at` would never advance.
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The temporary from substr() lives until the end of this full expression, which
            // includes the wait, so the buffer stays valid during the write.
            co_await asio::async_write(client, asio::buffer(bytes.substr(at, piece)),
                                       asio::use_awaitable);
            co_await pause(gap);
        }
    }
};

// Reads from `r` until `want` bytes arrived after the head.
awaitable<std::string> readRest(BufferedReader& r, std::size_t want) {
    std::string got;
    char buf[512];
    // The reader must be the one that read the head, as it may already hold bytes from beyond it.
    // The result can exceed `want` when a read brings more.
    while (got.size() < want) {
        const IoResult res = co_await r.read(buf);
        // An error ends the loop early and the caller gets the short text; the comparison in the
        // test then shows what is missing.
        if (res.ec) break;
        got.append(buf, res.n);
    }
    co_return got;
}

TEST_F(TCPPair, SlowClientHeadAndWhatFollows) {
    // A small head a byte at a time, then one whose lines exceed the reader's buffer.
    const std::string small = "GET /s HTTP/1.1\r\nHost: a\r\n\r\nBODY";
    // A line of 12003 bytes stays under the line limit, and three of them stay under the limit of
    // the whole head.
    const std::string bigValue(12000, 'z');
    const std::string big = "POST /b HTTP/1.1\r\nA: " + bigValue + "\r\nB: " + bigValue +
                            "\r\nC: " + bigValue + "\r\n\r\n" + std::string(5000, 'f');
    struct Seen {
        // Empty while the read is still running, which keeps "not finished yet" apart from a
        // finished read that failed.
        std::optional<kiv::Result<HTTPRequestHead>> head;
        std::string rest;
    };
    // Both rounds use the same connection. Each body size must match its text, since bytes left
    // over from the first round would land in front of the second request.
    for (const auto& [bytes, piece, bodySize] :
         {std::tuple{small, std::size_t(1), std::size_t(4)},
          std::tuple{big, std::size_t(3000), std::size_t(5000)}}) {
        SCOPED_TRACE(bytes.substr(0, 7));
        // Wraps a reference, so the socket outlives this round and the next one can wrap it again.
        AsioDeadlineStream<tcp::socket&> conn(server);
        Seen seen;
        spawn(dribble(bytes, piece, 1ms));
        // Init-captured: clang 14 (the tidy step's parser) cannot capture a structured binding.
        spawn([&, &bodySize = bodySize]() -> awaitable<void> {
            BufferedReader r(conn);
            conn.setReadDeadline(Clock::now() + 30s);
            seen.head = co_await readHTTPRequest(r);
            if (*seen.head) seen.rest = co_await readRest(r, bodySize);
        });
        runUntil([&, &bodySize = bodySize] {
            // A failed head also counts as finished; waiting for a body that is not going to be
            // read would hide the error behind the time limit.
            return seen.head && (!*seen.head || seen.rest.size() >= bodySize);
        });
        ASSERT_TRUE(*seen.head) << seen.head->error();
        const HTTPRequestHead& h = **seen.head;
        if (piece == 1) {
            EXPECT_EQ(h.target, "/s");
            EXPECT_EQ(h.headers, (HTTPHeaders{{"Host", "a"}}));
            EXPECT_EQ(seen.rest, "BODY");
        } else {
            EXPECT_EQ(h.method, "POST");
            EXPECT_EQ(h.headers, (HTTPHeaders{{"A", bigValue}, {"B", bigValue}, {"C", bigValue}}));
            EXPECT_EQ(seen.rest, std::string(5000, 'f'));
        }
    }
}

TEST_F(TCPPair, DeadlineEndsUnfinishedHead) {
    AsioDeadlineStream<tcp::socket&> conn(server);
    std::optional<kiv::Result<HTTPRequestHead>> head;
    Clock::duration took{};
    spawn(dribble("GET / HTTP/1.1\r\nHost: x\r\n", 8, 1ms)); // and then silence, still open
    spawn([&]() -> awaitable<void> {
        BufferedReader r(conn);
        const auto start = Clock::now();
        // The deadline is a point in time, not an idle limit: the 25 bytes trickling in as four
        // pieces must not push it back.
        conn.setReadDeadline(start + 200ms);
        head = co_await readHTTPRequest(r);
        took = Clock::now() - start;
    });
    runUntil([&] { return head.has_value(); });
    ASSERT_FALSE(*head);
    EXPECT_EQ(head->error(), asio::error::make_error_code(asio::error::timed_out).message());
    // Rules out a read that reported the timeout too early.
    EXPECT_GE(took, 200ms);

    // The client closing before the end of a head is the reader's error too.
    head.reset();
    client.close();
    // The old deadline has passed by now and would end the next read with timed_out before the end
    // of the stream is seen.
    conn.setReadDeadline(DeadlineStream::kNoDeadline);
    spawn([&]() -> awaitable<void> {
        BufferedReader r(conn);
        head = co_await readHTTPRequest(r);
    });
    runUntil([&] { return head.has_value(); });
    ASSERT_FALSE(*head);
    EXPECT_EQ(head->error(), asio::error::make_error_code(asio::error::eof).message());
}

TEST_F(TCPPair, DeadlineIsMovableAndLosesNoBytes) {
    AsioDeadlineStream<tcp::socket&> conn(server);
    std::vector<std::string> outcomes;
    bool finished = false;
    spawn([&]() -> awaitable<void> {
        char buf[64];
        // 1. A deadline passing ends the read; the stream stays usable.
        conn.setReadDeadline(Clock::now() + 50ms);
        IoResult r = co_await conn.read(buf);
        // The outcomes are gathered as text and compared in one go at the end, so a failure shows
        // all the steps side by side.
        outcomes.push_back(r.ec == asio::error::timed_out ? "timed out" : r.ec.message());
        // 2. A deadline already past fails at once, even with bytes waiting.
        co_await asio::async_write(client, asio::buffer(std::string("late")), asio::use_awaitable);
        r = co_await conn.read(buf);
        outcomes.push_back(r.ec == asio::error::timed_out ? "timed out" : r.ec.message());
        // 3. Cleared, the waiting bytes are all there.
        conn.setReadDeadline(DeadlineStream::kNoDeadline);
        r = co_await conn.read(buf);
        outcomes.push_back(r.ec ? r.ec.message() : std::string(buf, r.n));
        // 4. A deadline moved closer while a read waits ends that read.
        conn.setReadDeadline(Clock::now() + 60s);
        // A second coroutine is needed because this one is suspended in the read when the deadline
        // moves.
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                // Gives the read below time to start waiting; otherwise this would only repeat the
                // case of a deadline already past.
                co_await pause(20ms);
                conn.setReadDeadline(Clock::now());
            },
            asio::detached);
        const auto start = Clock::now();
        r = co_await conn.read(buf);
        // The elapsed time proves that the moved deadline ended the read, and not the one first
        // set 60 s ahead.
        outcomes.push_back(r.ec == asio::error::timed_out && Clock::now() - start < 30s
                               ? "timed out"
                               : r.ec.message());
        finished = true;
    });
    runUntil([&] { return finished; });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"timed out", "timed out", "late", "timed out"}));
}

TEST_F(TCPPair, CallerCancellationEndsTheRead) {
    AsioDeadlineStream<tcp::socket&> conn(server);
    // Declared outside the coroutine because its slot is bound to it and must last as long as the
    // coroutine may run.
    asio::cancellation_signal cancel;
    std::optional<std::string> error;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // No read deadline is set and the client sends nothing, so the cancellation is what
            // ends this read.
            BufferedReader r(conn);
            auto head = co_await readHTTPRequest(r);
            error = head ? "no error" : head.error();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    spawn([&]() -> awaitable<void> {
        co_await pause(20ms);
        // Coroutines started by co_spawn react to terminal cancellation by default; a weaker type
        // would be filtered out.
        cancel.emit(asio::cancellation_type::terminal);
    });
    runUntil([&] { return error.has_value(); });
    // The error has to be operation_aborted, so that a caller can tell its own cancellation from a
    // timeout.
    EXPECT_EQ(*error, asio::error::make_error_code(asio::error::operation_aborted).message());
}

TEST_F(TCPPair, WriteIdleInChunksAndStalledClient) {
    AsioDeadlineStream<tcp::socket&> conn(server);
    // A reading client gets everything in order; the deadline is cleared afterwards.
    std::string payload(300000, '\0');
    // The pattern repeats every 26 bytes, so a lost, repeated or swapped piece shows up in the
    // comparison unless it shifts the text by a multiple of 26.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    std::optional<kiv::Result<void>> wrote;
    std::string got;
    // An idle time of 0 must not end the write at once: the whole payload is expected to arrive.
    spawn([&]() -> awaitable<void> { wrote = co_await writeIdle(conn, payload, 0ms); });
    spawn([&]() -> awaitable<void> {
        // async_read fills exactly the size of the buffer, so the string needs its full length
        // beforehand.
        got.resize(payload.size());
        co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
    });
    // Both sides are awaited, since the writer can finish while the last bytes still sit in the
    // socket buffers.
    runUntil([&] { return wrote.has_value() && got == payload; });
    EXPECT_TRUE(*wrote) << wrote->error();
    EXPECT_EQ(conn.writeDeadline(), DeadlineStream::kNoDeadline);

    // A client that stops reading is given up after the idle time without progress.
    const std::string huge(32 << 20, 'x');
    wrote.reset();
    // No reading coroutine is started this time, so progress stops and the 200 ms run out.
    spawn([&]() -> awaitable<void> { wrote = co_await writeIdle(conn, huge, 200ms); });
    runUntil([&] { return wrote.has_value(); });
    ASSERT_FALSE(*wrote);
    EXPECT_EQ(wrote->error(), asio::error::make_error_code(asio::error::timed_out).message());
}

TEST_F(Loop, ErrorResponseOverUnixSocket) {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The stream owns its socket here, unlike the TCP tests, which wrap a reference to the
    // fixture's socket.
    AsioDeadlineStream<asio::local::stream_protocol::socket> conn(std::move(a));
    bool done = false;
    spawn([&]() -> awaitable<void> {
        co_await writeHTTPError(conn, 503, "Too many connections");
        // Closing marks the end of the response; without it the blocking read below would wait
        // forever.
        conn.get().close();
        done = true;
    });
    runUntil([&] { return done; });
    std::string got;
    boost::system::error_code ec;
    // Reads until an error comes. The error code overload is used because the end of the stream is
    // the expected outcome here and would otherwise be thrown.
    asio::read(b, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, httpErrorResponse(503, "Too many connections"));
}

TEST_F(TCPPair, HeadOverTLSAndItsDeadline) {
    const kivtest::Identity id = kivtest::selfSigned("IP:127.0.0.1");
    asio::ssl::context serverCtx(asio::ssl::context::tls_server);
    // The native calls accept the certificate and key as objects in memory, without files. OpenSSL
    // takes its own references, and with the certificate loaded first it can check that the key
    // matches.
    SSL_CTX_use_certificate(serverCtx.native_handle(), id.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.native_handle(), id.key.get());
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    // The certificate is self-signed and no authority vouches for it; this test is about the
    // stream, not about verification.
    clientCtx.set_verify_mode(asio::ssl::verify_none);

    AsioDeadlineStream<asio::ssl::stream<tcp::socket&>> conn(server, serverCtx);
    asio::ssl::stream<tcp::socket&> peer(client, clientCtx);
    std::optional<kiv::Result<HTTPRequestHead>> head;
    std::string rest;
    std::optional<IoResult> afterHead;
    // The two handshakes wait for each other's messages, so each side needs its own coroutine on
    // the loop.
    spawn([&]() -> awaitable<void> {
        co_await peer.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        // The first cut falls inside the name "Host", so the head has to be put together from
        // separate writes. "frame" stands for what follows the head.
        for (const char* piece : {"GET /tls HTTP/1.1\r\nHo", "st: t\r\n\r\n", "frame"})
            co_await asio::async_write(peer, asio::buffer(std::string(piece)), asio::use_awaitable);
    });
    spawn([&]() -> awaitable<void> {
        co_await conn.get().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        BufferedReader r(conn);
        conn.setReadDeadline(Clock::now() + 30s);
        head = co_await readHTTPRequest(r);
        // The 5 is the length of "frame".
        rest = co_await readRest(r, 5);
        // Nothing more comes: the deadline ends the read through the TLS layer.
        conn.setReadDeadline(Clock::now() + 100ms);
        char buf[16];
        afterHead = co_await r.read(buf);
    });
    // `afterHead` is set last, so once it has a value `head` and `rest` are final too.
    runUntil([&] { return afterHead.has_value(); });
    ASSERT_TRUE(*head) << head->error();
    EXPECT_EQ((*head)->target, "/tls");
    EXPECT_EQ((*head)->headers, (HTTPHeaders{{"Host", "t"}}));
    EXPECT_EQ(rest, "frame");
    EXPECT_EQ(afterHead->ec, asio::error::timed_out);
}

} // namespace
