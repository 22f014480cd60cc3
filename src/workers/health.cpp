// Health monitors. Every monitor runs on the I/O lane, its coroutines serialised by a strand
// of its own, so a slow probe or a busy push server of one worker never delays another's and
// none of them needs a lock. The stop event halts a monitor: its timers, acceptor and sockets
// are cancelled or closed on its strand, and its coroutines end at their next resumption.
#include "workers/health.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "tlsclient/http_target.hpp"
#include "tlsclient/tlsclient.hpp"
#include "workers/lookup_tcp.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The first request is not counted, so one probe sends requests to at most eleven URLs; a redirect
// in the eleventh answer fails it.
constexpr int kMaxRedirects = 10;
constexpr int kMaxInterim = 5; // 1xx answers skipped before the real one

std::mutex limitsMu;
HealthServerLimits serverLimits; // under limitsMu

using Strand = asio::strand<asio::io_context::executor_type>;

// One monitor: its strand and whether it was halted. Launch starts it; the stop event, or the
// monitor itself once its worker is gone, halts it.
class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    virtual ~Monitor() = default;

    // The posted start holds the monitor until begin() has spawned coroutines, and from then on
    // their `keep` arguments do. The stop event has only a weak reference, so a monitor that ended
    // by itself is freed even if the event stays open.
    static void Launch(const std::shared_ptr<Monitor>& m, const sync::EventPtr& stop) {
        asio::post(m->strand_, [m] {
            if (!m->halted_) m->begin();
        });
        // Posted after the start, so a stop that came first still finds the monitor begun.
        stop->OnClose([weak = std::weak_ptr<Monitor>(m)] {
            if (auto l = weak.lock()) asio::post(l->strand_, [l] { l->halt(); });
        });
    }

protected:
    Strand& strand() { return strand_; }
    bool halted() const { return halted_; }
    // Spawns the monitor's coroutines; runs on the strand.
    virtual void begin() = 0;
    // Cancels what the coroutines wait on; runs on the strand, once.
    virtual void end() = 0;

    // Can be reached from the stop event, from a failed coroutine and from a loop that finds its
    // worker gone, hence the guard. The flag is set before end(), so coroutines woken by the
    // cancellations see halted() and leave.
    void halt() {
        if (halted_) return;
        halted_ = true;
        global::Recovered("health check", [&] { end(); });
    }

    // Runs a coroutine of this monitor on its strand; a failure escaping it is reported and
    // ends the monitor.
    template <class Awaitable> void spawn(Awaitable&& a) {
        // The completion handler holds only a weak reference, and a normal end needs no action.
        // After a failure, the halt makes the monitor's other coroutines stop as well.
        asio::co_spawn(strand_, std::forward<Awaitable>(a),
                       [weak = weak_from_this()](const std::exception_ptr& e) {
                           if (!e) return;
                           runtime::ReportTaskFailure("health check", e);
                           if (auto m = weak.lock()) asio::post(m->strand_, [m] { m->halt(); });
                       });
    }

private:
    // Built before the members of derived classes, whose timers take this strand in their
    // initialisers.
    Strand strand_ = asio::make_strand(runtime::IOContext());
    bool halted_ = false; // on the strand
};

// A name lookup on the blocking lane, resumed on the caller's executor.
template <class Token> auto asyncLookup(std::string host, std::string port, Token&& token) {
    return asio::async_initiate<Token, void(std::vector<tcp::endpoint>)>(
        [](auto handler, std::string h, std::string p) {
            // Must be read before the handler is moved away on the next line.
            auto ex = asio::get_associated_executor(handler);
            // The awaitable's handler can only be moved; sharing it lets the callbacks below be
            // copied.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            LookupAsync(std::move(h), std::move(p), SOCK_STREAM,
                        [ex, shared](Result<std::vector<SocketAddress>> r) {
                            // A failed lookup is passed on as an empty list, which the caller has
                            // to check for.
                            std::vector<tcp::endpoint> eps;
                            if (r) eps = TCPEndpoints(*r);
                            // Posting brings the coroutine back to its own executor instead of
                            // resuming it on the lookup's thread.
                            asio::post(ex, [shared, eps = std::move(eps)]() mutable {
                                (*shared)(std::move(eps));
                            });
                        });
        },
        token, std::move(host), std::move(port));
}

