// HTTP forwarding and WebSocket sessions through the real binary: a worker run by the
// client whose child answers by path, reached on loopback plain and under TLS (a CA made
// here), with the request firewall and micro-de-duplication in front of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using kivtest::DaemonReaper;
using kivtest::RunKiv;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

constexpr const char* kDaemonLog = "/var/log/kiv.log";

// Polls instead of reading once, because the daemon writes its log in its own time. The match may
// lie anywhere in the log, so a needle that holds a port or a worker name is what ties a line to
// one test.
bool logHas(const std::string& needle) {
    return kivtest::Eventually(
        [&] {
            return kivtest::Plain(kivtest::ReadFile(kDaemonLog)).find(needle) != std::string::npos;
        },
        20s);
}

// Binds to port 0, which lets the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the worker can listen on that port
// itself.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << "bind to loopback";
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A blocking client connection, plain or under TLS trusting only `ca`.
class Client {
public:
    // A null `ca` means plain TCP. Failures are kept in ec_ and not thrown, so a caller asks ok()
    // before relying on the connection.
    Client(uint16_t port, X509* ca) : ctx_(ssl::context::tls_client) {
        if (ca) {
            ctx_.set_verify_mode(ssl::verify_peer);
            // The context starts with no trusted roots of its own, so the handshake succeeds only
            // if the server's chain leads to this CA.
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.native_handle()), ca);
            tls_ = std::make_unique<ssl::stream<tcp::socket>>(io_, ctx_);
        } else {
            plain_ = std::make_unique<tcp::socket>(io_);
        }
        // lowest() chooses by tls_, so one of the two streams must exist before this line.
        lowest().connect({asio::ip::make_address("127.0.0.1"), port}, ec_);
        // Skipped when the connect failed, which keeps the connect's error in ec_ instead of
        // overwriting it with one from the handshake.
        if (!ec_ && tls_) tls_->handshake(ssl::stream_base::client, ec_);
        // A read gives up after 20 seconds.
        timeval tv{20, 0};
        ::setsockopt(lowest().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Speaks for the last connect, handshake or send. The reads use an error code of their own, so
    // reaching the end of the stream does not turn this false.
    bool ok() const { return !ec_; }
    void send(std::string_view s) {
        if (tls_)
            asio::write(*tls_, asio::buffer(s.data(), s.size()), ec_);
        else
            asio::write(*plain_, asio::buffer(s.data(), s.size()), ec_);
    }
    // Up to `n` bytes (fewer at the end of the stream).
    std::string read(size_t n) {
        // asio::read loops until the buffer is full or an error comes, so the string is made at
        // full size and then cut to what arrived. With n of 0 it returns empty without touching
        // the socket, which an empty WebSocket payload relies on.
        std::string out(n, '\0');
        boost::system::error_code ec;
        const size_t got = tls_ ? asio::read(*tls_, asio::buffer(out), ec)
                                : asio::read(*plain_, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
    // Everything until the server closes; `closed` false when the read timed out instead.
    std::string readAll(bool* closed = nullptr) {
        std::string out;
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            const size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec)
                                  : plain_->read_some(asio::buffer(buf), ec);
            // Appended before the error is looked at; a failed read_some reports 0 bytes, so
            // nothing false is added.
            out.append(buf, n);
            if (ec) {
                // Under TLS a peer may drop the connection without a close_notify, which shows as
                // stream_truncated. That and a reset count as closed just like a plain end of
                // stream.
                if (closed)
                    *closed = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                              ec == asio::error::connection_reset;
                return out;
            }
        }
    }

private:
    // Requires that the constructor has already made one of the streams, since it dereferences
    // plain_ whenever tls_ is null.
    tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }
    // The streams below refer to io_ and ctx_. Members are destroyed in reverse order, so these
    // two must stay declared ahead of them.
    asio::io_context io_;
    ssl::context ctx_;
    // Exactly one of the two pointers is set, and which one decides the path in send, read and
    // readAll.
    std::unique_ptr<ssl::stream<tcp::socket>> tls_;
    std::unique_ptr<tcp::socket> plain_;
    boost::system::error_code ec_;
};

