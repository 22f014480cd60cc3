// The dashboard's HTTP server: lifecycle, routes, login and the WebSocket handshake. Every
// connection is a coroutine on the I/O lane with its own strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "global/config.hpp"
#include "global/log.hpp"
#include "gui/conn.hpp"
#include "gui/gui.hpp"
#include "gui/internal.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "text/text.hpp"

namespace kiv::gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Covers one whole request header. On a reused connection it starts only after the first byte has
// arrived; the wait before that falls under kKeepAliveIdle.
constexpr auto kHeaderTime = std::chrono::seconds(10);
constexpr auto kKeepAliveIdle = std::chrono::seconds(120);
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr auto kWriteTime = std::chrono::seconds(10);
// Counts HttpConn objects still alive. A connection that became a WebSocket drops out once its
// HTTP coroutine ends.
constexpr size_t kMaxHTTPConns = 256;
constexpr size_t kLoginBodyLimit = 1024;
constexpr size_t kOtherBodyLimit = 64 * 1024;

// Owned by the connection's coroutine and its completion handler; the Server keeps only a weak
// pointer, so a finished connection frees itself and closes its socket.
struct HttpConn {
    explicit HttpConn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
};

// Shared by the global state, the accept loop and the connection coroutines, so it outlives Stop
// until the last of them ends. closed is atomic because Stop sets it from outside the strands that
// read it.
struct Server : std::enable_shared_from_this<Server> {
    explicit Server(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    std::atomic<bool> closed{false};
    std::mutex mu; // guards conns
    std::vector<std::weak_ptr<HttpConn>> conns;

    // Drops dead entries first, so the returned size is the number of live connections including
    // the new one. The 256th gets 256 and stays; the 257th gets 257 and acceptLoop closes it.
    size_t track(const std::shared_ptr<HttpConn>& c) {
        std::lock_guard lk(mu);
        std::erase_if(conns, [](const auto& w) { return w.expired(); });
        conns.push_back(c);
        return conns.size();
    }
    // Takes the list under the lock and works on it outside. Asio sockets must not be used from
    // two threads at once, so each close is posted to the strand that owns the socket; the pending
    // read or write then fails and its coroutine returns.
    void closeAll() {
        std::vector<std::weak_ptr<HttpConn>> list;
        {
            std::lock_guard lk(mu);
            list.swap(conns);
        }
        for (auto& w : list)
            if (auto c = w.lock())
                asio::post(c->stream.get_executor(), [c] {
                    boost::system::error_code ec;
                    c->stream.socket().close(ec);
                });
        // The shared pointer in the handler keeps the Server alive until the close has run, since
        // Stop drops the global reference straight after this call.
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
        });
    }
};

// mu guards every field. Stop clears server and bindSpec, but listenBind, listenPort and started
// stay, so URLs() still answers for the last server.
struct ServerState {
    std::mutex mu; // guiServerMu
    std::shared_ptr<Server> server;
    std::string bindSpec;
    std::string listenBind; // the bind of the last successful Start
    uint16_t listenPort = 0;
    bool started = false;
};
ServerState& state() {
    static auto& v = sync::Immortal<ServerState>();
    return v;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The listener itself speaks plain HTTP, so HTTPS is known only from the header a proxy adds. The
// whole value must match: "HTTPS" counts, "https, http" does not.
bool isSecureRequest(const Request& req) {
    return text::ToLower(std::string(req["X-Forwarded-Proto"])) == "https";
}

// A request may carry several Cookie fields. Beast keeps fields of the same name next to each
// other, so the walk can stop at the first other name; the first kiv_session found wins.
std::string requestCookie(const Request& req) {
    for (auto it = req.find(http::field::cookie);
         it != req.end() && it->name() == http::field::cookie; ++it)
        if (auto v = cookieValue(it->value(), "kiv_session")) return *v;
    return "";
}

// An empty result means not logged in; callers test just for that.
std::string sessionToken(const Request& req) {
    std::string t = requestCookie(req);
    return validSession(t) ? t : std::string();
}

// For example, value "abc" with secure set and expire unset gives "kiv_session=abc; Path=/;
// HttpOnly; Secure; SameSite=Strict". To remove the cookie, name and Path must equal those it was
// set with, which is why login and logout both build it here.
std::string cookieText(const std::string& value, bool secure, bool expire) {
    std::string c = "kiv_session=" + value + "; Path=/";
    if (expire) c += "; Max-Age=0";
    c += "; HttpOnly";
    if (secure) c += "; Secure";
    c += "; SameSite=Strict";
    return c;
}

// Copies the keep-alive wish of the request, and serveHttp later reads it back from the response.
// A change to req.keep_alive must therefore come before the response is built.
Response base(const Request& req, http::status st) {
    Response r{st, req.version()};
    r.set("X-Content-Type-Options", "nosniff");
    r.keep_alive(req.keep_alive());
    return r;
}

// prepare_payload derives Content-Length from the body, so it has to follow the last change to the
// body. Headers may still be added afterwards, as login does.
Response plain(const Request& req, http::status st, std::string body) {
    Response r = base(req, st);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body) + "\n";
    r.prepare_payload();
    return r;
}

