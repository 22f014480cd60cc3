// Crash reports against loopback HTTP(S) receivers: body, headers and signature as sent,
// methods, debounce, answers that fail, redirects, receivers that never answer, log tails
// read with the worker user's rights, and URLs kept out of log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "safeio/fd.hpp"
#include "support.hpp"
#include "text/text.hpp"
#include "tls_identity.hpp"
#include "workers/crash_hook.hpp"
#include "workers/launch.hpp"
#include "workers/worker.hpp"

namespace wk = kiv::workers;
using namespace std::chrono_literals;

namespace {

// ---- receivers ----

struct Seen {
    std::string method, target, body;
    // A header sent twice keeps its last value, because each line is assigned to its name.
    std::map<std::string, std::string> headers; // names in lower case
    // Use this to check that a header is absent: operator[] would insert an empty entry for the
    // missing name.
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

using kivtest::CertPtr;
using kivtest::CtxPtr;
using kivtest::Identity;
using kivtest::KeyPtr;
using kivtest::selfSigned;

// An HTTP/1.1 server on 127.0.0.1 (plain, or TLS with the given identity). Each path answers
// with a fixed raw response; a path mapped to "" never answers.
class Receiver {
public:
    explicit Receiver(const Identity* tls = nullptr) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which,
        // and url() builds on it.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_.get(), 16) != 0)
            throw std::runtime_error("listen on 127.0.0.1:0 failed");
        socklen_t l = sizeof sa;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &l);
        port_ = ntohs(sa.sin_port);
        if (tls) {
            // SSL_write to a client that gave up must fail, not end the test binary.
            ::signal(SIGPIPE, SIG_IGN);
            ctx_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate(ctx_.get(), tls->cert.get());
            SSL_CTX_use_PrivateKey(ctx_.get(), tls->key.get());
        }
        // Started last, because run() reads the socket and the TLS context without a lock and both
        // must be complete by then.
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        // An idle run() sees the flag within about 20 ms. The join has to come before the members
        // are destroyed, since the thread uses them until it returns.
        stop_ = true;
        thread_.join();
    }

    // Routes may be added while the server runs, hence the lock. The path is given without a
    // query, because the query is cut off before the lookup.
    void on(const std::string& path, std::string response) {
        std::lock_guard l(mu_);
        routes_[path] = std::move(response);
    }
    std::string url(const std::string& pathAndQuery) const {
        return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               pathAndQuery;
    }
    // Hands out requests in the order they arrived, each one once, and gives nullopt if none comes
    // within the wait. A request is queued before its answer is sent, so having it does not mean
    // that the sender has finished.
    std::optional<Seen> next(std::chrono::milliseconds wait = 5s) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, wait, [&] { return !seen_.empty(); })) return std::nullopt;
        Seen s = std::move(seen_.front());
        seen_.pop_front();
        return s;
    }
    int handshakesFailed() const { return failedHandshakes_; }

