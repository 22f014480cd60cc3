#include "daemon/server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "daemon/seams.hpp"
#include "global/cli.hpp"
#include "global/exit.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- socket files

int kivGroupID() {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* out = nullptr;
    if (::getgrnam_r("kiv", &gr, buf.data(), buf.size(), &out) != 0 || !out) return -1;
    return static_cast<int>(out->gr_gid);
}

namespace {

std::string sysErr(int err) {
    return std::strerror(err);
}

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return Ok();
    std::string parent = text::Dir(dir);
    if (parent != dir && parent != "." && parent != "/") {
        auto r = mkdirAll(parent, mode);
        if (!r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return Fail("mkdir " + dir + ": " + sysErr(errno));
    return Ok();
}

sockaddr_un unixAddress(std::string_view name, socklen_t& len) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof sa.sun_path - 1));
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (!name.empty() && name[0] != '\0') len += 1; // a path name carries its terminator
    return sa;
}

// True when something accepts connections at `path` within the limit. A full backlog
// (EAGAIN) also means a live listener: its file must not be taken away.
bool socketAnswers(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    socklen_t len = 0;
    sockaddr_un sa = unixAddress(path, len);
    if (path.size() >= sizeof sa.sun_path) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
    if (errno == EAGAIN) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kStaleProbeTimeout.count())) <= 0) return false;
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &sl) == 0 && soErr == 0;
}

Result<Fd> listenUnix(std::string_view name, const std::string& shown) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail("listen unix " + shown + ": socket: " + sysErr(errno));
    socklen_t len = 0;
    sockaddr_un sa = unixAddress(name, len);
    if (name.size() >= sizeof sa.sun_path) return Fail("listen unix " + shown + ": name too long");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0)
        return Fail("listen unix " + shown + ": bind: " + sysErr(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return Fail("listen unix " + shown + ": listen: " + sysErr(errno));
    return fd;
}

} // namespace