Response redirect(const Request& req, http::status st, std::string_view to) {
    Response r = base(req, st);
    r.set(http::field::location, to);
    r.prepare_payload();
    return r;
}

// "/" yields the login page or the dashboard depending on the session, so a stored copy could show
// the wrong one after login or logout.
void htmlHeaders(Response& r) {
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set("Content-Security-Policy", kContentSecurityPolicy);
    r.set(http::field::cache_control, "no-store");
}

Response loginResponse(const Request& req, http::status st, std::string_view fragment) {
    Response r = base(req, st);
    htmlHeaders(r);
    r.body() = loginPage(fragment);
    r.prepare_payload();
    return r;
}

// Cuts the query, then decodes percent escapes: "/a%2Fb?x=1" becomes "/a/b". An escape that is cut
// short or not hexadecimal, such as "%4g", stays as it is.
std::string pathOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    for (size_t i = 0; i < target.size(); ++i) {
        // Both digits must lie inside the target; "%4" at the very end is copied literally.
        if (target[i] == '%' && i + 2 < target.size()) {
            auto h = std::string(target.substr(i + 1, 2));
            char* end = nullptr;
            const long v = std::strtol(h.c_str(), &end, 16);
            if (end && *end == 0) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(target[i]);
    }
    return out;
}

// Returns the text after the first '?', still percent-encoded, or an empty string when there is
// none.
std::string queryOf(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

Response staticFile(const Request& req, const std::string& path) {
    // Sends the browser to the directory instead, so the dashboard page is served through
    // indexPage, which checks the session, and not as a plain asset.
    if (path.ends_with("/index.html")) return redirect(req, http::status::moved_permanently, "./");
    // The path is already decoded here, so "%2e%2e" is caught just like "..".
    const Asset* a = path.find("..") == std::string::npos ? FindAsset(path) : nullptr;
    if (!a) return plain(req, http::status::not_found, "404 page not found");
    Response r = base(req, http::status::ok);
    r.set(http::field::content_type, a->type);
    r.body() = std::string(a->data);
    r.prepare_payload();
    return r;
}

// Without a valid session the answer is the login form with status 200, at the same address, so no
// redirect is needed.
Response indexPage(const Request& req) {
    if (sessionToken(req).empty()) return loginResponse(req, http::status::ok, "");
    const Asset* a = FindAsset("/index.html");
    if (!a) return plain(req, http::status::not_found, "404 page not found");
    Response r = base(req, http::status::ok);
    htmlHeaders(r);
    r.body() = std::string(a->data);
    r.prepare_payload();
    return r;
}

// The throttle is asked before the password is looked at: a blocked client gets 429 even with the
// right password, and that attempt is not recorded as another failure.
Response login(const Request& req, const std::string& clientIP, bool bodyRead) {
    const std::string key = throttleKey(clientIP);
    if (const auto left = loginBlocked(key); left.count() > 0) {
        // Rounds up to whole seconds: 1 gives 1, 1500 gives 2, 2000 gives 2. Rounding down could
        // announce a wait of 0 while the block still holds.
        const long long secs = (left.count() + 999) / 1000;
        Response r = loginResponse(req, http::status::too_many_requests, tooManyFragment(secs));
        r.set(http::field::retry_after, std::to_string(secs));
        return r;
    }
    std::optional<std::string> given;
    // With an unread body given stays empty, so the attempt is counted as failed below. The query
    // is consulted only when the body has no password field.
    if (bodyRead) {
        given = formValue(req.body(), "password");
        if (!given) given = formValue(queryOf(req.target()), "password");
    }
    if (!given || !passwordMatches(*given)) {
        loginFailed(key);
        return loginResponse(req, http::status::unauthorized, kIncorrectFragment);
    }
    loginSucceeded(key);
    const std::string token = newSession();
    // The 302 makes the browser fetch "/" with GET and the new cookie, so a reload does not send
    // the password again.
    Response r = redirect(req, http::status::found, "/");
    r.set(http::field::set_cookie, cookieText(token, isSecureRequest(req), false));
    return r;
}

// Uses the raw cookie without asking validSession first, and expires the browser's cookie even
// when the request carried none.
Response logout(const Request& req) {
    if (const std::string t = requestCookie(req); !t.empty()) dropSession(t);
    Response r = redirect(req, http::status::found, "/");
    r.set(http::field::set_cookie, cookieText("", isSecureRequest(req), true));
    return r;
}

template <class Op>
asio::awaitable<boost::system::error_code> timed(beast::tcp_stream& s, std::chrono::seconds d,
                                                 Op op) {
    s.expires_after(d);
    auto ec = co_await op();
    s.expires_never();
    co_return ec;
}

// Serves requests one after another until an error, a response without keep-alive or a WebSocket
// upgrade. Both pointers are passed by value so that they live in the coroutine frame across every
// suspension. Awaits use as_tuple, so network errors arrive as codes rather than exceptions.
asio::awaitable<void> serveHttp(std::shared_ptr<Server> srv, std::shared_ptr<HttpConn> c) {
    beast::flat_buffer buf;
    std::string clientIP;
    {
        // Read once, for the login throttle; it stays empty if the peer has already gone.
        boost::system::error_code ec;
        auto ep = c->stream.socket().remote_endpoint(ec);
        if (!ec) clientIP = ep.address().to_string();
    }
    for (bool first = true;; first = false) {
        // A new connection goes straight to the header deadline. So does a pipelined request whose
        // first bytes are already in buf, since waiting for more input could stall it.
        if (!first && buf.size() == 0) {
            // Keep-alive: the next request may start within the idle limit.
            c->stream.expires_after(kKeepAliveIdle);
            // Returns as soon as some bytes arrive. They are committed to buf, where the header
            // parser picks them up, and the short header deadline replaces the idle one.
            auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(4096),
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buf.commit(n);
        }
        // A parser handles a single message, so each round needs a new one; buf lives outside the
        // loop because it may hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        // The path is unknown until the header is parsed, so the wider limit applies first and a
        // login narrows it below.
        parser.body_limit(kOtherBodyLimit);
        c->stream.expires_after(kHeaderTime);
        // Reads the header alone, so that the route can be known before any decision about the
        // body.
        auto [hec, hn] = co_await http::async_read_header(c->stream, buf, parser,
                                                          asio::as_tuple(asio::use_awaitable));
        (void)hn;
        if (hec) co_return;
        // Refers into the parser and must not be used after parser.release() below; path is a copy
        // and remains valid.
        const auto& head = parser.get();
        const std::string path = pathOf(head.target());
        const bool isLogin = path == "/login" && head.method() == http::verb::post;
        bool bodyRead = true;
        // A login body over the limit is left unread: it counts as a wrong password.
        if (isLogin && parser.content_length() && *parser.content_length() > kLoginBodyLimit)
            bodyRead = false;
        else if (!parser.is_done()) {
            // A chunked body declares no length, so here the parser itself has to stop at 1024
            // bytes.
            if (isLogin) parser.body_limit(kLoginBodyLimit);
            c->stream.expires_after(kBodyTime);
            auto [bec, bn] = co_await http::async_read(c->stream, buf, parser,
                                                       asio::as_tuple(asio::use_awaitable));
            (void)bn;
            if (bec == http::error::body_limit && isLogin)
                bodyRead = false; // an oversized login counts as a wrong password
            else if (bec)
                co_return;
        }
        c->stream.expires_never();
        Request req = parser.release();
        // Applies the same limit to the finished body, however it was read: 1024 bytes pass, 1025
        // count as unread.
        if (isLogin && req.body().size() > kLoginBodyLimit) bodyRead = false;
        // Bytes of an unread body may still be on the connection and would be parsed as the next
        // request, so it has to end after this response. This must precede the handlers, because
        // base() copies the flag.
        if (!bodyRead) req.keep_alive(false);
        Response res;
        if (path == "/ws") {
            // The checks run in order: session (401), origin (403), then the handshake key (400).
            // The token is kept because the WebSocket connection is handed it.
            std::string token = sessionToken(req);
            if (token.empty()) {
                res = plain(req, http::status::unauthorized, "unauthorized");
            } else if (!wsOriginOK(req[http::field::origin], req[http::field::host],
                                   isSecureRequest(req))) {
                res = plain(req, http::status::forbidden, "forbidden: cross-origin websocket");
            } else if (req[http::field::sec_websocket_key].empty()) {
                res = plain(req, http::status::bad_request, "expected websocket upgrade");
            } else {
                const std::string answer = switchingProtocols(req[http::field::sec_websocket_key]);
                // The client may have sent its first frames right behind the handshake. They are
                // already in buf and no longer in the socket, so they are copied and passed on, or
                // they would be lost.
                std::string early(static_cast<const char*>(buf.data().data()), buf.size());
                // From here the socket belongs to this coroutine and closeAll can no longer reach
                // it through the stream.
                tcp::socket sock = c->stream.release_socket();
                auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer),
                                                            asio::as_tuple(asio::use_awaitable));
                (void)wn;
                // Stop may have run during the write, so closed is checked before a dashboard
                // connection is handed on; returning destroys sock and closes it.
                if (wec || srv->closed) co_return;
                handleGuiConn(std::move(sock), std::move(early), std::move(token));
                co_return;
            }
        } else if (path == "/login") {
            if (req.method() == http::verb::get)
                res = redirect(req, http::status::found, "/");
            else if (req.method() == http::verb::post)
                res = login(req, clientIP, bodyRead);
            else
                res = plain(req, http::status::method_not_allowed, "method not allowed");
        } else if (path == "/logout") {
            res = logout(req);
        } else if (path == "/") {
            res = indexPage(req);
        } else {
            res = staticFile(req, path);
        }
        // Only the body goes. Content-Length was set by prepare_payload and still gives the size a
        // GET would return, as HTTP allows for HEAD.
        if (req.method() == http::verb::head) res.body().clear();
        const bool keep = res.keep_alive();
        c->stream.expires_after(kWriteTime);
        auto [wec, wn] =
            co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        c->stream.expires_never();
        // Ends the sending side first, so the peer sees the end of the response; the socket itself
        // closes when the last reference to c is gone.
        if (wec || !keep) {
            boost::system::error_code ec;
            c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

// Called when an accept loop dies by itself. By then Stop and a new Start may have installed
// another server, which must not be cleared, hence the comparison. Takes the state mutex, so the
// caller must not hold it.
void clearIfCurrent(const std::shared_ptr<Server>& srv) {
    std::lock_guard lk(state().mu);
    if (state().server == srv) {
        state().server.reset();
        state().bindSpec.clear();
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> srv) {
    for (;;) {
        // Each accepted socket gets its own strand, so handlers of one connection do not overlap
        // while different connections run in parallel.
        auto [ec, sock] = co_await srv->acceptor.async_accept(
            asio::make_strand(runtime::IOContext()), asio::as_tuple(asio::use_awaitable));
        // Tested before ec, because the close posted by Stop makes the pending accept fail; that
        // is a normal end and not worth an error line.
        if (srv->closed) co_return;
        if (ec) {
            // These errors can pass by themselves. Without the pause, running out of descriptors
            // would make accept fail again at once and spin the loop.
            if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
                asio::steady_timer pause(srv->acceptor.get_executor(),
                                         std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            global::LogError("GUI: " + ec.message());
            // Makes IsRunning() false and lets a later Start open a new listener.
            clearIfCurrent(srv);
            co_return;
        }
        auto c = std::make_shared<HttpConn>(std::move(sock));
        if (srv->track(c) > kMaxHTTPConns) {
            boost::system::error_code ignore;
            c->stream.socket().close(ignore);
            continue;
        }
        auto ex = c->stream.get_executor();
        // The handler's copy of c holds the connection until the coroutine has finished.
        asio::co_spawn(ex, serveHttp(srv, c), [c](std::exception_ptr e) {
            if (e) runtime::ReportTaskFailure("GUI http connection", e);
        });
    }
}

// (host, port) of the bind text; the port 0 when it does not split.
std::pair<std::string, std::string> splitBind(const std::string& bind) {
    if (!bind.empty() && bind.front() == '[') {
        // For "[::1]:8080" the "]:" is at index 4, giving host "::1" and port "8080".
        const auto close = bind.find("]:");
        if (close != std::string::npos) return {bind.substr(1, close - 1), bind.substr(close + 2)};
    }
    // The last colon separates the port, so ":8080" gives an empty host, which listen takes as all
    // interfaces. Without a colon the port text is empty.
    const auto colon = bind.rfind(':');
    if (colon == std::string::npos) return {bind, ""};
    return {bind.substr(0, colon), bind.substr(colon + 1)};
}

// Turns the bind text into candidate endpoints and returns an acceptor for the first one that
// opens, binds and listens. If none does, the error reported is that of the last candidate.
Result<tcp::acceptor> listen(const std::string& bind) {
    const std::string prefix = "listen tcp " + bind + ": ";
    auto [host, portText] = splitBind(bind);
    const auto parsed = text::ParseInt(portText);
    const int64_t port = parsed.value_or(-1);
    // Port 0 is allowed: the system then picks a free one, and Start reads the real number back.
    if (!parsed || port < 0 || port > 65535)
        return Fail(prefix + "address " + bind + ": invalid port");
    std::vector<tcp::endpoint> eps;
    boost::system::error_code ec;
    if (host.empty()) {
        // The IPv6 wildcard comes first because with v6_only off it takes IPv4 clients too; the
        // IPv4 one is the fallback where IPv6 cannot be used.
        eps.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
        eps.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
    } else {
        auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        if (!ec) {
            eps.emplace_back(addr, static_cast<uint16_t>(port));
        } else {
            // The blocking resolve needs no running context, so a local one will do. It holds up
            // the calling thread, and with it the state mutex that Start holds.
            asio::io_context ctx;
            tcp::resolver r(ctx);
            auto res = r.resolve(host, portText, ec);
            if (ec) return Fail(prefix + "lookup " + host + ": " + ec.message());
            for (const auto& e : res)
                eps.push_back(e.endpoint());
        }
    }
    std::string lastError = "no address";
    for (const auto& ep : eps) {
        tcp::acceptor a(runtime::IOContext());
        if (a.open(ep.protocol(), ec)) {
            lastError = "socket: " + ec.message();
            continue;
        }
        // The system default for this option varies, so it is set explicitly, and before bind,
        // after which it can no longer be changed.
        if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
        // Lets a restart bind the port while old connections on it linger in TIME_WAIT.
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (a.bind(ep, ec)) {
            lastError = "bind: " + ec.message();
            continue;
        }
        if (a.listen(asio::socket_base::max_listen_connections, ec)) {
            lastError = "listen: " + ec.message();
            continue;
        }
        return a;
    }
    return Fail(prefix + lastError);
}

} // namespace

// Does nothing and reports success when a server is already running, even if bind differs. The
// mutex is held throughout, so Start and Stop cannot interleave.
Result<void> Start(const std::string& bind) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (s.server) return {};
    clearSessions();
    auto cfg = global::GetDaemonConfig();
    const std::string configured = cfg ? cfg->GetString("daemon:gui_password") : std::string();
    const bool allowInsecure = cfg && cfg->GetBool("daemon:gui_allow_insecure_bind");
    const bool exposed = isExposedGuiBind(bind);
    // Decided before any socket is opened, so a refused address is never listened on.
    if (exposed && configured.empty() && !allowInsecure)
        return Fail("refusing to start GUI on non-loopback address " + text::Quote(bind) +
                    " without an explicit password — set daemon:gui_password, bind to 127.0.0.1, "
                    "or set daemon:gui_allow_insecure_bind true to accept a generated password "
                    "there");
    // Comes before the password and the background workers are set up, so a failed bind leaves
    // those untouched. Clients connecting meanwhile wait in the listen queue until acceptLoop
    // runs.
    auto acceptor = listen(bind);
    if (!acceptor) return Fail(acceptor.error());
    resetPassword();
    SetPassword(configured);
    startFanouts();
    startPingMonitor();
    startSysCollector();
    startTicker();
    boost::system::error_code ec;
    const uint16_t port = acceptor->local_endpoint(ec).port();
    // The acceptor moves to a strand of its own, where only its loop and its close run.
    tcp::acceptor onStrand(asio::make_strand(runtime::IOContext()));
    onStrand.assign(acceptor->local_endpoint(ec).protocol(), acceptor->release(ec), ec);
    auto srv = std::make_shared<Server>(std::move(onStrand));
    s.server = srv;
    s.bindSpec = bind;
    s.listenBind = bind;
    s.listenPort = port;
    s.started = true;
    // Runs the loop on the acceptor's own strand, the same one closeAll posts the close to.
    asio::co_spawn(srv->acceptor.get_executor(), acceptLoop(srv), [](std::exception_ptr e) {
        if (e) runtime::ReportTaskFailure("GUI server", e);
    });
    for (const auto& u : urlsFor(bind, port))
        global::Log("GUI:  " + u);
    if (exposed && PasswordGenerated())
        global::LogWarn("GUI: bound on non-loopback " + bind +
                        " with a generated password — set daemon:gui_password to choose your own, "
                        "or bind to 127.0.0.1");
    return {};
}

// Does not wait for the coroutines; they end by themselves when their sockets fail. closed is set
// before the closes are posted, so a loop woken by them already sees it.
void Stop() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.server) return;
    s.server->closed = true;
    s.server->closeAll();
    s.server.reset();
    s.bindSpec.clear();
    // The dashboards go too, and nobody stays logged in to a server that is gone.
    closeAllConns();
    clearSessions();
}

bool IsRunning() {
    std::lock_guard lk(state().mu);
    return state().server != nullptr;
}

// Empty while no server is running, unlike URLs(), which keeps the last successful bind.
std::string BindSpec() {
    std::lock_guard lk(state().mu);
    return state().bindSpec;
}

std::vector<std::string> URLs() {
    std::string bind;
    uint16_t port = 0;
    {
        // Copies the values under the lock and builds the list after releasing it. started is not
        // reset by Stop, so the result is empty only before the first successful Start.
        std::lock_guard lk(state().mu);
        if (!state().started) return {};
        bind = state().listenBind;
        port = state().listenPort;
    }
    return urlsFor(bind, port);
}

} // namespace kiv::gui