private:
    void run() {
        // Keeps unanswered sockets open until the server stops. Closing them would show the client
        // an ended connection instead of a silent one.
        std::vector<kiv::Fd> held; // connections that are never answered
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            // The short time-out lets the loop look at stop_ again even when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            kiv::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            // Connections are served one at a time on this thread, so a client that stops sending
            // may block a single read for two seconds at most.
            timeval tv{2, 0};
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = nullptr;
            if (ctx_) {
                ssl = SSL_new(ctx_.get());
                SSL_set_fd(ssl, c.get());
                // A failed handshake ends here, before any request is read, so it never appears in
                // next(). The socket closes as c goes out of scope.
                if (SSL_accept(ssl) != 1) {
                    ++failedHandshakes_;
                    SSL_free(ssl);
                    continue;
                }
            }
            // Gives plain and TLS connections the same reading interface; in both, a result of 0
            // or less means the end of data or a failure.
            auto recvSome = [&](char* buf, size_t n) -> long {
                return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(c.get(), buf, n, 0);
            };
            auto sendAll = [&](const std::string& s) {
                // On plain sockets MSG_NOSIGNAL prevents SIGPIPE. SSL_write has no such flag,
                // which is why the constructor ignores the signal for TLS.
                if (ssl)
                    SSL_write(ssl, s.data(), static_cast<int>(s.size()));
                else
                    (void)::send(c.get(), s.data(), s.size(), MSG_NOSIGNAL);
            };
            // One request is read per connection, which is closed after the answer, so each hop of
            // a redirect arrives on a new connection.
            std::optional<Seen> req = readRequest(recvSome);
            if (req) {
                // Without a "?" find returns npos and the whole target is kept; "/hook?token=abc"
                // becomes "/hook".
                const std::string path = req->target.substr(0, req->target.find('?'));
                std::string response;
                {
                    // The answer is picked and the request queued under one lock, but sending
                    // happens after it is released, so a slow client cannot hold up on() or
                    // next(). A path without a route is queued too and gets the 404.
                    std::lock_guard l(mu_);
                    response = routes_.count(path) ? routes_[path]
                                                   : "HTTP/1.1 404 Not Found\r\n"
                                                     "Content-Length: 0\r\n\r\n";
                    seen_.push_back(*req);
                }
                cv_.notify_all();
                if (response.empty()) {
                    // SSL_free leaves a descriptor set with SSL_set_fd open, so the connection
                    // stays up and silent after it moves into held.
                    if (ssl) SSL_free(ssl);
                    held.push_back(std::move(c));
                    continue;
                }
                sendAll(response);
            }
            if (ssl) {
                // Sends the TLS closing alert, so the client can tell a finished answer from one
                // that was cut off.
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        }
    }

    template <class R> static std::optional<Seen> readRequest(R& recvSome) {
        std::string data;
        char buf[4096];
        size_t headEnd;
        // One read may bring part of the head, or the head and some of the body, so data is
        // collected until the blank line shows up.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const long n = recvSome(buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<size_t>(n));
        }
        Seen s;
        const auto lines = kiv::text::Split(data.substr(0, headEnd), "\r\n");
        const auto first = kiv::text::Split(lines.at(0), " ");
        s.method = first.at(0);
        s.target = first.at(1);
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t colon = lines[i].find(':');
            s.headers[kiv::text::ToLower(lines[i].substr(0, colon))] =
                std::string(kiv::text::TrimSpace(lines[i].substr(colon + 1)));
        }
        const size_t length = s.has("content-length") ? std::stoul(s.headers["content-length"]) : 0;
        // Skips the four bytes of the blank line. What follows may already be part of the body,
        // and the loop below fetches only the rest.
        s.body = data.substr(headEnd + 4);
        while (s.body.size() < length) {
            const long n = recvSome(buf, sizeof buf);
            // A body that ends early is returned as far as it came, so a test sees the short text
            // rather than no request.
            if (n <= 0) break;
            s.body.append(buf, static_cast<size_t>(n));
        }
        return s;
    }

    kiv::Fd fd_;
    int port_ = 0;
    CtxPtr ctx_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failedHandshakes_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> routes_;
    std::deque<Seen> seen_;
    std::thread thread_;
};

const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
// Content-Length has to match the bytes after the blank line, here 2 for "ok"; the same goes for
// the 4 of "oops" below.
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops";
// The target goes into Location unchanged, so callers can pass a bare path or a complete URL.
std::string redirect(int code, const std::string& to) {
    return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + to +
           "\r\nContent-Length: 0\r\n\r\n";
}

// ---- worker side ----