Result<void> ensureSocketDir(const std::string& dir, int gid) {
    auto made = mkdirAll(dir, 0750);
    if (!made) return made;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Fail("lstat " + dir + ": " + sysErr(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
    uid_t self = ::geteuid();
    if (st.st_uid != self)
        return Fail(dir + " is not owned by uid " + std::to_string(self) +
                    " — refusing to put the control socket there");
    // Owner and mode are changed through a handle on the directory just checked, so a swap
    // of the path in between changes nothing else.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return Fail("open " + dir + ": " + sysErr(errno));
    struct stat st2 {};
    if (::fstat(d.get(), &st2) != 0 || st2.st_dev != st.st_dev || st2.st_ino != st.st_ino)
        return Fail(dir + " is not a directory");
    if (self == 0 && gid >= 0) {
        while (::fchown(d.get(), 0, static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
        }
    }
    if (::fchmod(d.get(), 0750) != 0) return Fail("chmod " + dir + ": " + sysErr(errno));
    return Ok();
}

Result<Fd> listenControlSocketAt(const std::string& dir, const std::string& path, int gid,
                                 const std::function<void()>& onListening) {
    bool root = ::geteuid() == 0;
    auto d = ensureSocketDir(dir, gid);
    if (!d) return Fail(d.error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (socketAnswers(path)) return Fail("another daemon is already listening on " + path);
        ::unlink(path.c_str());
    }
    auto fd = listenUnix(path, path);
    if (!fd) return fd;
    if (onListening) onListening();
    // Only a root daemon shares its socket with the group; a private daemon keeps its own
    // group, whatever groups exist.
    mode_t mode = 0600;
    int useGid = -1;
    if (root) {
        if (gid < 0) {
            global::LogWarn("daemon: group " + style::Value("kiv") +
                            " does not exist — only root can use the kiv CLI (create it: groupadd "
                            "--system kiv; usermod -aG kiv <user>)");
        } else {
            mode = 0660;
            useGid = gid;
        }
    }
    auto secured = safeio::SecureSocketFile(path, mode, useGid);
    if (!secured.error.empty()) {
        fd->reset();
        ::unlink(path.c_str());
        return Fail(secured.error);
    }
    global::Log("DAEMON control socket " + path);
    return fd;
}

Result<Fd> listenControlSocket() {
    return listenControlSocketAt(global::RunDir, global::SocketPath, kivGroupID(),
                                 [] { global::MarkOwnsDaemonFiles(); });
}

Result<Fd> listenLegacySocket() {
    auto fd = listenUnix(kLegacySocketName, "@kiv");
    if (!fd) return fd;
    return fd;
}

PeerCreds peerCredentials(int fd) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 || ss.ss_family != AF_UNIX)
        return {};
    ucred uc{};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return {};
    return PeerCreds{static_cast<int>(uc.uid), static_cast<int>(uc.gid), static_cast<int>(uc.pid),
                     true, true};
}

bool legacyPeerAllowed(const global::Peer& peer) {
    return peer.Known && peer.UID == 0;
}

// ---------------------------------------------------------------- peer slots

bool PeerSlots::acquirePeerSlot(int uid) {
    std::lock_guard lk(peerSlotsMu);
    int& n = peerSlots[uid];
    if (n >= limit_) return false;
    ++n;
    return true;
}

void PeerSlots::releasePeerSlot(int uid) {
    std::lock_guard lk(peerSlotsMu);
    auto it = peerSlots.find(uid);
    if (it == peerSlots.end()) return;
    if (it->second < 2)
        peerSlots.erase(it);
    else
        --it->second;
}

int PeerSlots::RefusalToLog(int uid, std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(peerSlotsMu);
    auto& r = refusals[uid];
    ++r.held;
    if (r.logged != std::chrono::steady_clock::time_point{} &&
        now - r.logged < std::chrono::seconds(1))
        return 0;
    r.logged = now;
    return std::exchange(r.held, 0);
}

int PeerSlots::Count(int uid) const {
    std::lock_guard lk(peerSlotsMu);
    auto it = peerSlots.find(uid);
    return it == peerSlots.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- connections

namespace {

class Connection;

// Most bytes of queued frames one write takes at a time.
constexpr size_t kWriteBatch = 256 * 1024;

} // namespace

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
    ServerOptions opts;
    asio::io_context& io = runtime::IOContext();
    PeerSlots slots;
    std::mutex connsMu;
    std::list<std::weak_ptr<Connection>> conns;
    std::vector<std::shared_ptr<stream_protocol::acceptor>> acceptors; // under connsMu
    bool closing = false; // under connsMu; set once the server stops

    // Coroutines still running; the server waits for them when it is destroyed.
    std::mutex activeMu;
    std::condition_variable activeCv;
    int active = 0;

    template <class Executor> void spawn(const Executor& ex, awaitable<void> task);
    awaitable<void> acceptLoop(std::shared_ptr<stream_protocol::acceptor> acc, bool legacy);
};

namespace {

void logTaskFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        global::ReportPanic("control connection", ex.what());
    } catch (...) {
        global::ReportPanic("control connection", "unknown failure");
    }
}

} // namespace

template <class Executor>
void ControlServer::Impl::spawn(const Executor& ex, awaitable<void> task) {
    {
        std::lock_guard lk(activeMu);
        ++active;
    }
    asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
        logTaskFailure(e);
        std::lock_guard lk(self->activeMu);
        --self->active;
        self->activeCv.notify_all();
    });
}

namespace {

// One accepted control connection. The socket object is used only on the connection's
// strand; `mu` guards the reply side, which handler threads reach through write. A reply
// frame with nothing queued before it is sent by the writing thread itself, with a plain
// non-blocking send under `mu` (the socket is closed only under `mu` too).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ControlServer::Impl> srv, stream_protocol::socket sock,
               global::Peer peer, bool holdsSlot)
        : srv_(std::move(srv)), sock_(std::move(sock)), peer_(peer), holdsSlot_(holdsSlot),
          done_(std::make_shared<sync::Event>()) {}

    awaitable<void> handle();

    // The Write of every CLI record built for this connection. Never waits on the socket.
    void write(std::string_view text, bool more) {
        bool dropped = false;
        {
            std::lock_guard lk(mu_);
            if (!connected_) return;
            dropped = !sendLocked(control::EncodeReplyFrame(text, reply_.Next(text, more)));
        }
        if (dropped) logDropped("lets its replies pile up");
    }

    // Runs one request through the dispatcher; a failure inside the command is answered.
    bool dispatch(const std::string& payload) {
        auto self = shared_from_this();
        global::WriteFn w = [self](std::string_view t, bool more) { self->write(t, more); };
        const ParseFn& parse = srv_->opts.parse ? srv_->opts.parse : seams().ParseCommand;
        std::string failure;
        try {
            return parse(payload, w, done_, peer_.UID, peer_.GID, peer_.PID, peer_.Known);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        global::ReportPanic("CLI command", failure);
        write("Internal error, command aborted (see daemon log)\n", false);
        return false;
    }

    // Ends the connection as if the client had gone away.
    void Abort() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->sock_.shutdown(stream_protocol::socket::shutdown_both, ec);
        });
    }

    // True once nothing is queued (or the client is gone), false at `until`.
    bool waitDrained(Clock::time_point until) {
        std::unique_lock lk(mu_);
        return drained_.wait_until(lk, until, [&] { return !connected_ || !writing_; });
    }