// Stores the new state and writes a line when it differs from the one before; `why` says
// what failed.
void record(Worker& w, bool healthy, const std::string& why) {
    // isHealthy() takes workerMutex itself, so it must be called before the block that locks it.
    const bool was = w.isHealthy();
    std::string name;
    {
        std::lock_guard lk(w.workerMutex);
        w.Healthy = healthy;
        // Copied under the lock so that the log line is written after its release.
        name = w.Settings()->Name;
    }
    // Only a change is logged: the results good, bad, bad, good produce two lines.
    if (was && !healthy)
        w.WriteWorkerLog("ç1-Health check failing for " + style::Worker(name) + " (" + why + ")");
    else if (!was && healthy)
        w.WriteWorkerLog("ç82-Health check passing for " + style::Worker(name));
}

// Next tick of a ticker: one interval on, or at once when the loop fell behind.
Steady::time_point nextTick(Steady::time_point prev, Millis interval) {
    // Counts from the planned time, not from the end of the work, so probe time does not add up to
    // drift. With a 5 s interval and a tick planned for 10 s, work ending at 12 s gives 15 s; work
    // ending at 17 s gives 17 s, and the missed tick is not made up.
    const auto next = prev + interval;
    const auto now = Steady::now();
    return next < now ? now : next;
}

// ---- probe mode ----

struct Head {
    unsigned status = 0;
    std::string location;
};

// Fetches a URL at a fixed interval and marks the worker unhealthy after `threshold` failures in a
// row. loop() keeps the schedule and the count, probe() imposes the time-out, fetch() follows
// redirects, and getOnce() with exchange() performs a single request.
class Prober : public Monitor {
public:
    Prober(std::weak_ptr<Worker> w, std::string url, Millis interval, Millis timeout, int threshold)
        : worker_(std::move(w)), url_(std::move(url)), interval_(interval), timeout_(timeout),
          threshold_(threshold) {
        // Loading the CA store reads files: done here, off the I/O lane, when the probe will
        // need it (a redirect to https still loads it on first use).
        if (auto u = urls::parse_uri(url_); u && u->scheme_id() == urls::scheme::https)
            (void)tlsContext();
    }

private:
    // Shared by probe() and the completion handler of its fetch, so a fetch that ends after the
    // deadline still writes into live memory. `result` stays empty until the fetch has ended.
    struct Attempt {
        explicit Attempt(Strand& s) : wake(s) {}
        asio::steady_timer wake;
        asio::cancellation_signal cancel;
        std::optional<bool> result;
    };

    // Passed to each coroutine as an argument, so its frame keeps the object alive while
    // suspended.
    std::shared_ptr<Prober> self() { return std::static_pointer_cast<Prober>(shared_from_this()); }

    void begin() override { spawn(loop(self())); }

    void end() override {
        tick_.cancel();
        // Waking probe() is enough to stop the exchange: it finds no result and emits the
        // cancellation itself.
        if (attempt_) attempt_->wake.cancel();
    }

    asio::awaitable<void> loop([[maybe_unused]] std::shared_ptr<Prober> keep) {
        // The first probe comes one interval after the start, which gives the worker time to come
        // up.
        auto at = Steady::now() + interval_;
        int failures = 0;
        boost::system::error_code ec;
        // Puts a cancelled wait into `ec` instead of throwing. The code is not examined, because
        // halted() tells a stop from a normal tick.
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        for (;;) {
            tick_.expires_at(at);
            co_await tick_.async_wait(tok);
            if (halted()) co_return;
            const bool ok = co_await probe();
            if (halted()) co_return;
            // With a threshold of 3, two failures leave the worker healthy, the third marks it
            // failing, and one success returns the count to 0. The cap keeps the counter from
            // growing during a long outage.
            failures = ok ? 0 : std::min(failures + 1, threshold_);
            // Locked only for the record and released before the next wait, so the monitor does
            // not prolong the worker's life. Once the worker is gone, the monitor halts itself; it
            // is already on the strand, so no post is needed.
            auto w = worker_.lock();
            if (!w) {
                halt();
                co_return;
            }
            record(*w, failures < threshold_, redactURLCredentials(url_));
            w.reset();
            at = nextTick(at, interval_);
        }
    }

