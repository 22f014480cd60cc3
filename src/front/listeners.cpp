// Opening and closing a worker's listeners: parsing its server URLs, the firewall state and
// statsd sender that live with them, the TLS material, binding (unix socket files with the
// worker user's credentials), and the watchdog that binds dead unix listeners again. All of
// it runs on the blocking lane, under the worker's lifecycleMu; the accept tasks it starts
// run on the I/O lane.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "front/listener.hpp"
#include "front/server_url.hpp"
#include "global/log.hpp"
#include "runtime/io.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/statsd.hpp"

namespace kiv::workers {

// Holds the worker weakly, so a listener never keeps its worker alive. No socket is open yet: the
// bind code later fills exactly one of `tcpLn`, `unixLn` and `pc`, each created on this strand.
LiveListener::LiveListener(ServerConfig c, const std::shared_ptr<Worker>& w, int64_t max)
    : cfg(std::move(c)), worker(w), strand(boost::asio::make_strand(runtime::IOContext())),
      maxConns(max) {}

void LiveListener::shutdown() {
    // Raised before any socket closes, so code whose accept or read fails because of this close
    // already finds `done` raised.
    done.Close();
    auto closeAll = [this] {
        boost::system::error_code ignored;
        if (tcpLn) tcpLn->close(ignored);
        if (unixLn) unixLn->close(ignored);
        if (pc) pc->close(ignored);
    };
    // On the strand itself, waiting for a posted close would block the handler queue that has to
    // run it, so the sockets are closed inline.
    if (strand.running_in_this_thread()) {
        closeAll();
        return;
    }
    // The sockets belong to the strand; wait for the close so that the port or path is free
    // when this returns (a rebind follows at once).
    auto closed = std::make_shared<std::promise<void>>();
    // The promise is shared with the handler because the wait below is bounded: the handler may
    // set the value after this call has returned.
    auto f = closed->get_future();
    boost::asio::post(strand, [closeAll, closed] {
        closeAll();
        closed->set_value();
    });
    f.wait_for(std::chrono::seconds(5));
}

// Reports the port the kernel actually assigned, which matters when the configured port is 0. A
// closed socket yields a default endpoint, hence 0 as well.
uint16_t LiveListener::port() const {
    boost::system::error_code ec;
    if (tcpLn) return tcpLn->local_endpoint(ec).port();
    if (pc) return pc->local_endpoint(ec).port();
    return 0;
}

} // namespace kiv::workers

