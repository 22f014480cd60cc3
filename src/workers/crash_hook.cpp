/*
 * Turns the failure of a worker's child into a debounced HTTP call. fireCrashHook copies the
 * settings and the child's counters into a Report and hands it to a background task; there send
 * reads the log tail, builds the request and starts an Exchange. The Exchange goes through
 * look-up, connect, TLS handshake where needed, write and header read, begins again for a
 * redirect, and ends in one Outcome. Once started, its state is touched on its strand alone, and
 * it lives as long as a pending handler holds it. InstallCrashHooks connects all this to the exit
 * handler.
 */
#include "workers/crash_hook.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "text/json.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "tlsclient/http_target.hpp"
#include "tlsclient/tlsclient.hpp"
#include "workers/launch.hpp"
#include "workers/logs.hpp"
#include "workers/lookup_tcp.hpp"

namespace kiv::workers {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view kTag = "ç64-[ç196-Webhookç64-]çR- ";
// Ten redirects are followed and the eleventh fails the call, so one report makes at most eleven
// requests.
constexpr int kMaxRedirects = 10;
constexpr int64_t kTailChunk = 4096;
// Compared before each chunk is read: 64 full chunks of 4096 bytes reach it exactly, so the total
// does not pass it.
constexpr int64_t kTailLimit = 256 * 1024;

// Atomic because it can be set while other threads start calls. An exchange reads it once, so a
// change does not touch calls under way.
std::atomic<std::chrono::milliseconds> exchangeLimit{std::chrono::seconds(1)};

tlsclient::ExtraCA& extraCA() {
    // Never destroyed: a report may still be on its way while static objects are torn down.
    static auto& ca = sync::Immortal<tlsclient::ExtraCA>();
    return ca;
}

// ---- the HTTP exchange ----

struct Header {
    std::string name; // canonical capitalisation
    std::string value;
};

struct Request {
    std::string method; // "GET" or "POST"
    std::string body;
    std::vector<Header> headers;
};

// Either `error` is set or the two status fields are. A 404 or 500 is an answer that arrived, so
// it has no error here.
struct Outcome {
    std::string error; // empty when a final response arrived
    unsigned status = 0;
    std::string statusText; // "500 Internal Server Error"
};

// A stream past its deadline reports beast's timeout, while a socket closed by Abort reports
// operation_aborted; both read the same in the log.
std::string messageOf(const beast::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
    return ec.message();
}

// One call and the redirects it leads to, as a chain of handlers on a strand of the I/O lane;
// name lookups run on the blocking lane. (Handlers rather than coroutines: the instrumented
// builds of the fuzz targets cannot compile coroutines that this module would carry.)
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    using Done = std::function<void(const Outcome&)>;

    // One absolute deadline covers the whole chain: a redirect does not extend it.
    Exchange(Request req, urls::url start, Clock::time_point deadline, Done done)
        : req_(std::move(req)), url_(std::move(start)), deadline_(deadline),
          done_(std::move(done)) {
        // Loading the CA store reads files: done here, off the I/O lane, when the call will
        // need it (a redirect to https still loads it on first use).
        if (url_.scheme_id() == urls::scheme::https) (void)tls();
    }

    // The object must already be owned by a shared_ptr, since each handler takes shared_from_this.
    // Those copies are what keeps it alive after the caller has let go.
    void Start() {
        asio::post(strand_, [self = shared_from_this()] {
            // The stream deadline ends every socket wait; this bound also covers a name lookup
            // that does not return.
            self->guard_.expires_at(self->deadline_ + std::chrono::milliseconds(100));
            // An error here means finish cancelled the timer. The flag is tested too, because a
            // cancel comes too late for a handler that is already queued.
            self->guard_.async_wait([self](const beast::error_code& ec) {
                if (ec || self->finished_) return;
                self->Abort();
                self->fail("timed out");
            });
            self->hop();
        });
    }

private:
    // Ends whatever is in flight; the pending handlers then run with errors.
    void Abort() {
        // During a name look-up there is no stream and nothing to close; the look-up runs on, and
        // resolved drops its answer once finished_ is set.
        beast::error_code ignored;
        if (secure_) secure_->next_layer().socket().close(ignored);
        if (plain_) plain_->socket().close(ignored);
    }

    // Needs one of the two streams to exist, so it is for use after connect. `f` is a generic
    // lambda because the streams differ in type.
    template <class F> void withStream(F&& f) {
        if (secure_)
            f(*secure_);
        else
            f(*plain_);
    }