private:
    // Under mu_, with the connection up: sends `frame` after what is queued. With nothing
    // ahead of it the frame goes straight out from the calling thread, and the I/O lane is
    // woken only for what the socket does not take at once. False when the queue limit was
    // hit and the connection dropped.
    bool sendLocked(std::string frame) {
        const size_t sent = writing_ ? 0 : sendNowLocked(frame);
        if (sent == frame.size()) return true;
        if (queued_ + frame.size() - sent > srv_->opts.maxQueuedReply) {
            dropLocked();
            return false;
        }
        if (sent > 0) frame.erase(0, sent);
        queued_ += frame.size();
        queue_.push_back(std::move(frame));
        startWriterLocked();
        return true;
    }

    // Under mu_, with no writer running (so the queue is empty and no write is pending on the
    // socket): as much of `frame` as the socket takes without waiting. A failed send leaves
    // the rest to the writer, which meets the same error and ends the connection's replies.
    size_t sendNowLocked(std::string_view frame) {
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t n = ::send(sock_.native_handle(), frame.data() + off, frame.size() - off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        return off;
    }

    void startWriterLocked() {
        if (writing_) return;
        writing_ = true;
        // Posted, never run inline: the caller holds mu_, which the writer takes.
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            self->srv_->spawn(self->sock_.get_executor(), writer(self));
        });
    }

    void dropLocked() {
        connected_ = false;
        queue_.clear();
        queued_ = 0;
        dropped_ = true;
        drained_.notify_all();
        // The reader sees the end of the stream and runs the closing sequence.
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->sock_.shutdown(stream_protocol::socket::shutdown_both, ec);
        });
    }

    void logDropped(std::string_view why) {
        global::LogWarn("daemon: control client of uid " + std::to_string(peer_.UID) + " " +
                        std::string(why) + " — connection dropped");
    }

    // Sends what is queued in as few writes as the socket takes: a report of hundreds of
    // frames costs a handful of system calls, not a timer and a wake-up per frame.
    static awaitable<void> writer(std::shared_ptr<Connection> self) {
        asio::steady_timer stall(self->sock_.get_executor());
        // A full socket buffer must answer would_block here, never block an I/O thread.
        boost::system::error_code nbec;
        self->sock_.non_blocking(true, nbec);
        std::string batch;
        for (;;) {
            batch.clear();
            {
                std::lock_guard lk(self->mu_);
                if (!self->connected_ || self->queue_.empty()) {
                    self->writing_ = false;
                    self->drained_.notify_all();
                    if (self->closeWanted_) self->finishLocked();
                    co_return;
                }
                if (self->queue_.size() == 1) {
                    batch = std::move(self->queue_.front());
                    self->queue_.pop_front();
                } else {
                    while (!self->queue_.empty() && batch.size() < kWriteBatch) {
                        batch += self->queue_.front();
                        self->queue_.pop_front();
                    }
                }
                self->queued_ -= batch.size();
            }
            size_t off = 0;
            while (off < batch.size()) {
                // Most writes fit the socket buffer at once; only a full one waits, and a
                // client that stops reading for writeStall loses the connection.
                boost::system::error_code ec;
                size_t n = self->sock_.write_some(
                    asio::buffer(batch.data() + off, batch.size() - off), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    stall.expires_after(self->srv_->opts.writeStall);
                    auto r = co_await (self->sock_.async_wait(stream_protocol::socket::wait_write,
                                                              asio::as_tuple(use_awaitable)) ||
                                       stall.async_wait(asio::as_tuple(use_awaitable)));
                    if (r.index() == 1) {
                        {
                            std::lock_guard lk(self->mu_);
                            self->dropLocked();
                        }
                        self->logDropped("stopped reading its replies");
                        break;
                    }
                    if (auto [wec] = std::get<0>(r); !wec) continue;
                    ec = asio::error::broken_pipe;
                }
                if (ec) {
                    std::lock_guard lk(self->mu_);
                    self->connected_ = false;
                    self->queue_.clear();
                    self->queued_ = 0;
                    break;
                }
                off += n;
            }
        }
    }

    // Closes the socket and then fires the done signal; on the strand, under mu_.
    void finishLocked() {
        if (finished_) return;
        finished_ = true;
        connected_ = false;
        queue_.clear();
        queued_ = 0;
        drained_.notify_all();
        boost::system::error_code ec;
        sock_.close(ec);
        // Handlers' done callbacks may block: they must not run on an I/O thread.
        runtime::Post([done = done_] { done->Close(); }, "control connection done");
    }

    // The handler runs on the blocking lane; the coroutine resumes on the strand when it
    // returns. The initiation is a named object: GCC 12 destroys some lambda temporaries in
    // co_await expressions twice.
    awaitable<bool> runDispatch(std::string payload) {
        auto init = [self = shared_from_this(), payload = std::move(payload)](auto handler) {
            auto run = [self, payload, h = std::move(handler)]() mutable {
                bool streaming = self->dispatch(payload);
                auto ex = asio::get_associated_executor(h, self->sock_.get_executor());
                asio::post(ex,
                           [h = std::move(h), streaming]() mutable { std::move(h)(streaming); });
            };
            // A std::function must be copyable; the completion handler is not.
            auto shared = std::make_shared<decltype(run)>(std::move(run));
            runtime::Post([shared] { (*shared)(); }, "CLI command");
        };
        bool streaming =
            co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(init, use_awaitable);
        co_return streaming;
    }

    std::shared_ptr<ControlServer::Impl> srv_;
    stream_protocol::socket sock_;
    const global::Peer peer_;
    const bool holdsSlot_;
    sync::EventPtr done_;

    std::mutex mu_;
    std::condition_variable drained_;
    bool connected_ = true;
    bool dropped_ = false;
    bool writing_ = false;
    bool closeWanted_ = false;
    bool finished_ = false;
    global::ReplyState reply_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;
};