namespace kiv::front {

namespace {

using workers::Worker;
constexpr std::string_view kSrv = style::kSrvTag;
using Creds = std::optional<safeio::Credentials>;

std::string sysErr(int err) {
    return std::strerror(err);
}

// ---- unix socket files ----

enum class Dial { Connected, Refused, Failed };

// A test connection to the socket at `path` within `limit`; a full backlog counts as a
// connection (something listens there).
Dial dialUnix(const std::string& path, std::chrono::milliseconds limit) {
    // Non-blocking, so `connect` returns at once and the time limit is enforced by `poll` below.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Dial::Failed;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte must remain for the terminating NUL, which the zeroed struct supplies. On Linux
    // `sun_path` has 108 bytes, so 107 is the longest path. "/run/a.sock" (11 bytes) gives a
    // length of 2 + 11 + 1 = 14.
    if (path.size() >= sizeof sa.sun_path) return Dial::Failed;
    std::memcpy(sa.sun_path, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return Dial::Connected;
    if (errno == EAGAIN) return Dial::Connected;
    if (errno == ECONNREFUSED) return Dial::Refused;
    if (errno != EINPROGRESS) return Dial::Failed;
    // The connect is still under way: the socket turns writable when it ends, either way, and
    // SO_ERROR then tells success from refusal. A timeout counts as Failed, not Refused, and
    // `wedgeReason` depends on that difference.
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Dial::Failed;
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) return Dial::Failed;
    if (soErr == 0) return Dial::Connected;
    return soErr == ECONNREFUSED ? Dial::Refused : Dial::Failed;
}

// Runs `fn` with the listener's file credentials (inline when there are none).
template <class F> Result<void> asUser(const Creds& c, F&& fn) {
    // The result only tells whether `fn` could be run under the credentials. What `fn` itself met
    // has to leave through its captured variables, as the callers here do.
    if (!c) {
        fn();
        return Ok();
    }
    return safeio::RunAs(*c, fn);
}

// The outcome of `bindUnix`. It starts as Failed, so a return that only fills `error` is already a
// failure. `fd` owns the listening socket, and `id` identifies the file that was created, for
// later ownership checks.
struct UnixBound {
    enum Outcome { Bound, Live, Failed } outcome = Failed;
    Fd fd;
    std::string error;
    safeio::SocketFileId id;
};

// Takes a socket path for a new listener: an existing socket that answers is left alone, a
// dead one is removed, anything else at the path fails the bind (only sockets are ever
// removed). Then bind, listen and mode 0666. All with the user's credentials.
UnixBound bindUnix(const std::string& path, const Creds& creds) {
    UnixBound b;
    auto work = [&] {
        struct stat st {};
        // `lstat` does not follow links, so a symlink at the path is judged as itself and refused,
        // even when it points to a socket. If `lstat` fails, the code goes on and lets the bind
        // report any real problem.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                b.error = path + " exists and is not a socket — not removing it";
                return;
            }
            // Only an answered connection protects the existing file. Refused and Failed both lead
            // to its removal.
            if (dialUnix(path, GetFrontLimits().takeoverDial) == Dial::Connected) {
                b.outcome = UnixBound::Live;
                return;
            }
            ::unlink(path.c_str()); // a failure shows in the bind below
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            b.error = "listen unix " + path + ": socket: " + sysErr(errno);
            return;
        }
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path) {
            b.error = "listen unix " + path + ": bind: file name too long";
            return;
        }
        std::memcpy(sa.sun_path, path.data(), path.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
            b.error = "listen unix " + path + ": bind: " + sysErr(errno);
            return;
        }
        if (::listen(fd.get(), SOMAXCONN) != 0) {
            b.error = "listen unix " + path + ": listen: " + sysErr(errno);
            return;
        }
        // Runs after `bind`, which is what creates the file. A problem here travels in `id.error`
        // and is logged by the caller, but does not undo the bind.
        b.id = safeio::SecureSocketFile(path, 0666, -1);
        b.fd = std::move(fd);
        b.outcome = UnixBound::Bound;
    };
    // If the switch of credentials fails, its message replaces whatever `work` left in `error`.
    if (auto r = asUser(creds, work); !r) b.error = r.error();
    return b;
}

// Moves a listening descriptor into an acceptor on the listener's strand. The acceptor owns it
// only once `assign` succeeds, so `fd` is released after that. On an error `fd` still owns the
// descriptor and closes it, and null is returned with `err` set.
std::unique_ptr<unix_stream::acceptor> unixAcceptor(LiveListener& l, Fd fd, std::string& err) {
    auto acc = std::make_unique<unix_stream::acceptor>(l.strand);
    boost::system::error_code ec;
    acc->assign(unix_stream(), fd.get(), ec);
    if (ec) {
        err = "listen unix " + l.cfg.Addr + ": " + ec.message();
        return nullptr;
    }
    (void)fd.release();
    return acc;
}

// ---- TCP and UDP addresses ----

int unprivilegedPortStart() {
    // The kernel setting may be absent or unreadable, and a failed extraction can overwrite `v`
    // with 0, so the usual 1024 is put back. A 0 that was really read stays and means that no port
    // is privileged.
    std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int v = 1024;
    if (!(f >> v)) v = 1024;
    return v;
}

// A split bind address. `host` carries no brackets, and an empty one means any address.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080, and ":8080" gives an
// empty host. An unbracketed "::1:8080" is refused, since its address and port cannot be told
// apart. Port 0 passes and leaves the choice to the kernel.
Result<HostPort> splitHostPort(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail("address " + addr + ": missing port in address");
    HostPort hp;
    hp.host = addr.substr(0, colon);
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
        hp.host = hp.host.substr(1, hp.host.size() - 2);
    else if (hp.host.find(':') != std::string::npos)
        return Fail("address " + addr + ": too many colons in address");
    const auto port = text::ParseUint(addr.substr(colon + 1));
    if (!port || *port > 65535) return Fail("address " + addr + ": invalid port");
    hp.port = static_cast<uint16_t>(*port);
    return hp;
}

