// The accept and read tasks of a worker's listeners and the admission of each connection, up
// to the point where it is bound to one child: the UDP path, raw TCP sessions, the choice of
// a child and the writes to it. Everything here runs on the I/O lane and never blocks it: a
// write that would have to wait for a child's stdin goes to the blocking lane, awaited.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>
#include <boost/stacktrace.hpp>
#include <cmath>
#include <mutex>
#include <sstream>

#include "collector/collector.hpp"
#include "front/listener.hpp"
#include "front/vanguard.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "text/json.hpp"
#include "text/style.hpp"
#include "workers/frames.hpp"

namespace kiv::front {

namespace {

namespace json = boost::json;
using asio::as_tuple;
using asio::use_awaitable;
using workers::ChildPtr;
using workers::Worker;

constexpr std::string_view kSrv = style::kSrvTag;
constexpr std::string_view kVgd = style::kVgdTag;
constexpr size_t kUDPQueue = 256;
constexpr int kUDPHandlers = 64;
constexpr size_t kTCPRead = 4096;   // the most client bytes one data frame of a session carries
constexpr size_t kTCPBatch = 65536; // the most one read of a plain socket takes
constexpr int kReadsInARow = 16;    // reads without a wait before the strand's other work runs

std::atomic<std::shared_ptr<const FrontLimits>>& limitsSlot() {
    static auto& s = sync::Immortal<std::atomic<std::shared_ptr<const FrontLimits>>>(
        std::make_shared<const FrontLimits>());
    return s;
}

asio::awaitable<void> answer503Unaccepted(const ListenerPtr&, const std::shared_ptr<Worker>&,
                                          HTTPConn&, const HTTPRequestHead&);

std::atomic<std::shared_ptr<const HTTPAdmitFn>>& admitSlot() {
    static auto& s = sync::Immortal<std::atomic<std::shared_ptr<const HTTPAdmitFn>>>(
        std::make_shared<const HTTPAdmitFn>(answer503Unaccepted));
    return s;
}

int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void reportFailure(std::string label, std::exception_ptr e) {
    if (e) runtime::ReportTaskFailure(label, e);
}

std::string workerName(Worker& w) {
    return w.Settings()->Name;
}

void pingNewConn(Worker& w) {
    collector::Ping(collector::PingEvent{w.ID, workerName(w), "", "new-conn"});
}

// A one-shot flag that a coroutine of the same strand can await.
class AsyncFlag {
public:
    explicit AsyncFlag(const Strand& s) : timer_(s) {}
    void raise() {
        raised_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        while (!raised_) {
            timer_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await timer_.async_wait(as_tuple(use_awaitable));
        }
    }

private:
    asio::steady_timer timer_;
    bool raised_ = false;
};

// Decrements a counter when the scope ends, unless released earlier.
class CountGuard {
public:
    explicit CountGuard(std::atomic<int64_t>* c) : c_(c) {}
    ~CountGuard() { release(); }
    CountGuard(const CountGuard&) = delete;
    CountGuard& operator=(const CountGuard&) = delete;
    void release() {
        if (c_) c_->fetch_sub(1);
        c_ = nullptr;
    }

private:
    std::atomic<int64_t>* c_;
};

// One connection in its TLS handshake or reading its head, counted in pendingHdr while it
// lasts: refused above pendingMax (with the rate-limited warning), given the short deadline
// while more than crowdedAbove are counted.
class PendingSlot {
public:
    PendingSlot(LiveListener& l, const FrontLimits& lim, std::chrono::milliseconds normal)
        : counter_(&l.pendingHdr) {
        const int64_t p = counter_->fetch_add(1) + 1;
        if (p > lim.pendingMax) {
            leave();
            warnPendingHeaders(l, p - 1);
            return;
        }
        deadline_ = Clock::now() + (p > lim.crowdedAbove ? lim.crowdedRead : normal);
    }
    ~PendingSlot() { leave(); }
    PendingSlot(const PendingSlot&) = delete;
    PendingSlot& operator=(const PendingSlot&) = delete;