    // One probe within the time-out. The exchange runs as a coroutine of its own so that the
    // deadline holds even while it waits on something that cannot be cancelled (a name
    // lookup); what it finishes after the deadline is ignored.
    asio::awaitable<bool> probe() {
        const auto deadline = Steady::now() + timeout_;
        auto a = std::make_shared<Attempt>(strand());
        attempt_ = a;
        // One timer serves both as deadline and as signal: it expires when time is up, or is
        // cancelled as soon as the fetch ends.
        a->wake.expires_at(deadline);
        asio::co_spawn(strand(), fetch(self(), deadline),
                       asio::bind_cancellation_slot(a->cancel.slot(),
                                                    [a](const std::exception_ptr& e, bool ok) {
                                                        // Set before the wake-up, as probe() decides by
                                                        // whether a result is present. An exception in the
                                                        // fetch counts as a failed probe.
                                                        a->result = !e && ok;
                                                        a->wake.cancel();
                                                    }));
        boost::system::error_code ec;
        co_await a->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        attempt_.reset();
        // Looks at the result, not at how the wait ended, so a fetch that finished right at the
        // deadline still counts.
        if (a->result) co_return *a->result;
        // Aborts the pending operation where it supports that. A lookup runs on, and the fetch's
        // own reference to the prober covers that time.
        a->cancel.emit(asio::cancellation_type::terminal);
        co_return false;
    }

    // GET with redirects; true when the final status lies in 200..399.
    asio::awaitable<bool> fetch([[maybe_unused]] std::shared_ptr<Prober> keep,
                                Steady::time_point deadline) {
        auto parsed = urls::parse_uri(url_);
        if (!parsed) co_return false;
        // An owned copy, because parse_uri returns only a view and `u` is replaced at each
        // redirect.
        urls::url u = *parsed;
        for (int redirects = 0;; ++redirects) {
            const auto head = co_await getOnce(u, deadline);
            if (!head) co_return false;
            const unsigned s = head->status;
            // A redirect status without a Location is judged as a final answer, so a bare 302
            // passes.
            if (!tlsclient::IsRedirect(s) || head->location.empty()) co_return s >= 200 && s <= 399;
            if (redirects == kMaxRedirects) co_return false;
            auto ref = urls::parse_uri_reference(head->location);
            if (!ref) co_return false;
            urls::url next;
            // Location may be relative: "login" against a URL with path /a/health leads to
            // /a/login on the same host.
            if (!urls::resolve(u, *ref, next)) co_return false;
            u = std::move(next);
        }
    }

    asio::awaitable<std::optional<Head>> getOnce(const urls::url& u, Steady::time_point deadline) {
        const auto t = tlsclient::TargetOf(u);
        if (!t) co_return std::nullopt;

        http::request<http::empty_body> req{http::verb::get, t->path, 11};
        req.set(http::field::host, t->hostHeader);
        // Worked out for each hop from its own URL. A relative Location keeps the user info of the
        // URL before it, while an absolute one brings its own or none.
        if (const auto auth = tlsclient::BasicAuthorization(u); !auth.empty())
            req.set(http::field::authorization, auth);

        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        const auto addrs = co_await asyncLookup(t->host, t->port, asio::use_awaitable);
        // The lookup is not cancelled by a halt, so the flag is checked before a connection is
        // opened.
        if (addrs.empty() || halted()) co_return std::nullopt;
        beast::tcp_stream stream(strand());
        // An absolute time shared by all hops: connecting, handshake, writing and reading use up
        // the same budget, and a redirect does not renew it.
        stream.expires_at(deadline);
        co_await stream.async_connect(addrs, tok);
        if (ec) co_return std::nullopt;
        if (!t->tls) co_return co_await exchange(stream, req);

        beast::ssl_stream<beast::tcp_stream> s(std::move(stream), tlsContext());
        // Has to precede the handshake, which uses the settings on the SSL handle; a failure here
        // fails the probe.
        if (!tlsclient::NamePeer(s.native_handle(), t->host)) co_return std::nullopt;
        co_await s.async_handshake(asio::ssl::stream_base::client, tok);
        if (ec) co_return std::nullopt;
        co_return co_await exchange(s, req);
    }