// The address to bind: any address (both families) for an empty host, else the host's first
// address, IPv4 preferred.
template <class Protocol>
Result<typename Protocol::endpoint> resolveBind(const HostPort& hp, bool stream) {
    using Endpoint = typename Protocol::endpoint;
    // The IPv6 wildcard stands for both families here. `openAndBind` turns off the IPv6-only
    // option and falls back to IPv4 where needed.
    if (hp.host.empty()) return Endpoint(Protocol::v6(), hp.port);
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(hp.host, ec);
    // A literal address is used as it is and never reaches the resolver.
    if (!ec) return Endpoint(a, hp.port);
    addrinfo hints{};
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res); rc != 0)
        return Fail("lookup " + hp.host + ": " + ::gai_strerror(rc));
    std::optional<asio::ip::address> first, v4;
    for (addrinfo* p = res; p; p = p->ai_next) {
        asio::ip::address got;
        if (p->ai_family == AF_INET) {
            const auto* s = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            got = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
            if (!v4) v4 = got;
        } else if (p->ai_family == AF_INET6) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &s->sin6_addr, 16);
            got = asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        if (!first) first = got;
    }
    ::freeaddrinfo(res);
    if (!first) return Fail("lookup " + hp.host + ": no address");
    return Endpoint(v4 ? *v4 : *first, hp.port);
}

// Opens `sock` (an acceptor or a UDP socket) on the endpoint, falling back to IPv4 when an
// any-address bind finds no IPv6.
template <class Sock, class Endpoint>
boost::system::error_code openAndBind(Sock& sock, Endpoint ep, bool anyHost) {
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ec = {};
        // The first round may have opened the socket and failed only at the bind, and opening an
        // open socket is an error.
        sock.close(ec);
        ec = {};
        sock.open(ep.protocol(), ec);
        if (!ec && anyHost && ep.address().is_v6()) {
            // The system default may be IPv6-only, so the option is cleared explicitly. Failing to
            // clear it is not fatal: the error is dropped and the bind goes ahead.
            sock.set_option(asio::ip::v6_only(false), ec);
            ec = {};
        }
        // Has to come before the bind to have an effect. For TCP it lets a restarted listener take
        // its port while old connections are still in TIME_WAIT.
        if constexpr (requires { typename Sock::reuse_address; })
            if (!ec) sock.set_option(typename Sock::reuse_address(true), ec);
        if (!ec) sock.bind(ep, ec);
        if (!ec || !anyHost || !ep.address().is_v6() ||
            (ec != asio::error::address_family_not_supported &&
             ec != boost::system::errc::address_not_available))
            return ec;
        ep = Endpoint(asio::ip::address_v4::any(), ep.port());
    }
    return ec;
}

// The port rule of a root daemon: a port below the kernel's unprivileged start is bound only
// for a worker whose owner (who created or last changed it) is root.
std::string privilegedRefusal(const HostPort& hp, int32_t owner) {
    // Returns the refusal text, or an empty string when the bind may proceed. Without root the
    // kernel applies its own rule, and port 0 never yields a privileged port. With a start of
    // 1024, owner 1000 is refused port 80 but gets 8080. An owner left at -1 is treated like any
    // non-root user.
    if (::geteuid() != 0 || hp.port == 0 || owner == 0) return {};
    const int start = unprivilegedPortStart();
    if (hp.port >= start) return {};
    return "port " + std::to_string(hp.port) + " is below the unprivileged port start (" +
           std::to_string(start) +
           ") — only a worker that root created or last changed may bind it";
}

// What all binds of one start share, gathered once. `credsError` is carried along rather than
// ending the start, because plain TCP and UDP listeners need no file credentials and can still
// come up.
struct BindPlan {
    std::shared_ptr<Worker> worker;
    std::string name;
    int32_t owner = -1;
    int64_t maxConns = 0;
    Creds creds;
    std::string credsError; // set when the user's credentials could not be found
    std::shared_ptr<asio::ssl::context> tls;
};