    bool refused() const { return !deadline_; }
    Clock::time_point deadline() const { return *deadline_; }
    void leave() {
        if (counter_) counter_->fetch_sub(1);
        counter_ = nullptr;
    }

private:
    std::atomic<int64_t>* counter_;
    std::optional<Clock::time_point> deadline_;
};

json::object eventClosed(const std::string& id) {
    return {{"_sessionId", id}, {"_type", "event"}, {"_event", "connectionClosed"}};
}

// ---- the firewall ----

// The connection-level check of the peer; true when refused (and reported).
bool connRefusal(Worker& w, const std::string& peer) {
    const auto v = w.vanguard.load();
    if (!v) return false;
    const auto verdict = v->CheckConnIP(peer);
    if (verdict.allowed) return false;
    v->report(std::string(kVgd) + "dropped " + style::Bad(logSafe(peer)) + " — " + verdict.reason);
    return true;
}

// The request-level check of a raw TCP client (no method, no path); true when refused.
bool requestRefused(Worker& w, const std::string& peer) {
    const auto v = w.vanguard.load();
    if (!v) return false;
    const auto verdict = v->Check(peer, "", "");
    if (verdict.allowed) return false;
    v->report(std::string(kVgd) + "blocked " + style::Bad(logSafe(peer)) + " — " + verdict.reason);
    return true;
}

asio::awaitable<void> writeError(Conn& conn, int status, std::string_view text) {
    AsioDeadlineStream<Conn&> stream(conn);
    co_await writeHTTPError(stream, status, text);
}

asio::awaitable<void> answer503Unaccepted(const ListenerPtr&, const std::shared_ptr<Worker>&,
                                          HTTPConn& conn, const HTTPRequestHead&) {
    co_await writeHTTPError(conn.stream, 503, "Worker not accepting requests");
}

} // namespace

// Takes the session out of the child it was bound to.
void unbind(workers::kivSession& s) {
    const ChildPtr c = s.detachChild();
    if (!c) return;
    c->activeConns.fetch_sub(1);
    std::lock_guard lk(c->sessionsMu);
    if (auto it = c->sessions.find(s.id); it != c->sessions.end() && it->second.get() == &s)
        c->sessions.erase(it);
}

void SetFrontLimits(const FrontLimits& l) {
    limitsSlot().store(std::make_shared<const FrontLimits>(l));
}

FrontLimits GetFrontLimits() {
    return *limitsSlot().load();
}

void SetHTTPAdmit(HTTPAdmitFn fn) {
    admitSlot().store(
        std::make_shared<const HTTPAdmitFn>(fn ? std::move(fn) : HTTPAdmitFn(answer503Unaccepted)));
}

// ---- writes to children ----

namespace {

// The end of a frame's drain, told by the child's pipe on its own strand and awaited by the
// writer of the frame.
struct DrainWait {
    std::mutex mu;
    std::optional<Result<void>> result;       // under mu
    std::function<void(Result<void>)> resume; // under mu; set by the awaiting writer

    void settle(Result<void> r) {
        std::function<void(Result<void>)> fn;
        {
            std::lock_guard lk(mu);
            if (!resume) {
                result = std::move(r);
                return;
            }
            fn = std::move(resume);
        }
        fn(std::move(r));
    }
};

struct AwaitDrain {
    std::shared_ptr<DrainWait> wait;