    // Made at the first TLS hop: loading the CA store is the slowest step of a plain call.
    asio::ssl::context& tls() {
        // Kept for later hops of the same exchange, so a chain of https redirects loads the CA
        // store once.
        if (!tls_) tls_.emplace(tlsclient::Context(extraCA().Get()));
        return *tls_;
    }

    // The first outcome stands; what handlers report after it is ignored.
    void finish() {
        if (finished_) return;
        finished_ = true;
        // The waiting guard handler holds a reference to this object; without the cancel it would
        // keep the exchange in memory until the timer ran out.
        guard_.cancel();
        Abort();
        if (done_) done_(out_);
        // The callback holds the worker. Dropping it here frees that reference now, not when the
        // last aborted handler has run.
        done_ = nullptr;
    }

    void fail(std::string error) {
        if (finished_) return;
        // Clears a status that may already be stored, so an error and a status do not appear
        // together.
        out_ = Outcome{};
        out_.error = std::move(error);
        finish();
    }

    // Starts one request to url_. It runs first from Start and again after each redirect, with a
    // new connection each time.
    void hop() {
        auto target = tlsclient::TargetOf(url_);
        if (!target) return fail(target.error());
        hop_ = std::move(target.value());
        // Worked out anew from the current URL, so credentials meant for one hop are not carried
        // to a redirect target whose URL has none.
        authorization_ = tlsclient::BasicAuthorization(url_);
        secure_.reset();
        plain_.reset();
        LookupAsync(hop_.host, hop_.port, SOCK_STREAM,
                    [self = shared_from_this()](Result<std::vector<SocketAddress>> r) {
                        // The look-up answers on another lane. The result is posted to the strand
                        // because the members have no lock of their own.
                        asio::post(self->strand_, [self, r = std::move(r)]() mutable {
                            self->resolved(std::move(r));
                        });
                    });
    }

    void resolved(Result<std::vector<SocketAddress>> addrs) {
        if (finished_) return;
        if (!addrs) return fail(addrs.error());
        const auto eps = TCPEndpoints(*addrs);
        // A look-up can succeed and still leave no usable TCP endpoint; that is reported as an
        // unknown host.
        if (eps.empty()) return fail(make_error_code(asio::error::host_not_found).message());
        plain_.emplace(strand_);
        // An absolute time that stays with the stream when it moves under TLS, so connect,
        // handshake, write and read share it and it is set once per hop.
        plain_->expires_at(deadline_);
        // Tries the endpoints in turn until one accepts, all within the same deadline.
        plain_->async_connect(
            eps, [self = shared_from_this()](const beast::error_code& e, const tcp::endpoint&) {
                self->connected(e);
            });
    }

    void connected(const beast::error_code& ec) {
        if (ec) return fail(messageOf(ec));
        if (!hop_.tls) return send();
        // The TCP stream moves into the TLS stream. The emptied plain_ is then reset, so that
        // withStream and Abort find one live stream.
        secure_.emplace(std::move(*plain_), tls());
        plain_.reset();
        // Has to come before the handshake, which is where the peer's name is used.
        if (!tlsclient::NamePeer(secure_->native_handle(), hop_.host))
            return fail("cannot check the certificate of " + hop_.host);
        secure_->async_handshake(asio::ssl::stream_base::client,
                                 [self = shared_from_this()](const beast::error_code& e) {
                                     if (e) return self->fail(messageOf(e));
                                     self->send();
                                 });
    }

    void send() {
        // Rebuilt from req_ for each hop, so a method or body changed by a redirect takes effect.
        // It is a member because async_write needs it to outlive this function. The 11 is
        // HTTP/1.1.
        request_ = {http::string_to_verb(req_.method), hop_.path, 11};
        request_.set(http::field::host, hop_.hostHeader);
        if (!authorization_.empty()) request_.set(http::field::authorization, authorization_);
        for (const auto& h : req_.headers)
            request_.set(h.name, h.value);
        request_.keep_alive(false);
        // Copied, not moved: a 307 or 308 sends the same body again.
        request_.body() = req_.body;
        // Sets Content-Length from the body, so it must follow the assignment above.
        request_.prepare_payload();
        withStream([this](auto& s) {
            http::async_write(s, request_,
                              [self = shared_from_this()](const beast::error_code& e, size_t) {
                                  if (e) return self->fail(messageOf(e));
                                  self->readHead();
                              });
        });
    }