// Binds one listener; the error text of the "bind" line on failure.
Result<ListenerPtr> bindOne(const workers::ServerConfig& cfg, const BindPlan& p) {
    auto l = std::make_shared<LiveListener>(cfg, p.worker, p.maxConns);
    if (cfg.Network == "unix") {
        if (!p.credsError.empty()) return Fail(p.credsError);
        // Kept on the listener so that the later checks, removal and rebinding of the file use the
        // same credentials as its creation.
        l->creds = p.creds;
        auto b = bindUnix(cfg.Addr, p.creds);
        if (b.outcome == UnixBound::Live)
            return Fail("a live listener already owns this path — not binding over it");
        if (b.outcome != UnixBound::Bound) return Fail(b.error);
        std::string err;
        l->unixLn = unixAcceptor(*l, std::move(b.fd), err);
        if (!l->unixLn) return Fail(err);
        // Device and inode together identify the file this listener created. An inode of 0 means
        // the identity is unknown, which relaxes the checks in `removeOwnedSocketFile` and
        // `wedgeReason`.
        l->dev = b.id.device;
        l->ino = b.id.inode;
        if (!b.id.error.empty())
            global::LogError(std::string(kSrv) + "bind " + cfg.Display + ": " + b.id.error);
        return l;
    }
    auto hp = splitHostPort(cfg.Addr);
    if (!hp) return Fail("listen " + cfg.Network + " " + hp.error());
    // Checked before a socket is opened, because a root daemon would otherwise get the port from
    // the kernel whoever owns the worker.
    if (auto why = privilegedRefusal(*hp, p.owner); !why.empty()) return Fail(why);
    if (cfg.Network == "udp") {
        auto ep = resolveBind<asio::ip::udp>(*hp, false);
        if (!ep) return Fail("listen udp " + cfg.Addr + ": " + ep.error());
        l->pc = std::make_unique<asio::ip::udp::socket>(l->strand);
        if (auto ec = openAndBind(*l->pc, *ep, hp->host.empty()))
            return Fail("listen udp " + cfg.Addr + ": bind: " + ec.message());
        return l;
    }
    auto ep = resolveBind<tcp>(*hp, true);
    if (!ep) return Fail("listen tcp " + cfg.Addr + ": " + ep.error());
    l->tcpLn = std::make_unique<tcp::acceptor>(l->strand);
    auto ec = openAndBind(*l->tcpLn, *ep, hp->host.empty());
    if (!ec) l->tcpLn->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen tcp " + cfg.Addr + ": bind: " + ec.message());
    // Reached by TCP listeners only. Unix and UDP listeners returned earlier and carry no TLS
    // context.
    l->tls = p.tls;
    return l;
}

// ---- the watchdog ----

asio::awaitable<void> serverWatchdog(std::weak_ptr<Worker> weak, sync::EventPtr stop) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // The stop event may be closed from another thread, so the cancel is posted to the timer's
    // executor. The callback shares ownership of the timer because it can run after this coroutine
    // has ended.
    stop->OnClose([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    for (;;) {
        timer->expires_after(GetFrontLimits().watchdogEvery);
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait and an expired one both end here, so the event decides, not the wait's
        // result.
        if (stop->IsClosed()) co_return;
        // The strong reference lives for one pass only. Between passes the watchdog does not keep
        // the worker alive, and it ends once the worker is gone.
        const auto w = weak.lock();
        if (!w) co_return;
        // The pass takes mutexes and makes test connections, which would stall the I/O lane.
        // Capturing by reference works because the coroutine is suspended here until the pass
        // ends.
        co_await runtime::OnBlockingLane("server watchdog", [&] { rebindWedgedServers(*w); });
        if (stop->IsClosed()) co_return;
    }
}

// The caller holds `serversMu`, which guards `serverWatchdogStop`. Each watchdog gets its own
// event, so closing one stops that task alone.
void startWatchdogLocked(Worker& w) {
    w.serverWatchdogStop = std::make_shared<sync::Event>();
    runtime::Spawn("server watchdog", serverWatchdog(w.weak_from_this(), w.serverWatchdogStop));
}

} // namespace