    // Sends the request and reads the response head; the body is never read.
    template <class Stream>
    asio::awaitable<std::optional<Head>> exchange(Stream& s,
                                                  const http::request<http::empty_body>& req) {
        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        co_await http::async_write(s, req, tok);
        if (ec) co_return std::nullopt;
        // Kept outside the loop, since a read may bring the start of the real answer together with
        // an interim one.
        beast::flat_buffer buf;
        for (int interim = 0;; ++interim) {
            // A parser handles one message, so each answer needs a new one.
            http::response_parser<http::empty_body> p;
            p.header_limit(64 * 1024);
            co_await http::async_read_header(s, buf, p, tok);
            if (ec) co_return std::nullopt;
            const unsigned status = p.get().result_int();
            // Interim answers such as 103 are skipped, but 101 is final. A sixth interim answer is
            // returned as it is and fails in fetch(), so a server cannot hold the loop with them.
            if (status >= 100 && status < 200 && status != 101 && interim < kMaxInterim) continue;
            co_return Head{status, std::string(p.get()[http::field::location])};
        }
    }

    // Built once and kept for the prober's life, so later probes reuse it.
    asio::ssl::context& tlsContext() {
        if (!tls_) tls_.emplace(tlsclient::Context());
        return *tls_;
    }

    std::weak_ptr<Worker> worker_;
    const std::string url_;
    const Millis interval_, timeout_;
    const int threshold_;
    std::optional<asio::ssl::context> tls_;
    asio::steady_timer tick_{strand()};
    std::shared_ptr<Attempt> attempt_; // the probe in progress
};

// ---- push mode ----

class PushServer : public Monitor {
public:
    // Takes its copy of the limits at construction; a running server does not notice later
    // changes.
    PushServer(std::weak_ptr<Worker> w, std::shared_ptr<HealthListener> l, Millis interval,
               int threshold)
        : worker_(std::move(w)), listener_(std::move(l)), interval_(interval),
          threshold_(threshold), limits_(GetHealthServerLimits()) {}

private:
    std::shared_ptr<PushServer> self() {
        return std::static_pointer_cast<PushServer>(shared_from_this());
    }

    void begin() override {
        // release() passes the descriptor to the acceptor, which closes it from now on. The
        // listener object is kept for its port number.
        acceptor_.emplace(strand(), tcp::v4(), listener_->fd.release());
        spawn(acceptLoop(self()));
        spawn(monitor(self()));
    }

    void end() override {
        boost::system::error_code ec;
        if (acceptor_) acceptor_->close(ec);
        backoff_.cancel();
        tick_.cancel();
        // Closing makes each connection's pending operation fail, so its serve() resumes and
        // returns. The set is not changed during this loop, because entries are removed only when
        // those coroutines run later on the strand.
        for (auto* c : conns_)
            c->socket().close(ec);
        // A later start may have published a port of its own; that one stays.
        if (auto w = worker_.lock()) {
            std::lock_guard lk(w->workerMutex);
            if (w->healthPort == listener_->port) w->healthPort = 0;
        }
    }