awaitable<void> Connection::handle() {
    auto self = shared_from_this();
    const auto& opts = srv_->opts;
    control::RequestReader reader;
    const auto deadline = Clock::now() + opts.firstFrameTimeout;
    asio::steady_timer timer(sock_.get_executor());
    std::vector<char> buf(control::kRequestReadChunk);
    bool leave = false;
    while (!leave) {
        boost::system::error_code ec;
        size_t n = 0;
        if (reader.Deadline()) {
            timer.expires_at(deadline);
            auto r =
                co_await (sock_.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(use_awaitable)));
            if (r.index() == 1) {
                global::LogError("daemon read: i/o timeout");
                break;
            }
            std::tie(ec, n) = std::get<0>(r);
        } else {
            std::tie(ec, n) =
                co_await sock_.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        }
        if (ec == asio::error::eof) break;
        if (ec) {
            bool quiet;
            {
                std::lock_guard lk(mu_);
                quiet = dropped_;
            }
            if (!quiet) global::LogError("daemon read: " + ec.message());
            break;
        }
        if (reader.Feed(std::string_view(buf.data(), n)) ==
            control::RequestReader::Status::Oversized) {
            global::LogError("daemon: oversized command frame dropped");
            break;
        }
        for (;;) {
            std::string payload;
            auto st = reader.Next(payload);
            if (st == control::RequestReader::Status::NeedMore) break;
            if (st != control::RequestReader::Status::Frame) {
                global::LogError("daemon: invalid frame start");
                leave = true;
                break;
            }
            {
                std::lock_guard lk(mu_);
                reply_.Remember(0);
            }
            bool streaming = co_await runDispatch(std::move(payload));
            if (!streaming) {
                std::lock_guard lk(mu_);
                if (connected_ && reply_.NeedsFinal())
                    (void)sendLocked(control::EncodeReplyFrame("", reply_.Next("", false)));
            }
        }
    }

    if (holdsSlot_) srv_->slots.releasePeerSlot(peer_.UID);
    timer.expires_after(opts.closePause);
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
    {
        std::lock_guard lk(mu_);
        closeWanted_ = true;
        // Replies still queued go out first; the writer closes once they have.
        if (!(writing_ && connected_)) finishLocked();
    }
}

} // namespace