    void readHead() {
        // Bytes left from the previous hop's connection must not be read as the start of this
        // answer, and a parser serves a single message, hence the new one.
        buf_.clear();
        parser_.emplace();
        // The body is dropped through a fixed buffer, so its size costs no memory; the default
        // limit would turn a large answer into an error.
        parser_->body_limit(boost::none);
        withStream([this](auto& s) {
            http::async_read_header(
                s, buf_, *parser_, [self = shared_from_this()](const beast::error_code& e, size_t) {
                    if (e) return self->fail(messageOf(e));
                    self->answered();
                });
        });
    }

    void answered() {
        const auto& head = parser_->get();
        const unsigned status = head.result_int();
        const auto location = head[http::field::location];
        // A redirect status without a Location cannot be followed and counts as the final answer.
        if (!tlsclient::IsRedirect(status) || location.empty()) {
            out_.status = status;
            std::string reason(head.reason());
            // The reason phrase may be empty on the wire; the standard text then fills in, so a
            // bare 404 is logged as "404 Not Found".
            if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
            out_.statusText = std::to_string(status) + " " + reason;
            return drain();
        }
        if (redirects_ == kMaxRedirects)
            return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        ++redirects_;
        auto ref = urls::parse_uri_reference(location);
        // A copy, so url_ stays whole if the location is bad. Relative locations resolve against
        // the current URL: from path /x/y, "../z" leads to /z on the same host.
        urls::url next = url_;
        if (ref.has_error() || next.resolve(ref.value()).has_error())
            return fail("bad redirect location");
        next.remove_fragment();
        url_ = std::move(next);
        // 301, 302 and 303 turn the call into a GET without a body; 307 and 308 repeat it.
        if (status <= 303 && req_.method != "GET") {
            req_.method = "GET";
            req_.body.clear();
            // These two describe the body that is gone; X-Kiv-Worker and X-Kiv-Event stay. The
            // names are compared exactly, so they must be spelled as in send.
            std::erase_if(req_.headers, [](const Header& h) {
                return h.name == "Content-Type" || h.name == "X-Kiv-Signature";
            });
        }
        // The next hop replaces the stream whose handler is running now.
        asio::post(strand_, [self = shared_from_this()] { self->hop(); });
    }

    // The body is not used: it is read to its end and dropped, and an error on the way does
    // not change the outcome.
    void drain() {
        if (finished_) return;
        if (parser_->is_done()) return finish();
        // The parser moves the pointer and shrinks the size as it writes, so both are set again
        // each round. A body of 20000 bytes takes at least three rounds of 8192.
        parser_->get().body().data = sink_;
        parser_->get().body().size = sizeof sink_;
        withStream([this](auto& s) {
            http::async_read(s, buf_, *parser_,
                             [self = shared_from_this()](const beast::error_code& e, size_t) {
                                 // need_buffer says the sink is full and more body follows. Any
                                 // other error ends the call with the status already in out_.
                                 if (e && e != http::error::need_buffer) return self->finish();
                                 self->drain();
                             });
        });
    }

    // Must be declared before guard_, which is built from it: members are initialised in
    // declaration order.
    Strand strand_ = asio::make_strand(runtime::IOContext());
    Request req_;
    urls::url url_;
    Clock::time_point deadline_;
    Done done_;
    asio::steady_timer guard_{strand_};
    std::optional<asio::ssl::context> tls_;
    tlsclient::HTTPTarget hop_; // where the current hop goes
    std::string authorization_; // from credentials in the hop's URL
    int redirects_ = 0;
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
    http::request<http::string_body> request_;
    beast::flat_buffer buf_;
    std::optional<http::response_parser<http::buffer_body>> parser_;
    char sink_[8192];
    Outcome out_;
    bool finished_ = false;
};

void exchange(Request req, urls::url start, Exchange::Done done) {
    // Taken before the Exchange is constructed, so time spent loading the CA store there counts
    // against the limit.
    const auto deadline = Clock::now() + exchangeLimit.load();
    std::make_shared<Exchange>(std::move(req), std::move(start), deadline, std::move(done))
        ->Start();
}

// ---- the report ----