// No credentials is a valid answer, given when the daemon is not root or the worker names no user.
// A user whose credentials cannot be obtained is an error instead, so the daemon does not fall
// back to acting as root.
Result<std::optional<safeio::Credentials>> fileCredentials(Worker& w) {
    if (::geteuid() != 0) return Creds{};
    const std::string user = w.EffectiveUser();
    if (user.empty()) return Creds{};
    auto c = safeio::CredentialsOf(user);
    if (!c) return Fail(c.error());
    return Creds{std::move(c.value())};
}

// Brings up all that lives with the listeners, in order: leftovers stopped, URLs parsed, vanguard
// state and statsd sender created, credentials and TLS prepared, then each URL bound and served.
// The settings are copied out first, so the rest works from one consistent snapshot. A worker
// without URLs returns before anything is touched.
void startServersLocked(Worker& w) {
    std::vector<std::string> urls;
    std::string path, name;
    TLSFiles files;
    bool tlsOn = false;
    std::shared_ptr<const workers::VanguardConfig> vcfg;
    std::shared_ptr<const workers::StatsdConfig> scfg;
    BindPlan plan;
    {
        const auto cfg = w.Settings();
        urls = cfg->ServerURLs;
        path = cfg->Path;
        name = cfg->Name;
        files = {cfg->TLSCert, cfg->TLSKey, cfg->TLSCa};
        // Naming a certificate or a key switches TLS on even when the flag is off. A CA file alone
        // does not.
        tlsOn = cfg->TLS || !cfg->TLSCert.empty() || !cfg->TLSKey.empty();
        vcfg = cfg->VanguardCfg;
        scfg = cfg->StatsdCfg;
        plan.owner = cfg->OwnerUID;
        plan.maxConns = cfg->MaxConns;
    }
    if (urls.empty()) return;
    plan.worker = w.shared_from_this();
    plan.name = name;

    bool stillBound;
    {
        std::lock_guard lk(w.serversMu);
        // Only looked up under the lock, since `stopServersLocked` takes `serversMu` itself.
        stillBound = !w.servers.empty();
    }
    if (stillBound) {
        global::LogWarn(std::string(kSrv) + "listeners from a previous cycle still active for " +
                        style::Worker(name) + " — rebinding");
        stopServersLocked(w);
    }

    std::vector<workers::ServerConfig> parsed;
    for (const auto& u : urls) {
        auto c = ParseServerURL(u, path);
        if (!c) {
            // A URL that does not parse costs only its own listener; the others still start.
            global::LogWarn(std::string(kSrv) + c.error());
            continue;
        }
        parsed.push_back(std::move(c.value()));
    }
    {
        std::lock_guard lk(w.workerMutex);
        // `Servers` holds the parsed configuration under `workerMutex`, including entries that
        // later fail to bind. The live listeners are in `servers`, under `serversMu`.
        w.Servers = parsed;
    }

    if (vcfg && !w.vanguard.load()) {
        w.vanguard.store(
            workers::newVanguardState(vcfg, [weak = w.weak_from_this()](std::string_view text) {
                // The worker holds this state, so a strong capture would form a cycle. Once the
                // worker is gone, the text goes to the global log.
                if (auto self = weak.lock())
                    self->WriteWorkerLog(text);
                else
                    global::Log(std::string(text));
            }));
    }

    bool senderRuns;
    {
        std::lock_guard lk(w.workerMutex);
        // The check and the store below take the lock separately, so that it is not held while the
        // sender is created. `lifecycleMu` keeps another start or stop from coming in between.
        senderRuns = w.statsd != nullptr;
    }
    if (scfg && !senderRuns) {
        if (auto s = workers::newStatsdSender(scfg, plan.worker)) {
            {
                std::lock_guard lk(w.workerMutex);
                w.statsd = s;
            }
            s->start();
        }
    }

    if (auto c = fileCredentials(w); c)
        plan.creds = std::move(c.value());
    else
        plan.credsError = c.error();

    // A TLS failure returns before the bind loop, so none of the worker's listeners start, unix
    // and UDP included. Vanguard state and sender made above stay until `stopServersLocked` takes
    // them down.
    if (tlsOn) {
        if (!plan.credsError.empty()) {
            global::LogError(std::string(kSrv) + "TLS: " + plan.credsError +
                             " — servers not started");
            return;
        }
        auto made = makeTLSContext(files, plan.creds);
        if (auto* e = std::get_if<TLSContextError>(&made)) {
            global::LogError(std::string(kSrv) + (e->ca ? "TLS CA: " : "TLS: ") + e->text +
                             " — servers not started");
            return;
        }
        plan.tls = std::get<std::shared_ptr<asio::ssl::context>>(made);
    }

    for (const auto& cfg : parsed) {
        auto l = bindOne(cfg, plan);
        if (!l) {
            global::LogError(std::string(kSrv) + "bind " + cfg.Display + ": " + l.error());
            continue;
        }
        {
            std::lock_guard lk(w.serversMu);
            // Recorded before `serve` starts accepting, so a listener that takes connections can
            // already be found by a stop.
            w.servers.push_back(*l);
        }
        std::string kind = cfg.Type;
        if ((*l)->tls) kind += " tls";
        global::Log(std::string(kSrv) + style::Good("listening") + " on " +
                    style::Path(cfg.Display) + " " + style::Dim("(" + kind + ")"));
        serve(*l);
    }

    std::lock_guard lk(w.serversMu);
    // Only listeners that were bound count. A unix URL whose first bind failed is not in
    // `servers`, so the watchdog neither starts for it nor retries it.
    const bool anyUnix = std::any_of(w.servers.begin(), w.servers.end(),
                                     [](const auto& l) { return l->cfg.Network == "unix"; });
    if (anyUnix && !w.serverWatchdogStop) startWatchdogLocked(w);
}