awaitable<void> ControlServer::Impl::acceptLoop(std::shared_ptr<stream_protocol::acceptor> acc,
                                                bool legacy) {
    auto self = shared_from_this();
    asio::steady_timer pause(io);
    for (;;) {
        auto [ec, sock] =
            co_await acc->async_accept(asio::make_strand(io), asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            global::LogError(ec.message());
            // Out of descriptors, most often: give closing connections a moment.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        PeerCreds c = opts.credentials(sock.native_handle());
        boost::system::error_code ignored;
        if (!c.ok) {
            global::LogError("daemon: control connection without peer credentials refused");
            sock.close(ignored);
            continue;
        }
        global::Peer peer{c.uid, c.gid, c.pid, true};
        bool holdsSlot = false;
        if (legacy) {
            if (!legacyPeerAllowed(peer)) {
                sock.close(ignored);
                continue;
            }
        } else if (peer.UID != 0) {
            if (!slots.acquirePeerSlot(peer.UID)) {
                if (int n = slots.RefusalToLog(peer.UID, std::chrono::steady_clock::now()))
                    global::LogWarn(
                        "daemon: uid " + std::to_string(peer.UID) + " has " +
                        std::to_string(kMaxPeerConnections) +
                        " control connections open — refusing another" +
                        (n > 1 ? " (" + std::to_string(n) + " refused since the last report)"
                               : std::string()));
                sock.close(ignored);
                continue;
            }
            holdsSlot = true;
        }
        auto ex = sock.get_executor();
        auto conn = std::make_shared<Connection>(self, std::move(sock), peer, holdsSlot);
        {
            std::lock_guard lk(connsMu);
            // A connection accepted while the server shuts down would never be aborted.
            if (closing) {
                conn->Abort();
                continue;
            }
            conns.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
            conns.push_back(conn);
        }
        spawn(ex, conn->handle());
    }
}

ControlServer::ControlServer(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
    impl_->opts = std::move(opts);
}

ControlServer::~ControlServer() {
    Stop(std::chrono::seconds(5));
}

void ControlServer::StopAccepting() {
    std::lock_guard lk(impl_->connsMu);
    impl_->closing = true;
    for (auto& acc : impl_->acceptors)
        asio::post(impl_->io, [acc] {
            boost::system::error_code ec;
            acc->close(ec);
        });
}

// Listeners closed, connections shut down, then the coroutines are waited for (at most
// `grace`) so that none is left holding the server.
bool ControlServer::Stop(std::chrono::milliseconds grace) {
    StopAccepting();
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lk(impl_->connsMu);
        for (auto& w : impl_->conns)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live)
        c->Abort();
    live.clear();
    std::unique_lock lk(impl_->activeMu);
    return impl_->activeCv.wait_for(lk, grace, [&] { return impl_->active == 0; });
}

void ControlServer::Serve(Fd listener, bool legacy) {
    auto acc = std::make_shared<stream_protocol::acceptor>(impl_->io);
    acc->assign(stream_protocol(), listener.release());
    {
        std::lock_guard lk(impl_->connsMu);
        impl_->acceptors.push_back(acc);
    }
    impl_->spawn(impl_->io.get_executor(), impl_->acceptLoop(acc, legacy));
}

void ControlServer::FlushAll(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lk(impl_->connsMu);
        for (auto& w : impl_->conns)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live)
        if (!c->waitDrained(until)) return;
}

PeerSlots& ControlServer::Slots() {
    return impl_->slots;
}

} // namespace kiv::daemon