    asio::awaitable<void> acceptLoop([[maybe_unused]] std::shared_ptr<PushServer> keep) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket sock =
                co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (halted()) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
                // Out of descriptors and the like: try again shortly instead of spinning.
                backoff_.expires_after(Millis(100));
                co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (halted()) co_return;
                continue;
            }
            // At the limit, a new connection is accepted and closed without an answer, so it does
            // not linger in the kernel's queue.
            if (static_cast<int>(conns_.size()) >= limits_.maxConns) {
                sock.close(ec);
                continue;
            }
            spawn(serve(self(), std::move(sock)));
        }
    }

    asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<PushServer> keep,
                                tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        // Removes the stream from the set on every way out, exceptions included. Declared after
        // `stream`, it is destroyed first, so conns_ does not hold a dangling pointer.
        struct Registered {
            std::set<beast::tcp_stream*>& set;
            beast::tcp_stream* s;
            ~Registered() { set.erase(s); }
        } reg{conns_, &stream};
        conns_.insert(&stream);
        beast::flat_buffer buf;
        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        for (bool first = true;; first = false) {
            // Bytes left in the buffer belong to a pipelined request, so there is nothing to wait
            // for. The first request has no idle phase and falls directly under the read limit.
            if (!first && buf.size() == 0) {
                // Between requests the connection may sit idle, but not for ever.
                stream.expires_after(limits_.idle);
                // Waits only for the first bytes of the next request; the stricter per-request
                // timing starts after that.
                const size_t n = co_await stream.async_read_some(buf.prepare(4096), tok);
                if (ec || halted()) co_return;
                buf.commit(n);
            }
            stream.expires_after(limits_.read);
            http::request_parser<http::string_body> p;
            // A request above either bound ends in an error, and the connection is dropped without
            // a response.
            p.header_limit(8 * 1024);
            p.body_limit(64 * 1024);
            co_await http::async_read(stream, buf, p, tok);
            if (ec || halted()) co_return;
            const auto& req = p.get();

            http::response<http::string_body> res;
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            // Neither the method nor the query matters: a POST to /ping?x=1 counts as well. Other
            // paths get the 404 and leave lastPing_ unchanged.
            if (pathOf(req.target()) == "/ping") {
                lastPing_ = Steady::now();
                res.result(http::status::ok);
            } else {
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "404 page not found\n";
            }
            // Sets Content-Length, without which a client on a kept-alive connection could not
            // tell where the answer ends.
            res.prepare_payload();
            stream.expires_after(limits_.write);
            co_await http::async_write(stream, res, tok);
            if (ec || halted() || !res.keep_alive()) break;
        }
        // Closing only the sending side tells the client that no more will come, before the socket
        // itself goes. After a halt the socket is already closed.
        if (!halted()) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    static std::string_view pathOf(std::string_view target) {
        return target.substr(0, target.find('?'));
    }

    asio::awaitable<void> monitor([[maybe_unused]] std::shared_ptr<PushServer> keep) {
        // The longest silence allowed after a ping: 5000 ms times 3 is 15 s, and a gap of exactly
        // 15 s already counts as failing. The state is examined once per interval, so a failure
        // may show up to one interval later.
        const Millis window = interval_ * threshold_;
        auto at = Steady::now() + interval_;
        boost::system::error_code ec;
        for (;;) {
            tick_.expires_at(at);
            co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (halted()) co_return;
            auto w = worker_.lock();
            if (!w) {
                halt();
                co_return;
            }
            // A worker whose children never ping counts as healthy.
            const bool healthy =
                lastPing_ == Steady::time_point{} || Steady::now() - lastPing_ < window;
            record(*w, healthy, "no ping received");
            w.reset();
            at = nextTick(at, interval_);
        }
    }

    std::weak_ptr<Worker> worker_;
    std::shared_ptr<HealthListener> listener_;
    const Millis interval_;
    const int threshold_;
    const HealthServerLimits limits_;
    std::optional<tcp::acceptor> acceptor_;
    asio::steady_timer tick_{strand()};
    asio::steady_timer backoff_{strand()};
    std::set<beast::tcp_stream*> conns_; // open connections, closed by a halt
    // The ping handlers and the monitor run on the strand, so no lock is needed.
    Steady::time_point lastPing_{};
};

// Interval and timeout are in milliseconds, while threshold is a count; fallbacks have to be
// applied by the caller.
void runHealthProbe(const std::shared_ptr<Worker>& w, std::string url, const sync::EventPtr& stop,
                    int interval, int timeout, int threshold) {
    Monitor::Launch(
        std::make_shared<Prober>(w, std::move(url), Millis(interval), Millis(timeout), threshold),
        stop);
}

void runHealthServer(const std::shared_ptr<Worker>& w, std::shared_ptr<HealthListener> listener,
                     const sync::EventPtr& stop, int interval, int threshold) {
    Monitor::Launch(
        std::make_shared<PushServer>(w, std::move(listener), Millis(interval), threshold), stop);
}

} // namespace