struct Report {
    // The report owns copies of all it needs, so the background task reads neither the child nor
    // settings that may have changed since.
    CrashHookConfig cfg;
    std::string method;
    std::string workerName;
    std::string user, path; // whose credentials read the log
    int32_t ownerUID = -1;  // with the two above: who made or last changed the settings
    std::string logFile;
    int32_t instance = 0;
    int exitCode = 0;
    std::string signal;
    int64_t runtimeMs = 0;
    int32_t errorRestarts = 0;
    std::string timestamp;
};

// UTC in whole seconds, the fraction dropped: the epoch gives 1970-01-01T00:00:00Z, 20 characters,
// which fits the buffer.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

// Keys keep the order in which they are set. exit_signal and log are left out when empty, so a
// reader must treat them as optional.
std::string payloadOf(const Report& r, const std::string& log) {
    text::Json j = text::Json::OrderedObject();
    j.Set("worker", r.workerName);
    j.Set("instance", r.instance);
    j.Set("exit_code", r.exitCode);
    if (!r.signal.empty()) j.Set("exit_signal", r.signal);
    j.Set("runtime_ms", r.runtimeMs);
    j.Set("error_restarts", r.errorRestarts);
    j.Set("timestamp", r.timestamp);
    if (!log.empty()) j.Set("log", log);
    return text::ToJson(j);
}

// HMAC-SHA256 over the exact bytes of the body, keyed with the secret: "sha256=" and 64 hex
// digits. The receiver has to compute it over the raw body, since JSON written anew may differ.
std::string signatureOf(std::string_view body, std::string_view secret) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len))
        return {};
    return "sha256=" + text::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

// Runs in the task started by fireCrashHook, because reading the log may block.
void send(const WorkerPtr& w, const Report& r) {
    std::string log;
    if (r.cfg.LogLines > 0 && !r.logFile.empty()) {
        const auto access = WorkerFileAccess(r.user, r.path, r.ownerUID);
        // When access to the file is refused the log stays empty and the report goes out without
        // it.
        if (access.error.empty()) log = tailFile(r.logFile, r.cfg.LogLines, access.creds);
    }
    // Made before the URL is parsed, because the line about an invalid URL needs it too. Log lines
    // use this form and not the configured URL, which may hold credentials.
    const std::string shown = redactURL(r.cfg.URL);
    auto url = urls::parse_uri(r.cfg.URL);
    if (!url) {
        w->workerLog(std::string(kTag) + "invalid URL " + style::Bad(shown) + ": " +
                     url.error().message());
        return;
    }
    Request req;
    req.method = r.method;
    if (r.method == "POST") {
        req.body = payloadOf(r, log);
        req.headers.push_back({"Content-Type", "application/json"});
    }
    req.headers.push_back({"X-Kiv-Worker", r.workerName});
    req.headers.push_back({"X-Kiv-Event", "crash"});
    // A GET has no body and so gets no signature, even with a secret configured.
    if (!r.cfg.Secret.empty() && !req.body.empty())
        req.headers.push_back({"X-Kiv-Signature", signatureOf(req.body, r.cfg.Secret)});

    // Holds the worker until the outcome is in. A status below 400 leaves no log line.
    exchange(std::move(req), urls::url(url.value()), [w, shown](const Outcome& out) {
        if (!out.error.empty()) {
            w->workerLog(std::string(kTag) + "request to " + style::Path(shown) +
                         " failed: " + out.error);
            return;
        }
        if (out.status >= 400)
            w->workerLog(std::string(kTag) + style::Bad(out.statusText) + " from " +
                         style::Path(shown));
    });
}

} // namespace

std::string effectiveMethod(const CrashHookConfig& c) {
    return text::ToUpper(c.Method) == "GET" ? "GET" : "POST";
}

std::chrono::milliseconds effectiveDebounce(const CrashHookConfig& c) {
    return std::max(std::chrono::milliseconds(c.Debounce), std::chrono::milliseconds(5000));
}