// Undoes `startServersLocked`. Each shared item is taken out under its lock and shut down after
// the lock is released, because closing a listener can wait for its strand. Calling it with
// nothing running does nothing.
void stopServersLocked(Worker& w) {
    std::vector<ListenerPtr> taken;
    sync::EventPtr watchdog;
    {
        std::lock_guard lk(w.serversMu);
        taken.swap(w.servers);
        watchdog = std::exchange(w.serverWatchdogStop, nullptr);
    }
    // Only signals the task. A pass may be waiting for the `lifecycleMu` held by this caller, so
    // waiting for it here would deadlock.
    if (watchdog) watchdog->Close();
    for (const auto& l : taken) {
        l->shutdown();
        // Closing a unix socket leaves its file behind, so the file is removed separately, after
        // the close.
        if (l->cfg.Network == "unix") removeOwnedSocketFile(*l);
    }
    if (auto v = w.vanguard.exchange(nullptr)) workers::closeVanguardState(*v);
    std::shared_ptr<workers::StatsdSender> sender;
    {
        std::lock_guard lk(w.workerMutex);
        sender = std::exchange(w.statsd, nullptr);
    }
    if (sender) sender->stop();
}

// Removes the socket file only while it is still this listener's own. A missing file or a
// non-socket is left as it is, and a socket with another device or inode is kept and reported.
// With an unknown identity (inode 0), any socket at the path is removed.
void removeOwnedSocketFile(LiveListener& l) {
    bool replaced = false;
    (void)asUser(l.creds, [&] {
        struct stat st {};
        if (::lstat(l.cfg.Addr.c_str(), &st) != 0) return; // gone
        if (!S_ISSOCK(st.st_mode)) {
            replaced = l.ino != 0;
            return; // only a socket is ever removed
        }
        if (l.ino == 0 || (st.st_dev == l.dev && st.st_ino == l.ino)) {
            ::unlink(l.cfg.Addr.c_str());
            return;
        }
        replaced = true;
    });
    if (replaced)
        global::LogWarn(std::string(kSrv) + "not unlinking " + l.cfg.Display +
                        " — the path was re-bound by another listener");
}