// " Push " and "ON" both match. startHealthCheck takes any other non-empty value as the URL to
// probe.
bool isPushHealth(std::string_view value) {
    const std::string v = text::ToLower(text::TrimSpace(value));
    return v == "1" || v == "on" || v == "true" || v == "push";
}

// Opens the socket apart from serving it, so the port is known before the monitor starts. Pings
// that arrive in between wait in the listen backlog.
Result<std::shared_ptr<HealthListener>> listenHealth() {
    // Close-on-exec keeps programs the process starts from inheriting the socket and holding the
    // port open.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only, so just processes on this host can reach it. The port stays 0, which lets the
    // kernel pick a free one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fail("listen tcp 127.0.0.1:0: bind: " + std::string(std::strerror(errno)));
    if (::listen(fd.get(), 128) != 0)
        return Fail("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)));
    // Reads back the port that the kernel chose; `a` still holds 0 up to here.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    auto l = std::make_shared<HealthListener>();
    l->fd = std::move(fd);
    l->port = ntohs(a.sin_port);
    return l;
}

std::string redactURLCredentials(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t start = scheme + 3;
    // Ends the search at the authority, so an '@' in the path or query is not mistaken for the end
    // of the user info. Without such a delimiter, npos is cut down to the length of the URL.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    // The last '@' is the one that counts, so a password containing an unescaped '@' is hidden
    // whole.
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(start + at));
}

// Applies to push servers created afterwards, as each takes a copy when constructed.
void SetHealthServerLimits(const HealthServerLimits& limits) {
    std::lock_guard lk(limitsMu);
    serverLimits = limits;
}

HealthServerLimits GetHealthServerLimits() {
    std::lock_guard lk(limitsMu);
    return serverLimits;
}

// Replaces the worker's monitor: it takes the settings and the listener, installs a new stop
// event, closes the former one and launches the matching monitor. With no check configured, it
// only stops the old one. It locks workerMutex itself, so the caller must not hold it.
void Worker::startHealthCheck() {
    std::string check;
    int interval = 0, timeout = 0, threshold = 0;
    std::shared_ptr<HealthListener> listener;
    {
        std::lock_guard lk(workerMutex);
        const auto cfg = Settings();
        check = cfg->HealthCheck;
        interval = cfg->HealthCheckInterval;
        timeout = cfg->HealthCheckTimeout;
        threshold = cfg->HealthCheckThreshold;
        // Moved out under the lock, so one start owns the listener and a later start cannot serve
        // the same descriptor.
        listener = std::exchange(healthListener, nullptr);
    }
    const bool push = !check.empty() && isPushHealth(check);
    if (listener && !push) {
        // Nothing would serve this port; children must not be told to ping it.
        std::lock_guard lk(workerMutex);
        // Cleared only if it is still this listener's port, as another start may have published
        // its own since the lock was released.
        if (healthPort == listener->port) healthPort = 0;
        listener->fd.reset();
        listener.reset();
    }
    auto stop = check.empty() ? nullptr : std::make_shared<sync::Event>();
    sync::EventPtr previous;
    {
        std::lock_guard lk(workerMutex);
        // The exchange gives each start a different predecessor to close, even when two run at
        // once.
        previous = std::exchange(healthStop, stop);
    }
    // The old monitor halts on its own strand, so it may still be winding down while the new one
    // starts.
    if (previous) previous->Close();
    if (check.empty()) return;
    interval = settings::orFallback(interval, settings::fallbacks::HealthCheckInterval);
    threshold = settings::orFallback(threshold, settings::fallbacks::HealthCheckThreshold);
    // A push check without a listener launches nothing, and Healthy then keeps its last value.
    if (!push)
        runHealthProbe(shared_from_this(), check, stop, interval,
                       settings::orFallback(timeout, settings::fallbacks::HealthCheckTimeout),
                       threshold);
    else if (listener)
        runHealthServer(shared_from_this(), std::move(listener), stop, interval, threshold);
}

bool Worker::isHealthy() {
    std::lock_guard lk(workerMutex);
    // Without a configured check the worker counts as healthy, whatever an earlier monitor left in
    // Healthy.
    return Settings()->HealthCheck.empty() || Healthy;
}

} // namespace kiv::workers