// The answers are compared byte for byte, so the order of the headers matters here. An empty
// `text` still yields "Content-Length: 0", as the bare closeConnection case expects.
std::string errorResponse(int status, const std::string& reason, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + text;
}

// `extra` holds whole header lines, each with its own CRLF, and lands after Connection; the last
// CRLF ends the head. The caller appends the body, or leaves it off for HEAD, where okHead(4)
// still announces 4 bytes.
std::string okHead(size_t len, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(len) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// `answer` is the complete byte stream up to the close, not just a part to look for.
struct Case {
    std::string name, request, answer; // answer empty: closed without one
};

// A test CA and a server certificate for 127.0.0.1 signed by it, written to `dir`.
struct ServerTLS {
    // The initialisers depend on each other: the server certificate needs the CA, and the two
    // files need the certificate and its key.
    explicit ServerTLS(kivtest::TempDir& dir)
        : ca(kivtest::makeCA()), server(kivtest::signedBy(ca, "server", "IP:127.0.0.1", false)),
          cert(dir.Write("srv.pem", kivtest::pemOf(server.cert.get()))),
          key(dir.Write("srv.key", kivtest::pemOf(server.key.get()), 0600)) {}
    // Initialisation follows this order of declaration, not the order in the constructor's list,
    // so `ca` must stay before `server` and both before the paths.
    kivtest::Identity ca, server;
    std::string cert, key;
};

// Each request is sent on a connection of its own, and the answer must match to the last byte. The
// two firewall cases hold only for a worker started with the -vanguard options of the test below.
// The oversized body is 67108865 bytes, one above 64 MiB (67108864), and is refused on its
// declared length alone, as no body byte is sent.
std::vector<Case> forwardingCases() {
    return {
        {"status, array and number headers, a hop-by-hop one dropped",
         "GET /status/201 HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 201 Created\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
         "Connection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Num: 3\r\n\r\nok"},
        {"writeRaw, a text status, plain fields as headers, a child Content-Length ignored",
         "GET /raw HTTP/1.1\r\n\r\n", okHead(3, "Cache-Control: no-store\r\n") + "raw"},
        {"status 299", "GET /status/299 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 299 Unknown\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 2\r\n"
         "Connection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Num: 3\r\n\r\nok"},
        {"status 150 counts as none", "GET /status/150 HTTP/1.1\r\n\r\n",
         okHead(2, "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Num: 3\r\n") + "ok"},
        {"HEAD gets no body", "HEAD /head/200 HTTP/1.1\r\n\r\n", okHead(4)},
        {"204 has neither body nor length", "GET /head/204 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nContent-Type: text/html; charset=UTF-8\r\nConnection: "
         "close\r\n\r\n"},
        {"304 too", "GET /head/304 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html; charset=UTF-8\r\nConnection: "
         "close\r\n\r\n"},
        {"closeConnection with code and reason", "GET /close/404 HTTP/1.1\r\n\r\n",
         errorResponse(404, "Not Found", "gone")},
        {"closeConnection out of range", "GET /close/99999 HTTP/1.1\r\n\r\n",
         errorResponse(200, "OK", "gone")},
        {"closeConnection bare", "GET /close HTTP/1.1\r\n\r\n", errorResponse(200, "OK", "")},
        {"HEAD closeConnection", "HEAD /close/404 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nConnection: "
         "close\r\n\r\n"},
        {"an unknown command", "GET /other HTTP/1.1\r\n\r\n", ""},
        {"a slow child", "GET /delay/100 HTTP/1.1\r\n\r\n", okHead(4) + "late"},
        {"a bad escape", "GET /%zz HTTP/1.1\r\n\r\n",
         errorResponse(400, "Bad Request", "Bad Request")},
        {"a tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n",
         errorResponse(400, "Bad Request", "Bad Request")},
        {"a request line of two pieces", "GET /x\r\n\r\n", ""},
        {"a body too large", "POST /echo HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         errorResponse(413, "Payload Too Large", "Request body too large")},
        {"broken chunking", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n",
         errorResponse(400, "Bad Request", "Bad Request")},
        {"the firewall's method list", "DELETE /x HTTP/1.1\r\n\r\n",
         errorResponse(405, "Method Not Allowed", "nope")},
        {"the firewall's path list", "GET /secret/x HTTP/1.1\r\n\r\n",
         errorResponse(403, "Forbidden", "nope")},
    };
}

// Covers what the table cannot: this answer contains values that are not fixed, so it is searched
// piece by piece. The child replies with one line of JSON describing the request, then the body it
// received.
void checkEcho(uint16_t port, X509* ca) {
    Client c(port, ca);
    ASSERT_TRUE(c.ok());
    // The target has dot segments, a repeated parameter and one without a value. The body is one
    // chunk of 4 bytes followed by the zero chunk that ends it.
    c.send("POST /echo/./a/../b?x=1&x=2&y HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
           "Cookie: k=v\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
    bool closed = false;
    const std::string r = c.readAll(&closed);
    EXPECT_TRUE(closed);
    // rfind with position 0 matches only at the very start. It is an ASSERT because the offsets
    // below make sense only in a complete response.
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u) << r;
    // The 4 steps over the blank line's CRLF CRLF to the first body byte.
    const size_t body = r.find("\r\n\r\n") + 4;
    const std::string connect = r.substr(body, r.find('\n', body) - body);
    EXPECT_NE(connect.find(R"("path":"/echo/b?x=1\u0026x=2\u0026y")"), std::string::npos)
        << connect;
    EXPECT_NE(connect.find(R"("path_array":["echo","b"])"), std::string::npos) << connect;
    // A parameter given twice becomes an array, and one without "=" becomes an empty string.
    EXPECT_NE(connect.find(R"("query_object":{"x":["1","2"],"y":""})"), std::string::npos);
    EXPECT_NE(connect.find(R"("cookies":{"k":"v"})"), std::string::npos);
    EXPECT_NE(connect.find(R"("remoteAddress":"127.0.0.1")"), std::string::npos);
    // Only the name and the opening quote are matched, because the value is not known in advance.
    EXPECT_NE(connect.find(R"("x-trace":")"), std::string::npos) << "the trace header is added";
    // Five characters: the newline that ends the JSON line and the four bytes of the chunk, with
    // no chunk sizes left in.
    EXPECT_EQ(r.substr(r.size() - 5), "\nbody") << "the chunked body, decoded";
}

TEST(HTTPE2E, RequestsAreForwardedPlainAndUnderTLS) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const ServerTLS tlsFiles(dir);
    const auto& ca = tlsFiles.ca;
    const std::string& cert = tlsFiles.cert;
    const std::string& key = tlsFiles.key;
    const uint16_t plain = freePort(), tls = freePort();
    // Both workers get these, so that the firewall cases and the trace header check hold on either
    // port.
    const std::vector<std::string> common = {
        "-trace_header",      "x-trace",   "-vanguard_ban_method",   "DELETE",
        "-vanguard_ban_path", "/secret/*", "-vanguard_ban_response", "nope"};
    // Builds one worker's command line. The name also picks its log file, so the two workers do
    // not share one.
    auto args = [&](const std::string& name, uint16_t port) {
        std::vector<std::string> a = {"run",
                                      KIV_HTTP_CHILD,
                                      dir / (name + ".log"),
                                      "-name",
                                      name,
                                      "-server",
                                      "http://127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), common.begin(), common.end());
        return a;
    };
    auto run = RunKiv(args("hp", plain), {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    auto withTLS = args("ht", tls);
    withTLS.insert(withTLS.end(), {"-tls_cert", cert, "-tls_key", key});
    run = RunKiv(withTLS, {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    // The wait comes before any connection, since a connect made before the listener is up would
    // be refused.
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(plain) + " (http)"))
        << kivtest::ReadFile(kDaemonLog);
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(tls) + " (http tls)"))
        << kivtest::ReadFile(kDaemonLog);

    // The same table runs over both transports, so TLS must not change a single byte of an answer.
    for (const bool underTLS : {false, true}) {
        SCOPED_TRACE(underTLS ? "tls" : "plain");
        const uint16_t port = underTLS ? tls : plain;
        // A null CA is what makes Client speak plain TCP.
        X509* trust = underTLS ? ca.cert.get() : nullptr;
        for (const auto& c : forwardingCases()) {
            SCOPED_TRACE(c.name);
            // A new connection for each case, because the server closes it after every answer.
            Client cl(port, trust);
            ASSERT_TRUE(cl.ok());
            cl.send(c.request);
            bool closed = false;
            EXPECT_EQ(cl.readAll(&closed), c.answer);
            EXPECT_TRUE(closed);
        }
        checkEcho(port, trust);
    }
    // The expected answers show only that these headers are absent. The log shows that they were
    // dropped, and for which reason.
    EXPECT_TRUE(logHas("dropped response header Connection — hop-by-hop header"));
    EXPECT_TRUE(logHas("dropped response header X-Bad — CR/LF in value"));

    // A child that exits while its request waits: answered at once.
    Client c(plain, nullptr);
    // Kept to the end because it makes the child behind the plain port exit, and the cases above
    // need that child.
    c.send("GET /exit HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readAll(), errorResponse(503, "Service Unavailable", "Worker disconnected"));
}

TEST(HTTPE2E, CopiesOfARequestReachTheChildOnce) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const uint16_t port = freePort();
    // A window wide enough for a loaded machine; the copies go back to back, and whichever
    // the front takes first leads.
    auto run = RunKiv({"run", KIV_HTTP_CHILD, dir / "dd.log", "-name", "dd", "-server",
                       "http://127.0.0.1:" + std::to_string(port), "-micro_dedupe", "500"},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(port) + " (http)"));
    // Both connections are made before either request is sent, so that connection setup does not
    // push the copies apart.
    Client a(port, nullptr), b(port, nullptr);
    // The two requests differ only in X-Request-Id, which must not stop them from counting as
    // copies.
    a.send("GET /count HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n");
    b.send("GET /count HTTP/1.1\r\nX-Request-Id: 2\r\n\r\n");
    const std::string first = a.readAll();
    // The child answers with a running count, so "1" means that this was the first request it saw.
    EXPECT_EQ(first, okHead(1) + "1");
    EXPECT_EQ(b.readAll(), first) << "the copy gets the same bytes";
    EXPECT_TRUE(logHas("micro-dedupe dd: duplicate GET /count from 127.0.0.1"));
    // Another path is another request.
    Client c(port, nullptr);
    c.send("GET /count?x HTTP/1.1\r\n\r\n");
    // The count shows what reached the child: 1 for the pair and 2 for this one. Had the second
    // copy been forwarded too, this would not be 2. It also shows that the query takes part in the
    // comparison.
    EXPECT_EQ(c.readAll(), okHead(1) + "2");
}

// ---- WebSocket ----

// A real browser: the page a child serves opens a WebSocket to the same listener.
TEST(HTTPE2E, ABrowserLoadsAPageAndTalksOverAWebSocket) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string browserDir = KIV_BROWSER_DIR;
    // Checked before any daemon is started, so a machine without the browser skips the test at no
    // cost.
    if (::access((browserDir + "/node_modules/playwright-core").c_str(), R_OK) != 0 ||
        ::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium or playwright-core missing (make browser-deps installs them)";
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const uint16_t port = freePort();
    auto run = RunKiv({"run", KIV_HTTP_CHILD, dir / "br.log", "-name", "br", "-server",
                       "http://127.0.0.1:" + std::to_string(port)},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(port) + " (http)"));
    // The `&&` keeps node from running in the wrong directory, and `timeout` bounds a browser that
    // hangs by making the command fail. Stderr is folded into the output, so a stray warning also
    // breaks the exact comparison below.
    const std::string cmd =
        "cd '" + browserDir + "' && HOME='" + std::string(dir / "") +
        "' timeout 120 node ws_page.js http://127.0.0.1:" + std::to_string(port) + "/page 2>&1";
    std::string out;
    // If popen fails, `out` stays empty and the comparison after this block reports it.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    }
    EXPECT_EQ(out,
              "{\"got\":[\"text:hello\",\"binary:1,2,3\"],\"code\":4001,\"reason\":\"bye\"}\n");
}

// One frame as read from the wire. A default one, with op -1, is what next() returns when the
// stream ends before a frame header.
struct WSMsg {
    bool fin = false;
    int op = -1; // -1: the stream ended
    std::string payload;
};

// Does the upgrade in its constructor, then builds and parses frames by hand, which lets tests
// send fragments, broken headers and unanswered pings that a library would not allow.
class WSClient {
public:
    WSClient(uint16_t port, X509* ca, const std::string& path = "/sock") : c_(port, ca) {
        // The key is fixed, so the Sec-WebSocket-Accept value derived from it is a constant that
        // the conversation can compare.
        c_.send("GET " + path +
                " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
        // Reads a byte at a time so as to stop exactly at the blank line. A larger read could
        // swallow the start of a frame sent right behind the head, and next() would then be out of
        // step. If the server closes early, the head is left short.
        while (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0) {
            const std::string b = c_.read(1);
            if (b.empty()) break;
            head_ += b;
        }
    }
    const std::string& head() const { return head_; }
    Client& raw() { return c_; }

    // One masked frame.
    void send(int op, std::string_view payload, bool fin = true) {
        std::string f;
        // The top bit marks the last fragment and the low four bits hold the opcode, so a whole
        // text message starts with 0x81.
        f += static_cast<char>((fin ? 0x80 : 0) | op);
        const size_t n = payload.size();
        // Up to 125 the length sits in the second byte, whose top bit says that the frame is
        // masked. Above that, 126 announces two more bytes, high one first: 60000 is sent as 0xEA
        // 0x60. There is no 64-bit form here, so a payload must stay below 65536 bytes.
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        }
        // The protocol requires clients to mask their frames, but the server reads the key from
        // the frame, so a constant one does.
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(key, 4);
        for (size_t i = 0; i < n; ++i)
            f += static_cast<char>(payload[i] ^ key[i % 4]);
        c_.send(f);
    }
    // The next frame from the server; pings are answered and skipped unless `pings`.
    WSMsg next(bool pings = false) {
        // Goes round again only after answering a ping; every other frame, pongs and closes
        // included, is returned.
        for (;;) {
            WSMsg m;
            const std::string h = c_.read(2);
            // `m` is still in its default state here, so the caller sees op -1.
            if (h.size() < 2) return m;
            m.fin = (h[0] & 0x80) != 0;
            m.op = h[0] & 0x0f;
            uint64_t n = static_cast<unsigned char>(h[1]) & 0x7f;
            // 126 and 127 in the length field are markers for a 2-byte or 8-byte length that
            // follows.
            const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
            if (extra) {
                const std::string l = c_.read(static_cast<size_t>(extra));
                n = 0;
                // Big-endian, so 0xEA 0x60 gives 60000. The bytes are taken as unsigned, since a
                // signed 0xEA would be negative and spoil the sum.
                for (unsigned char b : l)
                    n = (n << 8) | b;
            }
            m.payload = c_.read(n);
            // The pong must carry the ping's payload back. With `pings` true the ping goes to the
            // caller unanswered, which is how a test plays a silent peer.
            if (m.op == 9 && !pings) {
                send(10, m.payload);
                continue;
            }
            return m;
        }
    }

private:
    Client c_;
    std::string head_;
};

// A close frame's payload is the code in two bytes, high one first, then the reason: 4001 becomes
// 0x0F 0xA1.
std::string closePayload(int code, const std::string& reason) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    return p + reason;
}