// Checks in order whether the file can be examined, is still the one this listener created, and,
// for "http" and "ws", accepts a connection. If the credentials cannot be taken on, `reason` stays
// empty and the listener counts as working.
std::string wedgeReason(LiveListener& l) {
    std::string reason;
    (void)asUser(l.creds, [&] {
        struct stat st {};
        if (::lstat(l.cfg.Addr.c_str(), &st) != 0) {
            reason =
                "socket file is missing (" + safeio::PathError("lstat", l.cfg.Addr, errno) + ")";
            return;
        }
        // Inode numbers are unique only within one file system, so the device is compared too.
        if (l.ino != 0 && (st.st_dev != l.dev || st.st_ino != l.ino)) {
            reason = "socket file was replaced — path no longer resolves to this listener";
            return;
        }
        // A test connection to a raw tcp listener would reach a child as a session.
        if (l.cfg.Type != "http" && l.cfg.Type != "ws") return;
        // Only a plain refusal counts. A timeout or another error may just mean a busy host, and
        // rebinding would then close a listener that works.
        if (dialUnix(l.cfg.Addr, GetFrontLimits().wedgeDial) == Dial::Refused)
            reason = "listener refuses connections (ECONNREFUSED on own path)";
    });
    return reason;
}

void rebindWedgedServers(Worker& w) {
    // Keeps starts and stops out for the whole pass. If a stop ran while this call waited,
    // `servers` is empty and the pass does nothing.
    std::lock_guard life(w.lifecycleMu);
    std::vector<ListenerPtr> copy;
    {
        std::lock_guard lk(w.serversMu);
        copy = w.servers;
    }
    std::string name;
    { name = w.Settings()->Name; }
    for (const auto& old : copy) {
        if (old->cfg.Network != "unix" || !old->streamListener()) continue;
        const std::string reason = wedgeReason(*old);
        if (reason.empty()) continue;
        // Refers into `old`, which `copy` keeps alive even after its slot in `servers` is given to
        // the new listener.
        const auto& cfg = old->cfg;
        global::LogError(std::string(kSrv) + style::Bad("wedged listener") + " " +
                         style::Path(cfg.Display) + " (" + reason + ") — rebinding");
        workers::EmitWorkerLog("server_rebind", name, -1, 0,
                               "addr=" + cfg.Addr + " reason=" + reason);
        old->shutdown();
        // Needed before the bind when the listener's own dead file is still there. A file that
        // another listener put at the path stays, and `bindUnix` then tests whether it answers.
        removeOwnedSocketFile(*old);
        auto b = bindUnix(cfg.Addr, old->creds);
        if (b.outcome == UnixBound::Live) {
            global::LogError(std::string(kSrv) + "rebind " + cfg.Display +
                             ": a live listener owns the path — not stealing it");
            // `old` stays in `servers` although it is closed, so the next pass examines the path
            // again. The failure branch below relies on the same thing for its retry.
            continue;
        }
        // A new object is needed because the old one's `done` is already raised for good. It
        // starts with a connection count of 0 and takes over the limit and credentials.
        auto l = std::make_shared<LiveListener>(cfg, w.shared_from_this(), old->maxConns);
        l->creds = old->creds;
        // Starts with the bind error. If the bind worked but the acceptor could not be made,
        // `unixAcceptor` overwrites it, so the log below names the step that failed.
        std::string err = b.error;
        if (b.outcome == UnixBound::Bound) l->unixLn = unixAcceptor(*l, std::move(b.fd), err);
        if (!l->unixLn) {
            global::LogError(std::string(kSrv) + "rebind " + cfg.Display + " failed: " + err +
                             " — will retry");
            continue;
        }
        l->dev = b.id.device;
        l->ino = b.id.inode;
        if (!b.id.error.empty())
            global::LogError(std::string(kSrv) + "rebind " + cfg.Display + ": " + b.id.error);
        {
            std::lock_guard lk(w.serversMu);
            auto it = std::find(w.servers.begin(), w.servers.end(), old);
            // Takes over the old slot, so the list does not grow with each rebind and later passes
            // no longer see the closed listener.
            if (it != w.servers.end())
                *it = l;
            else
                w.servers.push_back(l);
        }
        global::Log(std::string(kSrv) + style::Good("rebound") + " " + style::Path(cfg.Display) +
                    " " + style::Dim("(watchdog self-heal)"));
        serve(l);
    }
}

} // namespace kiv::front