class Lines {
public:
    void add(std::string_view s) {
        {
            // The lock is released before the notification, so a woken waiter can take it at once.
            std::lock_guard l(mu_);
            v_.emplace_back(s);
        }
        cv_.notify_all();
    }
    bool waitFor(const std::string& part, std::chrono::milliseconds d = 5s) {
        std::unique_lock l(mu_);
        // Looks through all lines stored so far on each wake-up, so a line that was logged before
        // the call counts as well.
        return cv_.wait_for(l, d, [&] {
            for (const auto& s : v_)
                if (s.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> all() {
        // Returns a copy, which the caller can walk through while more lines are being added.
        std::lock_guard l(mu_);
        return v_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> v_;
};

struct Hooked {
    wk::WorkerPtr w = std::make_shared<wk::Worker>();
    wk::ChildPtr c = std::make_shared<wk::Children>();
    std::shared_ptr<Lines> log = std::make_shared<Lines>();

    explicit Hooked(wk::CrashHookConfig cfg) {
        w->Edit()->Name = "web";
        w->Edit()->CrashHookCfg = std::make_shared<wk::CrashHookConfig>(std::move(cfg));
        // The sink holds its own reference to the lines instead of using this, so a message logged
        // after Hooked is gone still has somewhere to go.
        w->workerLog.Set(
            [l = log](std::string_view m, const kiv::logger::LineMeta&) { l->add(m); });
        c->Worker = w;
        // These two values return in the report as "instance":1 and "error_restarts":2.
        c->Index = 1;
        c->ErrorRestarts = 2;
    }
    // Clears the link back to the worker, so a child still referenced elsewhere no longer leads to
    // it.
    ~Hooked() { c->Worker.reset(); }
    void fire(int code = 3, const std::string& signal = "") {
        // The extra 700 microseconds show that the run time is cut to whole milliseconds: the
        // report must say 1500, not 1501.
        wk::fireCrashHook(w, c, code, signal, 1500ms + 700us);
    }
    void forgetLastCall() {
        std::lock_guard l(w->crashHookMu);
        // The default time stands for "no call yet", so the next fire() is not held back by the
        // debounce window. The lock is the one that guards this field.
        w->crashHookLastFired = {};
    }
};

// Works out the expected signature directly with OpenSSL. SHA-256 gives 32 bytes, so the result
// has 64 hex digits.
std::string hmacHex(const std::string& key, const std::string& body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
    return kiv::text::HexEncode(std::string(reinterpret_cast<char*>(mac), len));
}

class CrashHook : public ::testing::Test {
protected:
    void TearDown() override {
        // The time-out and the extra CA file are process-wide settings, so a test that changed
        // them must not pass them on to the next.
        wk::SetCrashHookTimeout(1s);
        wk::SetCrashHookExtraCAFile("");
    }
};

// ---- body, headers, methods ----

TEST_F(CrashHook, PostCarriesTheReportSignedOverTheRawBody) {
    kivtest::TempDir dir;
    Receiver rx;
    rx.on("/hook", kNoContent);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/hook");
    cfg.Secret = "s3cret";
    cfg.LogLines = 3;
    // Selects the output log although an error log exists too, and shows that upper case is
    // accepted. The last three of its four lines are "b <&>", "c" and "d".
    cfg.LogSource = "OUT";
    Hooked h(cfg);
    h.w->Edit()->LogFile = dir.Write("out.log", "a\nb <&>\nc\nd\n");
    h.w->Edit()->ErrorLogFile = dir.Write("err.log", "error line\n");
    h.fire();

    auto got = rx.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->target, "/hook");
    EXPECT_EQ(got->headers["content-type"], "application/json");
    EXPECT_EQ(got->headers["x-kiv-worker"], "web");
    EXPECT_EQ(got->headers["x-kiv-event"], "crash");
    // The HMAC is taken over the bytes that arrived, not over JSON built anew, as a receiver would
    // have to do it.
    EXPECT_EQ(got->headers["x-kiv-signature"], "sha256=" + hmacHex("s3cret", got->body));
    const std::regex body(
        R"(\{"worker":"web","instance":1,"exit_code":3,"runtime_ms":1500,"error_restarts":2,)"
        R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","log":"b \\u003c\\u0026\\u003e\\nc\\nd"\})");
    EXPECT_TRUE(std::regex_match(got->body, body)) << got->body;
}

TEST_F(CrashHook, SignalDeathNamesTheSignalAndAMissingLogIsLeftOut) {
    Receiver rx;
    rx.on("/hook", kNoContent);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/hook");
    cfg.LogLines = 5;
    Hooked h(cfg);
    // With no LogSource set the error log is the one read. As it does not exist, the report still
    // goes out, just without a "log" field.
    h.w->Edit()->ErrorLogFile = "/nonexistent/err.log";
    // The text that SignalDecoder returns must reach "exit_signal" unchanged, and "exit_code" is
    // sent even when it is 0.
    h.fire(0, wk::SignalDecoder(9));
    auto got = rx.next();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has("x-kiv-signature"));
    EXPECT_NE(got->body.find(R"x("exit_code":0,"exit_signal":"ç202-SIGKILLçR-(ç11-9çR-)")x"),
              std::string::npos)
        << got->body;
    EXPECT_EQ(got->body.find("\"log\""), std::string::npos) << got->body;
}

TEST_F(CrashHook, MethodDecidesBetweenGetWithoutBodyAndPost) {
    struct Case {
        std::string method, sent;
    } cases[] = {{"get", "GET"}, {"GET", "GET"}, {"PUT", "POST"}, {"", "POST"}};
    Receiver rx;
    rx.on("/hook", kNoContent);
    for (const auto& k : cases) {
        wk::CrashHookConfig cfg;
        cfg.URL = rx.url("/hook");
        cfg.Method = k.method;
        // A secret is set for each method, so a missing signature on a GET comes from the method
        // and not from a missing key.
        cfg.Secret = "key";
        // The time of the last call is stored on the worker, so a new one per case keeps the
        // debounce from swallowing the later calls.
        Hooked h(cfg);
        h.fire();
        auto got = rx.next();
        ASSERT_TRUE(got) << k.method;
        EXPECT_EQ(got->method, k.sent) << k.method;
        const bool get = k.sent == "GET";
        EXPECT_EQ(got->body.empty(), get) << k.method;
        EXPECT_EQ(got->has("content-type"), !get) << k.method;
        EXPECT_EQ(got->has("x-kiv-signature"), !get) << k.method;
        EXPECT_EQ(got->headers["x-kiv-event"], "crash") << k.method;
    }
}

TEST_F(CrashHook, DebounceWindowRunsFromTheLastCallSent) {
    // Five seconds is the least the window can be: 1000 is raised to 5000 ms, while 8000 stays as
    // it is.
    for (auto [debounce, window] : {std::pair{1000, 5000ms}, std::pair{8000, 8000ms}}) {
        wk::CrashHookConfig c;
        c.Debounce = debounce;
        EXPECT_EQ(wk::effectiveDebounce(c), window);
    }

    Receiver rx;
    rx.on("/hook", kNoContent);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/hook");
    cfg.Debounce = 1000;
    Hooked h(cfg);
    h.fire();
    ASSERT_TRUE(rx.next());
    h.fire(); // inside the window
    EXPECT_FALSE(rx.next(300ms));
    {
        std::lock_guard l(h.w->crashHookMu);
        // Moves the stored time back instead of sleeping. Six seconds is just past the five-second
        // window, so the next call must go out.
        h.w->crashHookLastFired -= 6s;
    }
    h.fire();
    EXPECT_TRUE(rx.next());
    {
        // The clock was set back: the last call seems to lie in the future.
        std::lock_guard l(h.w->crashHookMu);
        // The elapsed time is now about minus one hour. Merely comparing it with the window would
        // hold back calls until the clock had caught up, so a time in the future must not block.
        h.w->crashHookLastFired += 1h;
    }
    h.fire();
    EXPECT_TRUE(rx.next());
}

TEST_F(CrashHook, NoURLSendsNothing) {
    Receiver rx;
    wk::CrashHookConfig cfg;
    cfg.Secret = "only a secret";
    Hooked h(cfg);
    h.fire();
    EXPECT_FALSE(rx.next(300ms));
    std::lock_guard l(h.w->crashHookMu);
    // A call that was not sent must not open a debounce window, so the stored time keeps its
    // default.
    EXPECT_EQ(h.w->crashHookLastFired, wk::Time{});
}

// ---- answers, redirects, time-outs ----

TEST_F(CrashHook, FailedAnswerIsLoggedOnceWithoutCredentialsOrQuery) {
    Receiver rx;
    rx.on("/hook", kServerError);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/hook?token=abc").replace(7, 0, "ann:pw@");
    Hooked h(cfg);
    h.fire();
    auto got = rx.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, "/hook?token=abc");
    // User and password travel in the Authorization header and the query in the target, whereas
    // the log line expected below contains neither.
    EXPECT_EQ(got->headers["authorization"], "Basic " + kiv::text::Base64Encode("ann:pw"));
    const std::string want = "ç64-[ç196-Webhookç64-]çR- ç1-500 Internal Server ErrorçR- from ç6-" +
                             rx.url("/hook") + "çR-";
    ASSERT_TRUE(h.log->waitFor(want)) << ::testing::PrintToString(h.log->all());
    // Leaves time for a second line to arrive; without the pause the count could be taken too
    // early to notice it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.log->all().size(), 1u);
}

TEST_F(CrashHook, RedirectChainIsFollowed) {
    Receiver rx;
    rx.on("/a", redirect(307, "/b"));             // repeats the POST
    rx.on("/b", redirect(302, rx.url("/c?x=1"))); // turns it into a GET
    rx.on("/c", kOK);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/a");
    cfg.Secret = "k";
    Hooked h(cfg);
    h.fire();
    // The declarators are initialised from left to right, so a, b and c hold the hops in the order
    // they were made.
    auto a = rx.next(), b = rx.next(), c = rx.next();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b->method, "POST");
    EXPECT_EQ(b->body, a->body);
    // The repeated POST carries the same body, so its signature must be the same too. The GET
    // after the 302 has no body and therefore no signature.
    EXPECT_EQ(b->headers["x-kiv-signature"], a->headers["x-kiv-signature"]);
    EXPECT_EQ(c->method, "GET");
    EXPECT_EQ(c->target, "/c?x=1");
    EXPECT_TRUE(c->body.empty());
    EXPECT_FALSE(c->has("x-kiv-signature"));
    EXPECT_EQ(c->headers["x-kiv-worker"], "web");
    // Gives a late message the chance to appear before the log is checked to be empty, as a
    // delivered report logs nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(h.log->all().empty()) << ::testing::PrintToString(h.log->all());
}

TEST_F(CrashHook, RedirectLoopStopsAfterTen) {
    Receiver rx;
    rx.on("/loop", redirect(302, "/loop"));
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/loop");
    Hooked h(cfg);
    h.fire();
    // Waiting for this line first means that the chain is over before the requests are counted.
    EXPECT_TRUE(h.log->waitFor("failed: stopped after 10 redirects"));
    int calls = 0;
    while (rx.next(100ms))
        ++calls;
    // The first request plus ten followed redirects make eleven; the eleventh redirect answer is
    // not followed.
    EXPECT_EQ(calls, 11);
}

TEST_F(CrashHook, FailuresToSendAreLogged) {
    Receiver rx;
    rx.on("/silent", ""); // reads the request, never answers
    // Short enough for the silent receiver to time out well inside the two-second bound checked
    // for each case.
    wk::SetCrashHookTimeout(300ms);
    // Each line is only the part to look for. The refused connection stops at "failed: " because
    // the reason behind it comes from the system.
    struct Case {
        std::string url, line;
    } cases[] = {
        {rx.url("/silent"), "request to ç6-" + rx.url("/silent") + "çR- failed: timed out"},
        {"http://127.0.0.1:1/x?secret=1", "request to ç6-http://127.0.0.1:1/xçR- failed: "},
        {"ftp://127.0.0.1/x", "failed: unsupported protocol scheme \"ftp\""},
        {"http://exa mple/?q", "invalid URL ç1-http://exa mple/çR-: "},
    };
    for (const auto& k : cases) {
        wk::CrashHookConfig cfg;
        cfg.URL = k.url;
        Hooked h(cfg);
        const auto start = std::chrono::steady_clock::now();
        h.fire();
        EXPECT_TRUE(h.log->waitFor(k.line)) << k.url << ::testing::PrintToString(h.log->all());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << k.url;
        // The query strings of the cases contain "secret" or "?q", so finding either in a line
        // means that a query reached the log.
        for (const auto& l : h.log->all()) {
            EXPECT_EQ(l.find("secret"), std::string::npos) << l;
            EXPECT_EQ(l.find("?q"), std::string::npos) << l;
        }
    }
}

// ---- TLS ----

TEST_F(CrashHook, TLSPeerMustBeTrustedForTheHost) {
    // A handshake of the instrumented build on a loaded machine may outlast the usual second.
    wk::SetCrashHookTimeout(10s);
    kivtest::TempDir dir;
    // Delivery takes both conditions: a trusted certificate and a name that fits the address. The
    // second case lacks the trust, the third has it but names another host.
    struct Case {
        const char* san;
        bool trusted;
        bool delivered;
    } cases[] = {{"IP:127.0.0.1", true, true},
                 {"IP:127.0.0.1", false, false},
                 {"DNS:other.example", true, false}};
    for (const auto& k : cases) {
        auto id = selfSigned(k.san);
        const std::string ca = dir / "ca.pem";
        // The certificate is self-signed, so writing it out as the CA file is enough to make the
        // client trust it.
        FILE* f = fopen(ca.c_str(), "w");
        PEM_write_X509(f, id.cert.get());
        fclose(f);
        wk::SetCrashHookExtraCAFile(k.trusted ? ca : "");
        Receiver rx(&id);
        rx.on("/hook", kNoContent);
        wk::CrashHookConfig cfg;
        cfg.URL = rx.url("/hook");
        Hooked h(cfg);
        h.fire();
        if (k.delivered) {
            EXPECT_TRUE(rx.next()) << k.san;
        } else {
            // Waits for the failure to be logged first, so the short check for a request runs when
            // the attempt is already over.
            EXPECT_TRUE(h.log->waitFor("failed: ")) << k.san;
            EXPECT_FALSE(rx.next(100ms)) << k.san;
        }
    }
}

// ---- log tails ----

TEST_F(CrashHook, TailFileKeepsTheLastLines) {
    kivtest::TempDir dir;
    const std::string big(1024 * 1024, 'x');
    // A final newline does not start another line, and blank lines at the end are dropped:
    // "a\nb\n\n\n" gives "a\nb" even when five lines are asked for. Asking for 0 lines gives
    // nothing.
    struct Case {
        std::string content;
        int n;
        std::string want;
    } cases[] = {
        {"a\nb\nc\nd\n", 3, "b\nc\nd"},
        {"a\nb\nc\nd", 3, "b\nc\nd"},
        {"a\nb\n\n\n", 5, "a\nb"},
        {"one\n", 3, "one"},
        {"", 3, ""},
        {"a\nb\n", 0, ""},
    };
    for (const auto& k : cases) {
        const std::string p = dir.Write("f.log", k.content);
        EXPECT_EQ(wk::tailFile(p, k.n), k.want) << ::testing::PrintToString(k.content);
    }
    // Two lines of 5000 characters: asking for one must return the last in full, without its
    // newline.
    const std::string lines = std::string(5000, 'y') + "\n" + std::string(5000, 'z') + "\n";
    EXPECT_EQ(wk::tailFile(dir.Write("long.log", lines), 1), std::string(5000, 'z'));
    // The file is 1 MiB without a newline, yet only 256 KiB come back, so the tail is capped by
    // size as well as by lines.
    EXPECT_EQ(wk::tailFile(dir.Write("big.log", big), 2), std::string(256 * 1024, 'x'));
    // The link leads to a file that was just read successfully, so the empty result shows that
    // symbolic links are not followed.
    ASSERT_EQ(::symlink((dir / "long.log").c_str(), (dir / "link.log").c_str()), 0);
    EXPECT_EQ(wk::tailFile(dir / "link.log", 1), "");
    EXPECT_EQ(wk::tailFile(dir / "missing.log", 1), "");
}

TEST_F(CrashHook, LogTailIsReadWithTheWorkerUsersRights) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivhook");
    kivtest::TempDir dir;
    // Lets the other user pass through the directory; otherwise its own file would be out of reach
    // as well and the test could not tell the two cases apart.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string own = dir.Write("own.log", "the user's line\n", 0600);
    ASSERT_EQ(::chown(own.c_str(), user.uid, user.gid), 0);
    // Mode 0600 and no chown: the file stays with root, so the worker's user has no right to read
    // it.
    const std::string rootOnly = dir.Write("root.log", "root's line\n", 0600);