// Four sessions, each on a connection of its own because each ends with the connection closed: a
// close by the child, one with a code that may not be sent, one by the client, and a frame too
// large to accept.
void wsConversation(uint16_t port, X509* ca) {
    {
        WSClient ws(port, ca);
        ASSERT_EQ(ws.head(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                             "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        ws.send(1, "hello");
        WSMsg m = ws.next();
        EXPECT_EQ(m.op, 1);
        EXPECT_TRUE(m.fin);
        EXPECT_EQ(m.payload, "hello");
        // A fragmented binary message arrives whole, with its first fragment's type.
        ws.send(2, "ab", false);
        // Opcode 0 continues the message begun by the binary frame, and only the last fragment
        // carries the final bit.
        ws.send(0, "cd", false);
        ws.send(9, "mid"); // a ping between fragments is answered at once
        ws.send(0, "ef");
        // The pong comes first because control frames may pass between fragments, while the
        // message has to wait for its last part.
        m = ws.next(true);
        EXPECT_EQ(m.op, 10);
        EXPECT_EQ(m.payload, "mid");
        m = ws.next();
        EXPECT_EQ(m.op, 2);
        EXPECT_EQ(m.payload, "abcdef");
        // Large enough to need the 16-bit length in both directions, and within what send() can
        // encode.
        const std::string big(60000, 'x');
        ws.send(1, big);
        m = ws.next();
        EXPECT_EQ(m.payload.size(), big.size());
        ws.send(1, "raw:XYZ");
        // Read as plain bytes, since next() would take "XY" for a frame header. Taking exactly
        // three leaves the stream at the start of the next frame.
        EXPECT_EQ(ws.raw().read(3), "XYZ") << "writeRaw goes out unframed";
        ws.send(1, "stats:r1");
        m = ws.next();
        // This worker is started without ping options, and the ping the client sent earlier does
        // not count, so there is nothing to report yet.
        EXPECT_NE(m.payload.find("\"count\":0"), std::string::npos) << m.payload;
        EXPECT_NE(m.payload.find("\"last\":null"), std::string::npos) << m.payload;
        ws.send(1, "close:4001");
        m = ws.next();
        EXPECT_EQ(m.op, 8);
        EXPECT_EQ(m.payload.substr(0, 64), closePayload(4001, "bye"));
        bool closed = false;
        // Nothing may follow the close frame but the end of the connection.
        EXPECT_EQ(ws.raw().readAll(&closed).size(), 0u);
        EXPECT_TRUE(closed);
    }
    {
        WSClient ws(port, ca);
        // The WebSocket standard's close codes end at 4999, so 5000 is replaced by 1000 while the
        // reason is kept.
        ws.send(1, "close:5000");
        const WSMsg m = ws.next();
        EXPECT_EQ(m.payload, closePayload(1000, "bye")) << "a code a peer may not be sent";
    }
    {
        WSClient ws(port, ca);
        ws.send(8, closePayload(1001, "done"));
        const WSMsg m = ws.next();
        EXPECT_EQ(m.op, 8);
        EXPECT_EQ(m.payload, closePayload(1001, "done")) << "the client's close is echoed";
        bool closed = false;
        EXPECT_EQ(ws.raw().readAll(&closed), "");
        EXPECT_TRUE(closed);
    }
    {
        // The header sent here is 0x82, a final binary frame, then 0xFF, the mask bit with marker
        // 127, then eight length bytes that spell 2^32. The explicit size of 10 keeps the zero
        // bytes, at which a C string would end.
        WSClient ws(port, ca);
        // A 64-bit length with its upper half set.
        ws.raw().send(std::string("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x00", 10));
        bool closed = false;
        // This time there is no close frame: the connection just ends. The daemon's log line for
        // it is checked by the test that runs this conversation.
        EXPECT_EQ(ws.raw().readAll(&closed), "");
        EXPECT_TRUE(closed);
    }
}

TEST(HTTPE2E, WebSocketSessionsPlainAndUnderTLS) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const ServerTLS tlsFiles(dir);
    const auto& ca = tlsFiles.ca;
    const std::string& cert = tlsFiles.cert;
    const std::string& key = tlsFiles.key;
    const uint16_t plain = freePort(), tls = freePort();
    auto run = RunKiv({"run", KIV_HTTP_CHILD, dir / "wp.log", "-name", "wp", "-server",
                       "ws://127.0.0.1:" + std::to_string(plain)},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    run = RunKiv({"run", KIV_HTTP_CHILD, dir / "wt.log", "-name", "wt", "-server",
                  "ws://127.0.0.1:" + std::to_string(tls), "-tls_cert", cert, "-tls_key", key},
                 {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(tls) + " (ws tls)"))
        << kivtest::ReadFile(kDaemonLog);
    {
        SCOPED_TRACE("plain");
        wsConversation(plain, nullptr);
    }
    {
        SCOPED_TRACE("tls");
        wsConversation(tls, ca.cert.get());
    }
    EXPECT_TRUE(logHas("oversized ws frame from 127.0.0.1 — closing"));
}

TEST(HTTPE2E, PingsSetPingAndAParkedSession) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const uint16_t port = freePort();
    auto run = RunKiv({"run", KIV_HTTP_CHILD, dir / "pg.log", "-name", "pg", "-server",
                       "ws://127.0.0.1:" + std::to_string(port), "-ping_interval", "200",
                       "-ping_timeout", "100", "-ping_miss", "2", "--session_persist"},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(port) + " (ws)"));
    // Silent: two pings, then the close.
    {
        WSClient ws(port, nullptr);
        // Taken after the handshake, so slightly later than the server's own start. The bounds
        // below allow for that: the first ping is due after 200 ms and checked against 150, the
        // close follows the second ping at about 400 and is checked against 350.
        const auto start = std::chrono::steady_clock::now();
        WSMsg m = ws.next(true);
        EXPECT_EQ(m.op, 9);
        EXPECT_EQ(m.payload.size(), 8u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        // Passing true leaves each ping unanswered, so this is the second miss in a row, the
        // number -ping_miss allows.
        m = ws.next(true);
        EXPECT_EQ(m.op, 9);
        m = ws.next(true);
        EXPECT_EQ(m.op, 8);
        EXPECT_EQ(m.payload, closePayload(1001, "ping timeout"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    }
    // Answered pings are counted; setPing from the child moves the next ping away.
    {
        WSClient ws(port, nullptr);
        WSMsg m = ws.next(true);
        ASSERT_EQ(m.op, 9);
        // Answered by hand because next(true) returned the ping without replying. This one pong is
        // the "count":1 looked for below.
        ws.send(10, m.payload);
        ws.send(1, "stats:r2");
        m = ws.next();
        EXPECT_NE(m.payload.find("\"count\":1"), std::string::npos) << m.payload;
        // The first three are the values given on the command line, as the child sees them.
        for (const char* want : {"\"interval\":200", "\"timeout\":100", "\"miss\":2", "\"n5m\":1"})
            EXPECT_NE(m.payload.find(want), std::string::npos) << want << " in " << m.payload;
        // A minute's interval puts the next ping well past the rest of the test, so the restart
        // below is not disturbed by a missed one.
        ws.send(1, "ping:60000,0,0");
        EXPECT_EQ(ws.next().payload, "ping set");
        ws.send(1, "stats:r3");
        m = ws.next();
        EXPECT_NE(m.payload.find("\"interval\":60000"), std::string::npos) << m.payload;

        // Parked across a restart: the next child gets the session and answers it.
        auto restart = RunKiv({"restart", "pg"}, {}, 20000);
        ASSERT_EQ(restart.status, 0) << restart.output;
        // The message must not be sent before the new child holds the session, and the child's log
        // is where that shows.
        ASSERT_TRUE(kivtest::Eventually(
            [&] {
                return kivtest::ReadFile(dir / "pg.log").find("\"_sessionType\":\"moved\"") !=
                       std::string::npos;
            },
            20s))
            << kivtest::ReadFile(dir / "pg.log");
        // Sent on the same socket with no new handshake, so an echo proves that the connection
        // outlived the child that first served it.
        ws.send(1, "after");
        m = ws.next();
        EXPECT_EQ(m.payload, "after");
    }
}

} // namespace