    template <class Handler> void operator()(Handler handler) const {
        auto ex = asio::get_associated_executor(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto finish = [slot, ex](Result<void> r) {
            asio::post(ex, [slot, r = std::move(r)]() mutable {
                auto h = std::move(**slot);
                slot->reset();
                std::move(h)(r ? std::string() : r.error(), !r);
            });
        };
        std::unique_lock lk(wait->mu);
        if (!wait->result) {
            wait->resume = std::move(finish);
            return;
        }
        Result<void> r = std::move(*wait->result);
        lk.unlock();
        finish(std::move(r));
    }
};

// Encoded frames, one or several back to back, written as writeFrame writes one: the attempt,
// which never waits, is made at once; only a drain is awaited.
asio::awaitable<Result<void>> writeFrames(const ChildPtr& c, const std::string& frames, bool drain,
                                          bool behindStall = false) {
    std::shared_ptr<DrainWait> wait;
    std::function<void(Result<void>)> settled;
    if (drain) {
        wait = std::make_shared<DrainWait>();
        settled = [wait](Result<void> r) { wait->settle(std::move(r)); };
    }
    const auto tried = c->stdinTryWrite(frames, std::move(settled), behindStall);
    if (!tried) co_return Fail(tried.error());
    using T = workers::Children::StdinTry;
    if (*tried == T::Busy) {
        Result<void> r = co_await runtime::OnBlockingLane(
            "child stdin write", [&] { return c->stdinWriteFrame(frames); });
        co_return r;
    }
    if (*tried == T::Written || !drain) co_return Ok();
    // g++ 12 destroys an aggregate or a closure made inside a co_await expression twice, so
    // such objects are named first.
    const AwaitDrain awaiting{wait};
    const auto outcome =
        co_await asio::async_initiate<decltype(use_awaitable), void(std::string, bool)>(
            awaiting, use_awaitable);
    if (std::get<1>(outcome)) co_return Fail(std::get<0>(outcome));
    co_return Ok();
}

} // namespace

asio::awaitable<Result<void>> writeFrame(const ChildPtr& c, const json::object& header,
                                         std::string_view data, bool drain) {
    const std::string headerJson = text::ToJson(json::value(header));
    Result<void> r = co_await writeEncodedFrame(c, headerJson, data, drain);
    co_return r;
}

asio::awaitable<Result<void>> writeEncodedFrame(const ChildPtr& c, std::string_view headerJson,
                                                std::string_view data, bool drain) {
    auto frame = workers::EncodeFrame(headerJson, data);
    if (!frame) co_return Fail(frame.error());
    Result<void> r = co_await writeFrames(c, *frame, drain);
    co_return r;
}

asio::awaitable<Result<void>> writeClosedEvent(const ChildPtr& c, const std::string& id) {
    auto frame = workers::EncodeFrame(text::ToJson(json::value(eventClosed(id))), {});
    if (!frame) co_return Fail(frame.error());
    Result<void> r = co_await writeFrames(c, *frame, false, true);
    co_return r;
}

namespace {

// The client messages of one read, encoded back to back as data frames that share one
// header: message i is the data of frame i.
struct DataFrames {
    std::string bytes;
    size_t headerLen = 0;
    size_t piece = 0; // the size of every message but the last
    size_t count = 0;
    std::string_view message(size_t i) const {
        const size_t frame = 6 + headerLen + piece;
        return std::string_view(bytes).substr(i * frame, frame).substr(6 + headerLen);
    }
};

// `data` cut into messages of at most `piece` bytes (one message for empty data).
DataFrames encodeDataFrames(std::string_view headerJson, std::string_view data, size_t piece) {
    DataFrames f;
    f.headerLen = headerJson.size();
    f.piece = piece;
    f.count = data.empty() ? 1 : (data.size() + piece - 1) / piece;
    f.bytes.reserve(f.count * (6 + headerJson.size()) + data.size());
    for (size_t i = 0; i < f.count; ++i) {
        const std::string_view part = data.substr(std::min(i * piece, data.size()), piece);
        const auto length = static_cast<uint32_t>(headerJson.size() + part.size());
        f.bytes += workers::kFrameStart;
        for (int shift = 24; shift >= 0; shift -= 8)
            f.bytes += static_cast<char>((length >> shift) & 0xff);
        f.bytes += headerJson;
        f.bytes += workers::kHeaderEnd;
        f.bytes += part;
    }
    return f;
}

// Where client messages go; none when they were kept for a parked session (`kept`) or when
// the session is busy with a hand-over (neither). A parked session keeps the messages in
// order up to its bound; the one past it makes the route Overfull.
enum class Route { ToChild, Kept, Overfull, Busy };

Route routeTarget(workers::kivSession& s, const json::object& header, const DataFrames& f,
                  ChildPtr& to) {
    std::unique_lock lk(s.sessMu, std::try_to_lock);
    if (!lk.owns_lock()) return Route::Busy;
    if (s.child) {
        to = s.child;
        return Route::ToChild;
    }
    for (size_t i = 0; i < f.count; ++i)
        if (!s.keepPendingLocked(header, f.message(i))) return Route::Overfull;
    return Route::Kept;
}

asio::awaitable<Result<void>> routeFrames(const workers::SessionPtr& s, const json::object& header,
                                          const DataFrames& f) {
    ChildPtr c;
    const Route route = routeTarget(*s, header, f, c);
    Result<void> r = Ok();
    if (route == Route::ToChild) {
        r = co_await writeFrames(c, f.bytes, true);
    } else if (route == Route::Overfull) {
        s->closeOverfull();
        r = Fail("parked session buffer full");
    } else if (route == Route::Busy) {
        // A hand-over holds the session while it replays: wait where waiting is allowed.
        r = co_await runtime::OnBlockingLane("session data", [&]() -> Result<void> {
            for (size_t i = 0; i < f.count; ++i)
                if (auto one = s->routeData(header, f.message(i)); !one) return one;
            return Ok();
        });
    }
    co_return r;
}

// Bodies of coroutines hold no lock: g++ 12 does not always release one held by a
// coroutine's local, so the locked steps are plain functions like these.
int64_t deadTimeoutOf(Worker& w) {
    return w.Settings()->DeadTimeout;
}

bool drainingNow(Worker& w) {
    std::lock_guard lk(w.workerMutex);
    return w.Draining;
}

} // namespace

void bindSession(const workers::SessionPtr& s, const ChildPtr& child, const json::object& connect) {
    {
        std::lock_guard lk(s->sessMu);
        s->child = child;
        s->connectHeader = connect;
    }
    {
        std::lock_guard lk(child->sessionsMu);
        child->sessions[s->id] = s;
    }
    child->totalConns.fetch_add(1);
    child->activeConns.fetch_add(1);
}

asio::awaitable<Result<void>> routeData(const workers::SessionPtr& s, const json::object& header,
                                        std::string_view data, std::string_view headerJson) {
    const std::string own = headerJson.empty() ? text::ToJson(json::value(header)) : std::string();
    const std::string_view text = headerJson.empty() ? std::string_view(own) : headerJson;
    if (uint64_t{text.size()} + data.size() > UINT32_MAX)
        co_return Fail("frame too large for its length field");
    const DataFrames f = encodeDataFrames(text, data, std::max<size_t>(data.size(), 1));
    Result<void> r = co_await routeFrames(s, header, f);
    co_return r;
}

// ---- the choice of a child ----

ChildPtr pickChild(Worker& w) {
    const auto list = w.GetChildren();
    if (list.empty()) return nullptr;
    std::lock_guard rr(w.rrMu);
    for (size_t i = 0; i < list.size(); ++i) {
        w.roundRobin = (w.roundRobin + 1) % list.size();
        const ChildPtr& c = list[w.roundRobin];
        std::lock_guard lk(c->childrenMutex);
        if (c->Status == workers::StatusRunning && !c->stdinIsStalled()) return c;
    }
    return nullptr;
}

// ---- socket options and warnings ----

void applyDeadTimeout(int fd, int64_t ms) {
    if (ms < 1 || fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    const int on = 1;
    const int idle = static_cast<int>(std::max<int64_t>(1, 3 * ms / 10000));
    const int interval = static_cast<int>(std::max<int64_t>(1, ms / 5000));
    const int probes = 4;
    const unsigned userTimeout = static_cast<unsigned>(std::min<int64_t>(ms, UINT32_MAX));
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void warnPendingHeaders(LiveListener& l, int64_t count) {
    const auto lim = GetFrontLimits();
    const int64_t now = unixSeconds();
    int64_t last = l.pendingWarnAt.load();
    if (now - last < lim.pendingWarnEvery.count() / 1000) return;
    if (!l.pendingWarnAt.compare_exchange_strong(last, now)) return;
    global::LogWarn(std::string(kSrv) + style::Bad("rejected") + " connection on " + l.cfg.Display +
                    ": " + std::to_string(count) + " connections still reading headers (limit " +
                    std::to_string(lim.pendingMax) + ") — slow-header flood?");
}

namespace {

// ---- raw TCP sessions ----

constexpr size_t kCoalesce = 256 * 1024;

std::string_view commandOf(const workers::childCmd& cmd) {
    const auto* c = cmd.header.if_contains("_command");
    return c && c->is_string() ? std::string_view(c->get_string()) : std::string_view();
}

bool isWrite(const workers::childCmd& cmd) {
    const auto c = commandOf(cmd);
    return c == "write" || c == "writeRaw";
}

// Wakes a session writer that sleeps on its timer. Pushes come one per child frame, so a
// writer that is busy is not posted to again: it takes what came before it sleeps.
struct WriterWake {
    explicit WriterWake(const Strand& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::atomic<bool> asleep{false};
};

asio::awaitable<void> tcpWriter(workers::SessionPtr s, ConnPtr conn,
                                std::shared_ptr<AsyncFlag> stopped) {
    const Strand ex = conn->get_executor();
    auto wake = std::make_shared<WriterWake>(ex);
    auto cancel = [weak = std::weak_ptr<WriterWake>(wake), ex] {
        asio::post(ex, [weak] {
            if (auto w = weak.lock()) w->timer.cancel();
        });
    };
    s->cmdCh.set_wake([weak = std::weak_ptr<WriterWake>(wake), cancel] {
        if (auto w = weak.lock(); w && w->asleep.exchange(false)) cancel();
    });
    s->closedCh.OnClose(cancel);
    std::vector<workers::childCmd> batch;
    std::vector<asio::const_buffer> out;
    for (;;) {
        if (s->closedCh.IsClosed()) break;
        wake->asleep.store(true);
        auto cmd = s->cmdCh.try_pop();
        if (!cmd) {
            if (s->cmdCh.closed()) break;
            wake->timer.expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake->timer.async_wait(as_tuple(use_awaitable));
            continue;
        }
        wake->asleep.store(false);
        // Writes queued back to back go out in one gathered write.
        batch.clear();
        out.clear();
        size_t bytes = 0;
        std::optional<workers::childCmd> next = std::move(cmd);
        while (next && isWrite(*next) && bytes < kCoalesce) {
            bytes += next->data.size();
            batch.push_back(std::move(*next));
            next = s->cmdCh.try_pop();
        }
        for (const auto& b : batch)
            if (!b.data.empty()) out.emplace_back(b.data.data(), b.data.size());
        if (!out.empty() && !co_await conn->writeAll(out)) break;
        if (next && commandOf(*next) == "closeConnection") {
            conn->close();
            break;
        }
        if (next && isWrite(*next) && !co_await conn->writeAll(next->data)) break;
    }
    s->cmdCh.set_wake(nullptr);
    stopped->raise();
}

// One read buffer per I/O thread for plain connections, which are read only once readable:
// what a read gave is framed before the session next suspends, so an idle session holds no
// buffer.
char* readChunk() {
    thread_local std::unique_ptr<char[]> b = std::make_unique<char[]>(kTCPBatch);
    return b.get();
}

asio::awaitable<void> handleTCP(const ListenerPtr& l, const ConnPtr& conn, const ChildPtr& child) {
    const std::string id = global::RandomHash();
    json::object connect{{"_sessionId", id},
                         {"_sessionType", "new"},
                         {"_type", "connect"},
                         {"protocol", "tcp"},
                         {"server_address", l->cfg.Raw}};
    auto s = std::make_shared<workers::kivSession>(id, "tcp");
    s->conn = conn;
    bindSession(s, child, connect);

    if (!co_await writeFrame(child, connect, {}, false)) {
        s->closed.store(1);
        unbind(*s);
        conn->close();
        co_return;
    }
    auto stopped = std::make_shared<AsyncFlag>(conn->get_executor());
    asio::co_spawn(conn->get_executor(), tcpWriter(s, conn, stopped),
                   [](std::exception_ptr e) { reportFailure("tcp session writer", e); });

    const json::object data{{"_sessionId", id}, {"_type", "data"}, {"dataType", "binary"}};
    const std::string dataJson = text::ToJson(json::value(data)); // the same for every read
    // A TLS stream is read through its own buffers, which it keeps anyway; a plain socket is
    // read in large pieces, each cut into data frames of at most kTCPRead bytes, as that many
    // reads of kTCPRead would give them.
    std::unique_ptr<char[]> tlsBuf;
    if (conn->isTLS()) tlsBuf = std::make_unique<char[]>(kTCPRead);
    bool more = false;
    int inRow = 0;
    for (;;) {
        boost::system::error_code ec;
        DataFrames frames;
        if (tlsBuf) {
            const auto got = co_await conn->async_read_some(asio::buffer(tlsBuf.get(), kTCPRead),
                                                            as_tuple(use_awaitable));
            ec = std::get<0>(got);
            if (std::get<1>(got) > 0)
                frames = encodeDataFrames(
                    dataJson, std::string_view(tlsBuf.get(), std::get<1>(got)), kTCPRead);
        } else {
            // A read that filled the buffer likely left more: read again before waiting, but
            // let the session's writer and the strand's other work run now and then.
            if (!more) {
                inRow = 0;
                ec = co_await conn->waitReadable();
            } else if (++inRow % kReadsInARow == 0) {
                co_await asio::post(conn->get_executor(), use_awaitable);
            }
            more = false;
            if (!ec) {
                char* buf = readChunk();
                const size_t n = conn->readNow(buf, kTCPBatch, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
                more = n == kTCPBatch;
                if (n > 0) frames = encodeDataFrames(dataJson, std::string_view(buf, n), kTCPRead);
            }
        }
        if (frames.count > 0 && !co_await routeFrames(s, data, frames)) break;
        if (ec) break;
    }
    tlsBuf.reset();
    if (const ChildPtr c = s->currentChild()) (void)co_await writeClosedEvent(c, id);
    s->closed.store(1);
    conn->close();
    s->closedCh.Close();
    unbind(*s);
    co_await stopped->wait();
}

// ---- admission of a stream connection ----

asio::awaitable<void> admit(const ListenerPtr& l, const std::shared_ptr<Worker>& w,
                            const ConnPtr& conn) {
    const FrontLimits lim = GetFrontLimits();
    applyDeadTimeout(conn->nativeHandle(), deadTimeoutOf(*w));

    const bool onUnix = l->cfg.Network == "unix";
    const bool http = l->cfg.Type != "tcp";
    const std::string peer = rawConnIP(*conn);
    if (!onUnix)
        if (connRefusal(*w, peer)) co_return;

    if (l->tls) {
        // Handshakes in progress count like heads being read: the same cap and the same
        // shorter deadline when many wait.
        PendingSlot slot(*l, lim, lim.tlsHandshake);
        if (slot.refused()) co_return;
        if (!co_await conn->handshake(l->tls, slot.deadline())) co_return;
    }

    if (drainingNow(*w)) {
        if (http) co_await writeError(*conn, 503, "Worker draining");
        co_return;
    }

    std::optional<CountGuard> counted;
    if (l->maxConns > 0) {
        const int64_t n = l->connCount.fetch_add(1) + 1;
        counted.emplace(&l->connCount);
        const auto warnAt =
            static_cast<int64_t>(std::floor(0.8 * static_cast<double>(l->maxConns)));
        if (warnAt > 0 && n == warnAt)
            global::LogWarn(std::string(kSrv) + "approaching connection limit " +
                            style::Value(std::to_string(n) + "/" + std::to_string(l->maxConns)));
        if (n > l->maxConns) {
            global::LogWarn(std::string(kSrv) + style::Bad("rejected") + " connection: limit " +
                            style::Value(std::to_string(l->maxConns)) + " reached");
            if (http) co_await writeError(*conn, 503, "Too many connections");
            co_return;
        }
    }

    if (!http) {
        pingNewConn(*w);
        if (!onUnix && requestRefused(*w, peer)) co_return;
        if (const ChildPtr c = pickChild(*w)) co_await handleTCP(l, conn, c);
        co_return;
    }

    PendingSlot slot(*l, lim, lim.headRead);
    if (slot.refused()) co_return;
    auto hc = std::make_unique<HTTPConn>(conn);
    hc->stream.setReadDeadline(slot.deadline());
    const auto head = co_await readHTTPRequest(hc->reader);
    slot.leave();
    if (!head) co_return; // an unreadable head gets no answer, a malformed one had its 400
    hc->stream.setReadDeadline(DeadlineStream::kNoDeadline);
    pingNewConn(*w);
    const auto fn = admitSlot().load();
    co_await (*fn)(l, w, *hc, *head);
}

asio::awaitable<void> handleConn(ListenerPtr l, ConnPtr conn) {
    const auto w = l->worker.lock();
    std::string failure;
    if (w) {
        try {
            co_await admit(l, w, conn);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
    }
    if (!failure.empty()) {
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        global::LogError(std::string(kSrv) + "conn handler panic from " + rawConnIP(*conn) + ": " +
                         failure + "\n" + trace.str());
    }
    conn->close();
}

// ---- accept ----

bool listenerClosed(const LiveListener& l, const boost::system::error_code& ec) {
    return l.done.IsClosed() || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
}

// Connections taken without a wait after one accept: those that queued meanwhile. Bounded,
// so that the listener's strand still runs its other work (a close) under a flood.
constexpr int kAcceptsInARow = 16;

template <class Socket> void startConn(const ListenerPtr& l, const Strand& st, Socket sock) {
    auto conn = std::make_shared<Conn>(st, std::move(sock));
    asio::co_spawn(st, handleConn(l, std::move(conn)),
                   [](std::exception_ptr e) { reportFailure("connection", e); });
}

template <class Acceptor> asio::awaitable<void> acceptLoop(ListenerPtr l, Acceptor& acc) {
    asio::steady_timer pause(l->strand);
    for (;;) {
        auto st = asio::make_strand(runtime::IOContext());
        auto accepted = co_await acc.async_accept(st, as_tuple(use_awaitable));
        const auto ec = std::get<0>(accepted);
        if (ec) {
            if (listenerClosed(*l, ec)) co_return;
            global::LogError(std::string(kSrv) + "accept: " + ec.message());
            pause.expires_after(GetFrontLimits().acceptRetry);
            (void)co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        startConn(l, st, std::move(std::get<1>(accepted)));
        for (int i = 0; i < kAcceptsInARow && !l->done.IsClosed(); ++i) {
            boost::system::error_code now;
            if (!acc.non_blocking()) acc.non_blocking(true, now);
            auto next = asio::make_strand(runtime::IOContext());
            auto sock = acc.accept(next, now);
            if (now) break; // nothing queued, or a failure the waiting accept reports
            startConn(l, next, std::move(sock));
        }
    }
}

// ---- UDP ----

struct Datagram {
    std::string data;
    std::string addr;
};
using DatagramQueue = asio::experimental::channel<void(boost::system::error_code, Datagram)>;

asio::awaitable<void> handleUDP(const ListenerPtr& l, const Datagram& d) {
    const auto w = l->worker.lock();
    if (!w) co_return;
    const ChildPtr c = pickChild(*w);
    if (!c) co_return;
    pingNewConn(*w);
    const std::string id = global::RandomHash();
    const json::object connect{{"_sessionId", id},        {"_sessionType", "new"},
                               {"_type", "connect"},      {"protocol", "udp"},
                               {"remoteAddress", d.addr}, {"server_address", l->cfg.Raw}};
    const json::object data{{"_sessionId", id}, {"_type", "data"}, {"dataType", "binary"}};
    (void)co_await writeFrame(c, connect, {}, false);
    (void)co_await writeFrame(c, data, d.data, false);
    // The last frame waits for the pipe: a slow child holds the handlers, not memory.
    (void)co_await writeFrame(c, eventClosed(id), {}, true);
}

asio::awaitable<void> udpHandler(ListenerPtr l, std::shared_ptr<DatagramQueue> q) {
    for (;;) {
        auto got = co_await q->async_receive(as_tuple(use_awaitable));
        if (std::get<0>(got)) co_return;
        Datagram d = std::move(std::get<1>(got));
        std::string failure;
        try {
            co_await handleUDP(l, d);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (!failure.empty()) global::ReportPanic(std::string(kSrv) + "udp handler", failure);
    }
}

std::string senderText(const asio::ip::udp::endpoint& ep) {
    const std::string ip = canonicalIP(ep.address());
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

asio::awaitable<void> serveUDP(ListenerPtr l) {
    auto q = std::make_shared<DatagramQueue>(l->strand, kUDPQueue);
    for (int i = 0; i < kUDPHandlers; ++i)
        asio::co_spawn(l->strand, udpHandler(l, q),
                       [](std::exception_ptr e) { reportFailure("udp handler", e); });
    std::vector<char> buf(65536);
    asio::steady_timer pause(l->strand);
    int64_t dropped = 0;
    std::optional<int64_t> reportedAt;
    for (;;) {
        asio::ip::udp::endpoint from;
        const auto got =
            co_await l->pc->async_receive_from(asio::buffer(buf), from, as_tuple(use_awaitable));
        const auto& [ec, n] = got;
        if (ec) {
            if (listenerClosed(*l, ec)) break;
            global::LogError(std::string(kSrv) + "udp read: " + ec.message());
            pause.expires_after(GetFrontLimits().acceptRetry);
            (void)co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        if (q->try_send(boost::system::error_code(),
                        Datagram{std::string(buf.data(), n), senderText(from)}))
            continue;
        ++dropped;
        const int64_t now = unixSeconds();
        const int64_t every = GetFrontLimits().udpDropReportEvery.count() / 1000;
        if (reportedAt && now - *reportedAt < every) continue;
        global::LogWarn(std::string(kSrv) + "udp " + l->cfg.Display + ": all " +
                        std::to_string(kUDPHandlers) + " handlers busy — " +
                        style::Bad(std::to_string(dropped)) +
                        " datagram(s) dropped since the last report");
        reportedAt = now;
        dropped = 0;
    }
    q->close();
}

} // namespace

void serve(const ListenerPtr& l) {
    const auto report = [](std::exception_ptr e) { reportFailure("listener", e); };
    if (l->pc)
        asio::co_spawn(l->strand, serveUDP(l), report);
    else if (l->tcpLn)
        asio::co_spawn(l->strand, acceptLoop(l, *l->tcpLn), report);
    else if (l->unixLn)
        asio::co_spawn(l->strand, acceptLoop(l, *l->unixLn), report);
}

} // namespace kiv::front