void fireCrashHook(const WorkerPtr& w, const ChildPtr& child, int exitCode, std::string_view signal,
                   std::chrono::nanoseconds runTime) {
    if (!w || !child) return;
    Report r;
    {
        const auto snap = w->Settings();
        if (!snap->CrashHookCfg || snap->CrashHookCfg->URL.empty()) return;
        r.cfg = *snap->CrashHookCfg;
        r.workerName = snap->Name;
        r.user = snap->User;
        r.path = snap->Path;
        r.ownerUID = snap->OwnerUID;
        // "out" in any letter case picks the standard log; any other value, the empty one
        // included, picks the error log.
        r.logFile = text::ToLower(r.cfg.LogSource) == "out" ? snap->LogFile : snap->ErrorLogFile;
    }
    const auto window = effectiveDebounce(r.cfg);
    const auto now = std::chrono::system_clock::now();
    {
        // The test and the update happen under one lock, so two children failing at the same
        // moment cause one call, not two.
        std::lock_guard lk(w->crashHookMu);
        const Time last = w->crashHookLastFired;
        // A clock set back before the last call does not silence the hook until it catches up.
        if (last != Time{} && now >= last && now - last < window) return;
        // Stored before the call is made, so a call that fails uses up the window as well.
        w->crashHookLastFired = now;
    }
    r.method = effectiveMethod(r.cfg);
    r.instance = child->Index;
    r.exitCode = exitCode;
    r.signal = std::string(signal);
    r.runtimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count();
    r.errorRestarts = child->ErrorRestarts;
    r.timestamp = rfc3339(now);
    global::Go("crash hook", [w, r = std::move(r)] { send(w, r); });
}

void InstallCrashHooks() {
    SetCrashHookFire(fireCrashHook);
}

// Reads chunks backwards from the end until enough line feeds are seen, joins them in file order
// and cuts off what precedes the last n lines.
std::string tailFile(const std::string& path, int n,
                     const std::optional<safeio::Credentials>& creds) {
    if (n <= 0 || path.empty()) return {};
    auto file =
        creds ? safeio::OpenAs(*creds, path, O_RDONLY) : safeio::OpenNoFollow(path, O_RDONLY);
    if (!file) return {};
    const int fd = file->get();
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end <= 0) return {};
    std::vector<std::string> chunks; // newest first
    int64_t pos = end;
    int64_t read = 0;
    int lines = 0;
    // Goes on until n + 1 line feeds are found: one usually ends the last line, and n more are
    // needed to bound n lines.
    while (pos > 0 && read < kTailLimit && lines <= n) {
        const int64_t size = std::min(pos, kTailChunk);
        std::string chunk(static_cast<size_t>(size), '\0');
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), pos - size);
        if (got <= 0) break;
        chunk.resize(static_cast<size_t>(got));
        pos -= size;
        read += got;
        lines += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
        chunks.push_back(std::move(chunk));
        if (got < size) break;
    }
    std::string all;
    all.reserve(static_cast<size_t>(read));
    // The chunks were collected newest first, so they are joined in reverse.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
        all += *it;
    while (!all.empty() && all.back() == '\n')
        all.pop_back();
    // The start of the last n lines: after the n-th line feed from the end.
    size_t from = 0;
    // With n = 2 and "a\nb\nc", the search finds the feed at 3, then the one at 1, so `from` is 2
    // and the result "b\nc".
    size_t at = all.size();
    for (int k = 0; k < n; ++k) {
        // At 0 nothing is left to search; at - 1 would wrap round and start again from the end of
        // the text.
        const size_t nl = at == 0 ? std::string::npos : all.rfind('\n', at - 1);
        // Fewer than n lines were read, so all of them are returned.
        if (nl == std::string::npos) {
            from = 0;
            break;
        }
        from = nl + 1;
        at = nl;
    }
    return all.substr(from);
}

std::string redactURL(std::string_view url) {
    if (auto u = urls::parse_uri_reference(url)) {
        urls::url copy(u.value());
        copy.remove_userinfo();
        copy.remove_query();
        copy.remove_fragment();
        return std::string(copy.buffer());
    }
    // Not a URL: cut what would be the query or fragment, and user information before a host.
    std::string s(url.substr(0, url.find_first_of("?#")));
    const size_t scheme = s.find("://");
    const size_t hostFrom = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = s.find('@', hostFrom);
    // An "@" after the first slash belongs to the path and stays. Without a slash, find gives
    // npos, which is greater than any position, so the user information is cut.
    if (at != std::string::npos && s.find('/', hostFrom) > at) s.erase(hostFrom, at + 1 - hostFrom);
    return s;
}

void SetCrashHookTimeout(std::chrono::milliseconds limit) {
    exchangeLimit = limit;
}

// Read when an exchange builds its TLS context; one that already has its context keeps it.
void SetCrashHookExtraCAFile(std::string path) {
    extraCA().Set(std::move(path));
}

} // namespace kiv::workers