    Receiver rx;
    rx.on("/hook", kNoContent);
    wk::CrashHookConfig cfg;
    cfg.URL = rx.url("/hook");
    cfg.LogLines = 1;
    Hooked h(cfg);
    h.w->Edit()->User = user.name;
    for (const auto& [file, logged] : {std::pair{own, true}, std::pair{rootOnly, false}}) {
        h.w->Edit()->ErrorLogFile = file;
        // Both rounds use the same worker, so the debounce would otherwise hold back the second
        // report.
        h.forgetLastCall();
        h.fire();
        auto got = rx.next();
        ASSERT_TRUE(got) << file;
        // Both files contain the word "line", so finding it tells whether the tail was read. The
        // report itself arrives either way.
        EXPECT_EQ(got->body.find("line") != std::string::npos, logged) << got->body;
    }
}

TEST(CrashHookURL, RedactedForLogLines) {
    // User info, query and fragment are removed while port and path stay. The last URL has spaces
    // and is cut the same way, so redaction does not depend on the URL being valid.
    struct Case {
        std::string url, shown;
    } cases[] = {
        {"https://user:pw@hooks.example:8443/p/a?token=1#frag", "https://hooks.example:8443/p/a"},
        {"http://hooks.example/x", "http://hooks.example/x"},
        {"http://tok@h/x?", "http://h/x"},
        {"http://us er:p@h x/y?k=v", "http://h x/y"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(wk::redactURL(k.url), k.shown) << k.url;
}

} // namespace
