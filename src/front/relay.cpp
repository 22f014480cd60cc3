// The relay client: one connection to the relay service that carries this daemon's share of
// the messaging between children on different hosts. Everything a client does with its
// socket runs on one strand of the I/O lane; other threads hand it frames through a queue.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>

#include "front/mesh.hpp"
#include "front/relay.hpp"
#include "front/ws_codec.hpp"
#include "global/config.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "text/json.hpp"
#include "text/text.hpp"
#include "tlsclient/tlsclient.hpp"
#include "workers/health.hpp"
#include "workers/lookup_tcp.hpp"

#ifndef KIV_RELAY_URL
// A build can define its own address. EnsureKIVNetwork falls back to this value, through
// DefaultRelaySettings, when the configuration gives no relay URL.
#define KIV_RELAY_URL ""
#endif

namespace kiv::front {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace json = boost::json;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Size of one socket read, not a bound on a frame: a message of 8388608 bytes takes at least 512
// reads, joined by RelayFrameReader.
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kUpgradeChunk = 4096;
// Frames waiting for the socket: a relay that takes less than this falls behind for good,
// and its connection is dropped as a failed write would drop it.
constexpr std::size_t kMaxQueued = 64u << 20;

// Settings are swapped as a whole, so a reader keeps a consistent snapshot. A client holds the
// snapshot it was made with, so a later change does not reach it.
std::atomic<std::shared_ptr<const RelaySettings>>& settingsNow() {
    static auto& s = sync::Immortal<std::atomic<std::shared_ptr<const RelaySettings>>>(
        std::make_shared<const RelaySettings>(DefaultRelaySettings()));
    return s;
}

// Loaded again for each inbound message and at the end of a session, so a replaced sink takes
// effect in the middle of a running session, unlike the settings.
std::atomic<std::shared_ptr<const RelayInbound>>& inboundNow() {
    static auto& s = sync::Immortal<std::atomic<std::shared_ptr<const RelayInbound>>>(
        std::make_shared<const RelayInbound>(MessagingInbound()));
    return s;
}

// Numbers of relay sessions, process-wide, never reused.
std::atomic<uint64_t> lastVia{0};

std::string messageOf(const error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    return ec.message();
}

// One connection to the relay; on the client's strand except where noted.
class RelayConn : public std::enable_shared_from_this<RelayConn> {
public:
    explicit RelayConn(const Strand& s) : strand_(s), plain_(s), read_(s), write_(s) {}

    // Once secure() has run, plain_ is moved from and the TLS stream owns the socket; closing has
    // to go through whichever holds it.
    tcp::socket& lowest() { return secure_ ? secure_->next_layer() : plain_; }
    tcp::socket& plain() { return plain_; }
    // Call after the TCP connect and before the TLS handshake. From here on the reads and writes
    // below choose TLS because secure_ is set, and plain() must not be used again.
    void secure(ssl::context& ctx) {
        secure_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(plain_), ctx);
    }
    // Valid only after secure(); before that there is no stream to refer to.
    ssl::stream<tcp::socket>& tls() { return *secure_; }

    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b) {
        if (secure_) co_return co_await secure_->async_read_some(b, as_tuple(use_awaitable));
        co_return co_await plain_.async_read_some(b, as_tuple(use_awaitable));
    }
    // Writes past the queue, which is sound only while the connection is not yet published in the
    // client's `conn`: the upgrade request uses it then, and two writes on one stream must not
    // overlap.
    asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(asio::const_buffer b) {
        if (secure_) co_return co_await asio::async_write(*secure_, b, as_tuple(use_awaitable));
        co_return co_await asio::async_write(plain_, b, as_tuple(use_awaitable));
    }

    // A deadline that passes closes the connection, so whatever waits on it ends with an
    // error; timedOut() then tells that apart from the peer's doing.
    void setReadDeadline(std::chrono::nanoseconds d) { arm(read_, d); }
    void clearReadDeadline() { disarm(read_); }
    void setWriteDeadline(std::chrono::nanoseconds d) { arm(write_, d); }
    void clearWriteDeadline() { disarm(write_); }
    bool timedOut() const { return timedOut_; }

    // Runs on the strand; a second call does nothing. Closing the socket ends pending reads,
    // writes and connects with an error, which is how the coroutines waiting on them wake. The
    // socket under the TLS stream is closed directly, so no TLS shutdown waits for the peer.
    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        read_.timer.cancel();
        write_.timer.cancel();
        // The queue stays: a write under way may still hold its front.
    }
    bool closed() const { return closed_; }

    // From any thread: the frame joins the queue that the strand writes in order.
    void queue(std::string frame, std::chrono::nanoseconds limit) {
        const std::size_t n = frame.size();
        // Bytes count from here, before the strand sees the frame, so posts still in flight are
        // bounded too. fetch_add gives the old total, hence the second `+ n`. The limit is
        // 67108864 bytes: seven messages of the full 8388608 bytes fit, the eighth goes over it
        // with the frame headers and ends the connection.
        if (queued_.fetch_add(n) + n > kMaxQueued) {
            queued_.fetch_sub(n);
            closeSoon();
            return;
        }
        // The lambda owns both the frame and a reference to the connection, so neither depends on
        // the caller. Posts to the strand keep their order, and with it the order of the frames.
        asio::post(strand_, [self = shared_from_this(), f = std::move(frame), limit]() mutable {
            if (self->closed_) {
                self->queued_.fetch_sub(f.size());
                return;
            }
            self->out_.push_back(std::move(f));
            // While a write is under way its completion takes the next frame; starting another
            // here would interleave two frames on the stream.
            if (!self->writing_) self->writeNext(limit);
        });
    }
    // From any thread.
    void closeSoon() {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

private:
    // A timer with a generation number. Cancelling cannot recall a handler that has already been
    // queued, so arming and disarming both raise `gen`, and a handler holding an older number does
    // nothing.
    struct Deadline {
        explicit Deadline(const Strand& s) : timer(s) {}
        asio::steady_timer timer;
        uint64_t gen = 0;
    };

    void arm(Deadline& d, std::chrono::nanoseconds after) {
        const uint64_t gen = ++d.gen;
        d.timer.expires_after(after);
        // The weak pointer keeps a pending deadline from prolonging the connection's life. `d` is
        // a member of that connection, so the handler may touch it only after the lock succeeds.
        d.timer.async_wait([w = weak_from_this(), &d, gen](const error_code& ec) {
            if (ec) return;
            auto self = w.lock();
            // Example: armed as generation 1, the timer expires and its handler is queued, then
            // the read completes and disarm makes it 2. The handler finds 2 != 1 and leaves the
            // healthy connection open.
            if (!self || d.gen != gen) return;
            // Set before close(), so that the operation which close() interrupts finds it when it
            // picks its error text.
            self->timedOut_ = true;
            self->close();
        });
    }
    void disarm(Deadline& d) {
        ++d.gen;
        d.timer.cancel();
    }

    // Needs a frame in out_ and no write under way. Its completion calls it again until out_ is
    // empty, so frames leave one at a time, each with a fresh deadline of `limit`.
    void writeNext(std::chrono::nanoseconds limit) {
        writing_ = true;
        setWriteDeadline(limit);
        auto done = [self = shared_from_this(), limit](const error_code& ec, std::size_t n) {
            self->clearWriteDeadline();
            self->writing_ = false;
            if (self->closed_) return;
            const std::size_t size = self->out_.front().size();
            self->queued_.fetch_sub(size);
            // A failed or short write leaves the stream unusable: the reader then fails and
            // the run loop connects again.
            if (ec || n != size) return self->close();
            // Removed only now because the write referred to the string in place. Frames appended
            // to the deque meanwhile do not move it.
            self->out_.pop_front();
            if (!self->out_.empty()) self->writeNext(limit);
        };
        const asio::const_buffer b = asio::buffer(out_.front());
        if (secure_)
            asio::async_write(*secure_, b, std::move(done));
        else
            asio::async_write(plain_, b, std::move(done));
    }

    Strand strand_;
    tcp::socket plain_;
    std::unique_ptr<ssl::stream<tcp::socket>> secure_;
    // Two deadlines, since the read loop waits for inbound bytes while queued frames are being
    // written; one timer would let each side reset the other's limit.
    Deadline read_, write_;
    bool timedOut_ = false;
    bool closed_ = false;
    bool writing_ = false;
    std::deque<std::string> out_;
    // Bytes accepted by queue() and not yet written, including those still on their way to the
    // strand. Atomic because callers on other threads add to it while the strand subtracts.
    std::atomic<std::size_t> queued_{0};
};

using ConnPtr = std::shared_ptr<RelayConn>;

// What one connected session shares with its keep-alive task.
struct Session {
    explicit Session(const Strand& s) : tick(s) {}
    asio::steady_timer tick;
    // Set before `tick` is cancelled: the keep-alive task ignores how its wait ended and looks at
    // this flag to know whether to stop.
    bool done = false;
};

struct Outcome {
    bool stable = false;
    std::string error;
};

// Lives as long as its run loop, which holds a reference of its own, even after the active pointer
// is dropped. `stopped` is not reset, so a client runs once; a changed configuration gets a new
// one.
class kivNetClient : public std::enable_shared_from_this<kivNetClient> {
public:
    // `urlError`: why the URL names no endpoint; every session then ends with it.
    kivNetClient(std::string u, std::string t, RelayEndpoint ep, std::string urlError,
                 std::shared_ptr<ssl::context> tls, std::shared_ptr<const RelaySettings> cfg)
        : url(std::move(u)), token(std::move(t)), daemonID(global::RandomHash()),
          ep_(std::move(ep)), urlError_(std::move(urlError)), tls_(std::move(tls)),
          cfg_(std::move(cfg)) {}

    const std::string url;
    const std::string token;
    // Drawn once per client: it stays the same across reconnects and changes when the client is
    // replaced.
    const std::string daemonID;

    std::mutex mu;
    ConnPtr conn; // under mu; none between sessions
    std::atomic<int32_t> connected{0};
    std::atomic<int32_t> stopped{0};
    std::shared_mutex remoteSubsMu;
    // Presence is what counts; the stored value is true throughout and is not read.
    std::unordered_map<std::string, bool> remoteSubs; // under remoteSubsMu
    std::mutex lastAnnounceMu;
    // The empty list joins to an empty string, which differs from this single zero byte, so the
    // first announce goes out even when there are no names.
    std::string lastAnnounce{std::string(1, '\0')}; // under lastAnnounceMu

    const RelayEndpoint& endpoint() const { return ep_; }

    // The object must already be owned by a shared_ptr. The run loop and its sessions are spawned
    // on the strand, which is why they use wait_ and dialing_ without a lock.
    void start() {
        asio::co_spawn(strand_, runLoop(shared_from_this()), [](std::exception_ptr e) {
            if (e) runtime::ReportTaskFailure("relay client", e);
        });
    }

    // Once only; does not wait for the run loop, which ends at its next step.
    void shutdown() {
        int32_t expected = 0;
        if (!stopped.compare_exchange_strong(expected, 1)) return;
        // Posted because both belong to the strand. The cancel wakes a back-off or a name lookup;
        // closing dialing_ ends a connect, handshake or upgrade that `conn` does not show yet.
        asio::post(strand_, [self = shared_from_this()] {
            self->wait_.cancel();
            if (self->dialing_) self->dialing_->close();
        });
        // `stopped` is set before mu is taken, and dialAndServe checks it under mu before it
        // publishes `conn`. So either the connection is found here, or that check sees the stop
        // and closes it.
        std::lock_guard lk(mu);
        if (conn) conn->closeSoon();
    }

    void announce(std::vector<std::string> names) {
        // Sorted so that the comparison ignores order: {"b","a"} and {"a","b"} both join to "a,b",
        // and the second is not sent again.
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const auto& n : names) {
            if (!joined.empty()) joined += ',';
            joined += n;
        }
        // Held across the send, so announces leave in the order their lists were made.
        std::lock_guard lk(lastAnnounceMu);
        if (joined == lastAnnounce) return;
        // Recorded even when no session is up and the frame below is dropped; forceAnnounce clears
        // it at the next connect, so the list is not lost.
        lastAnnounce = std::move(joined);
        json::object h;
        h["_type"] = "announce";
        h["daemon"] = daemonID;
        // No names go out as a null `channels`, not as an empty list.
        if (names.empty()) {
            h["channels"] = nullptr;
        } else {
            json::array a;
            for (auto& n : names)
                a.emplace_back(n);
            h["channels"] = std::move(a);
        }
        sendFrame(h, {});
    }

    void sendFrame(const json::object& header, std::string_view payload) {
        std::string msg = text::ToJson(json::value(header));
        // The message is the header's JSON, byte 0x03, then the payload: {"_type":"x"} with "hi"
        // gives 13 + 1 + 2 = 16 bytes. JSON escapes control characters inside strings, so the
        // first 0x03 ends the header and the payload may hold anything. Without a payload the
        // separator is left out too.
        if (!payload.empty()) {
            msg += '\x03';
            msg += payload;
        }
        // Measured before framing, so the frame header does not count: 8388608 bytes still pass,
        // 8388609 are dropped with a warning, and the session goes on.
        if (msg.size() > kRelayMaxMessage) {
            const json::value* t = header.if_contains("_type");
            const std::string type = t && t->is_string() ? std::string(t->get_string()) : "";
            global::LogWarn("kiv-network: dropped outbound " + type + " frame of " +
                            std::to_string(msg.size()) + " bytes (cap " +
                            std::to_string(kRelayMaxMessage) + ")");
            return;
        }
        writeRaw(wsClientFrame(kWSBinary, msg));
    }

    void writeRaw(std::string frame) {
        ConnPtr c;
        {
            // The lock covers just the copy of the pointer, which keeps the connection alive
            // through queue() even if the session ends meanwhile. Without a connection the frame
            // is dropped.
            std::lock_guard lk(mu);
            c = conn;
        }
        if (c) c->queue(std::move(frame), cfg_->write);
    }

    bool hasRemote(std::string_view channel) {
        std::shared_lock lk(remoteSubsMu);
        return remoteSubs.find(std::string(channel)) != remoteSubs.end();
    }
    int64_t remoteCount() {
        std::shared_lock lk(remoteSubsMu);
        return static_cast<int64_t>(remoteSubs.size());
    }

private:
    // Replaces the whole set: a channel missing from the latest list no longer counts as remote.
    // The map is built before the lock and the old one freed after it, so lookups wait only for
    // the swap.
    void setRemoteSubs(const json::value& channels) {
        std::unordered_map<std::string, bool> next;
        for (auto& n : relayChannelNames(channels))
            next.emplace(std::move(n), true);
        std::unique_lock lk(remoteSubsMu);
        remoteSubs.swap(next);
    }
    void clearRemoteSubs() {
        std::unordered_map<std::string, bool> none;
        std::unique_lock lk(remoteSubsMu);
        remoteSubs.swap(none);
    }

    // Measures session length only; deadlines and waits use the real clock even when this one is
    // replaced.
    Clock::time_point now() const { return cfg_->now ? cfg_->now() : Clock::now(); }

    // Static with `self` by value: the coroutine frame then owns the client for as long as the
    // loop runs. A member coroutine would keep just a bare `this`.
    static asio::awaitable<void> runLoop(std::shared_ptr<kivNetClient> self) {
        const RelaySettings& cfg = *self->cfg_;
        RelayBackoff backoff(cfg.backoffStart, cfg.backoffMax, cfg.stable);
        while (self->stopped.load() == 0) {
            std::optional<std::chrono::nanoseconds> lasted;
            std::string err;
            try {
                err = co_await self->dialAndServe(lasted);
            } catch (const std::exception& e) {
                // A session that ended in an exception counts as never connected, so repeated
                // failures cannot restart the back-off from its start value.
                lasted.reset();
                err = std::string("recovered panic in serve loop: ") + e.what();
            } catch (...) {
                lasted.reset();
                err = "recovered panic in serve loop: unknown failure";
            }
            // A requested stop is neither logged nor waited out. Nothing suspends between this
            // check and the wait below, so the cancel that shutdown() posts to the strand cannot
            // slip in between and get lost.
            if (self->stopped.load() != 0) break;
            if (!err.empty()) global::LogWarn("kiv-network: " + err);
            const auto base = backoff.after(lasted);
            if (cfg.onBackoff) cfg.onBackoff(base);
            // With a base of 500 ms and a jitter of up to half, the wait is 500 to 750 ms, so
            // daemons that lost the relay together do not all return at once. Expiry and cancel
            // both lead back to the loop's check.
            self->wait_.expires_after(base + relayJitter(base));
            (void)co_await self->wait_.async_wait(as_tuple(use_awaitable));
        }
    }

    // The addresses of the relay, looked up on the blocking lane; none when the time ran out
    // or the client stopped first.
    asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(Clock::time_point deadline) {
        // Shared with the lookup's callback, which may come after this coroutine has given up.
        struct Wait {
            bool waiting = true;
            std::optional<Result<std::vector<workers::SocketAddress>>> answer;
        };
        auto w = std::make_shared<Wait>();
        // Set before the lookup starts. The answer comes back through the strand, so it cannot
        // cancel the timer before the wait below has begun.
        wait_.expires_at(deadline);
        workers::LookupAsync(ep_.host, ep_.port, SOCK_STREAM,
                             [w, self = shared_from_this()](auto r) {
                                 asio::post(self->strand_, [w, self, r = std::move(r)]() mutable {
                                     // A late answer is dropped: its cancel would otherwise cut
                                     // short whatever waits on wait_ by then, such as the
                                     // back-off.
                                     if (!w->waiting) return;
                                     w->answer = std::move(r);
                                     self->wait_.cancel();
                                 });
                             });
        (void)co_await wait_.async_wait(as_tuple(use_awaitable));
        w->waiting = false;
        // Also reached when shutdown() cancelled the wait; connect() therefore checks `stopped`
        // before it uses this error.
        if (!w->answer) co_return Fail("lookup " + ep_.host + ": timed out");
        if (!*w->answer) co_return Fail(w->answer->error());
        auto eps = workers::TCPEndpoints(w->answer->value());
        if (eps.empty()) co_return Fail("lookup " + ep_.host + ": no address");
        co_return eps;
    }

    std::string hostPort() const {
        // The port is kept apart, so a colon in the host means IPv6: "::1" and "443" give
        // "[::1]:443", while a name gives "name:443".
        return ep_.host.find(':') != std::string::npos ? "[" + ep_.host + "]:" + ep_.port
                                                       : ep_.host + ":" + ep_.port;
    }

    // Dial, TLS and upgrade; the connection ready for frames and the bytes already read, or
    // the error that ended the attempt.
    asio::awaitable<Result<std::string>> connect(const ConnPtr& c) {
        const RelaySettings& cfg = *cfg_;
        // One budget for the lookup and the connects to all addresses: with the default of 10 s, a
        // lookup of 3 s leaves 7 s for the whole list, not for each address.
        const auto dialEnd = Clock::now() + cfg.dial;
        auto eps = co_await resolve(dialEnd);
        if (stopped.load() != 0) co_return Fail("stopped");
        if (!eps) co_return Fail("dial tcp " + hostPort() + ": " + eps.error());
        const auto left = dialEnd - Clock::now();
        // If the lookup used up the budget, a deadline of one nanosecond still takes the usual
        // path through close() and timedOut().
        c->setReadDeadline(left.count() > 0 ? left : std::chrono::nanoseconds(1));
        error_code ec = asio::error::host_unreachable;
        for (const auto& e : *eps) {
            // async_connect opens a closed socket again, so carrying on after the deadline or a
            // stop would revive a connection that has been given up.
            if (c->closed()) break;
            error_code ignored;
            // Each attempt starts from a closed socket, because the next address may be of the
            // other IP family and needs a socket opened for it.
            c->plain().close(ignored);
            std::tie(ec) = co_await c->plain().async_connect(e, as_tuple(use_awaitable));
            if (!ec) break;
        }
        c->clearReadDeadline();
        // Checked first, because after a deadline `ec` would merely say that the operation was
        // aborted.
        if (c->closed() && c->timedOut()) co_return Fail("dial tcp " + hostPort() + ": timed out");
        // The connection can be closed just after the connect succeeded, before this coroutine
        // resumes; `ec` is then clear and the abort error stands in for it.
        if (ec || c->closed())
            co_return Fail("dial tcp " + hostPort() + ": " +
                           messageOf(ec ? ec : asio::error::operation_aborted));
        (void)c->plain().set_option(tcp::no_delay(true), ec);

        if (ep_.tls) {
            c->secure(*tls_);
            // Has to come before the handshake. When it fails the attempt ends here, before the
            // upgrade request with the token is sent.
            if (!tlsclient::NamePeer(c->tls().native_handle(), ep_.host))
                co_return Fail("tls: cannot check the certificate of " + ep_.host);
            c->setReadDeadline(cfg.tlsHandshake);
            auto [hec] = co_await c->tls().async_handshake(ssl::stream_base::client,
                                                           as_tuple(use_awaitable));
            c->clearReadDeadline();
            if (hec || c->closed())
                co_return Fail("tls: " + (c->timedOut() ? std::string("handshake timed out")
                                                        : messageOf(hec)));
        }
        co_return co_await doHandshake(c);
    }

    asio::awaitable<Result<std::string>> doHandshake(const ConnPtr& c) {
        const RelaySettings& cfg = *cfg_;
        std::string key;
        try {
            // 16 random bytes give a key of 24 Base64 characters. A failure to get them is turned
            // into an ordinary failed attempt instead of reaching the run loop as an exception.
            key = text::Base64Encode(global::RandomBytes(16));
        } catch (const std::exception& e) {
            co_return Fail(e.what());
        }
        const std::string req = relayUpgradeRequest(ep_.hostHeader, ep_.target, key, token);
        c->setWriteDeadline(cfg.upgradeWrite);
        auto [wec, n] = co_await c->writeAll(asio::buffer(req));
        c->clearWriteDeadline();
        if (wec || n != req.size())
            co_return Fail("write upgrade: " +
                           (c->timedOut() ? std::string("timed out") : messageOf(wec)));
        UpgradeReader reader(key);
        // One deadline for the whole answer, not one per read, so a relay that trickles bytes
        // cannot stretch it.
        c->setReadDeadline(cfg.upgradeRead);
        std::string buf(kUpgradeChunk, '\0');
        while (reader.state() == UpgradeReader::State::More) {
            auto [rec, got] = co_await c->readSome(asio::buffer(buf));
            if (rec) {
                c->clearReadDeadline();
                co_return Fail("read upgrade answer: " +
                               (c->timedOut() ? std::string("timed out") : messageOf(rec)));
            }
            reader.feed(std::string_view(buf.data(), got));
        }
        c->clearReadDeadline();
        if (reader.state() == UpgradeReader::State::Refused) co_return Fail(reader.error());
        // The relay's first frames can arrive in the same read as the end of the head. They go to
        // readLoop as its starting buffer, or they would be lost.
        co_return reader.takeLeftover();
    }

    // One session; `lasted` is set once it was connected.
    asio::awaitable<std::string> dialAndServe(std::optional<std::chrono::nanoseconds>& lasted) {
        if (!urlError_.empty()) co_return urlError_;
        // A fresh connection for each session, since closed_ and timedOut_ stay set once they are.
        auto c = std::make_shared<RelayConn>(strand_);
        dialing_ = c;
        auto ready = co_await connect(c);
        dialing_.reset();
        if (!ready) {
            c->close();
            // After a stop the empty text keeps the run loop from logging the aborted dial as a
            // failure.
            co_return stopped.load() != 0 ? std::string() : ready.error();
        }
        {
            std::lock_guard lk(mu);
            // Tested under mu, together with the assignment: a stop that came from another thread
            // before `conn` was set has found nothing to close there.
            if (stopped.load() != 0) {
                c->close();
                co_return std::string();
            }
            conn = c;
        }
        // After `conn` is published, so a sender that sees 1 finds a connection to queue on.
        connected.store(1);
        const auto started = now();
        // The first session gets 1, so 0 names no session.
        const uint64_t via = ++lastVia;
        global::Log("kiv-network: connected to " + ep_.shown);
        auto session = std::make_shared<Session>(strand_);
        std::string err;
        try {
            asio::co_spawn(strand_, keepalive(shared_from_this(), session),
                           [](std::exception_ptr e) {
                               if (e) runtime::ReportTaskFailure("relay keep-alive", e);
                           });
            co_await forceAnnounce();
            err = co_await readLoop(c, std::move(*ready), via);
            session->done = true;
            session->tick.cancel();
            // Taken before endSession, so the cleanup does not add to the session's length. It
            // decides whether the back-off starts over.
            lasted = now() - started;
        } catch (...) {
            // Without this a throwing session would leave `conn` published and `connected` at 1,
            // and senders would go on queueing on it.
            endSession(c, *session, via);
            throw;
        }
        endSession(c, *session, via);
        co_return err;
    }

    void endSession(const ConnPtr& c, Session& s, uint64_t via) {
        s.done = true;
        s.tick.cancel();
        // Cleared first, so new sends and remote lookups are refused before the messaging side is
        // told. That call is made with no client lock held, which lets it call back into the
        // client.
        connected.store(0);
        clearRemoteSubs();
        if (auto in = inboundNow().load(); in->disconnected) in->disconnected(via);
        {
            std::lock_guard lk(mu);
            conn.reset();
        }
        c->close();
        global::LogWarn("kiv-network: disconnected (reconnecting)");
    }

    asio::awaitable<void> forceAnnounce() {
        {
            std::lock_guard lk(lastAnnounceMu);
            // A new session has not received the list, so the remembered one is invalidated to
            // make an unchanged list go out again. The lock ends before the co_await, since a
            // coroutine may resume on another thread and a mutex must be unlocked where it was
            // locked.
            lastAnnounce.assign(1, '\0');
        }
        // The registry's locks may be held across a worker's start: read it off the I/O lane.
        auto names = co_await runtime::OnBlockingLane("relay channels", kivNetLocalChannels);
        // If another thread announced the same list in the meantime, announce() finds it recorded
        // and sends nothing.
        announce(std::move(names));
    }

    asio::awaitable<std::string> readLoop(ConnPtr c, std::string leftover, uint64_t via) {
        RelayFrameReader reader(std::move(leftover));
        std::string chunk(kReadChunk, '\0');
        for (;;) {
            auto ev = reader.next();
            switch (ev.kind) {
            case RelayFrameReader::Kind::More: {
                // Renewed for each read, so any inbound bytes extend it. With the defaults, pings
                // after 25 s and 50 s both have a chance to be answered before 70 s of silence end
                // the session.
                c->setReadDeadline(cfg_->readIdle);
                auto [ec, n] = co_await c->readSome(asio::buffer(chunk));
                if (ec || c->closed())
                    co_return "read: " +
                        (c->timedOut() ? std::string("timed out")
                                       : messageOf(ec ? ec : asio::error::operation_aborted));
                reader.append(std::string_view(chunk.data(), n));
                break;
            }
            case RelayFrameReader::Kind::Ping:
                // Queued like any other frame, so it cannot land in the middle of a message being
                // written.
                writeRaw(wsClientFrame(kWSPong, ev.bytes));
                break;
            case RelayFrameReader::Kind::Message: {
                const auto in = inboundNow().load();
                // Runs on the strand before the next event is taken, so messages are handed over
                // in arrival order, and a slow sink holds up reads, writes and pings of this
                // client.
                dispatchRelayMessage(via, ev.bytes, *in,
                                     [this](const json::value& ch) { setRemoteSubs(ch); });
                break;
            }
            case RelayFrameReader::Kind::Closed:
            case RelayFrameReader::Kind::Failed:
                // Becomes dialAndServe's result, which the run loop logs unless it is empty.
                co_return std::move(ev.bytes);
            }
        }
    }

    // Waits before it pings, so the first ping comes one interval after the connect. It holds the
    // session itself because it may wake after dialAndServe has returned.
    static asio::awaitable<void> keepalive(std::shared_ptr<kivNetClient> self,
                                           std::shared_ptr<Session> s) {
        for (;;) {
            s->tick.expires_after(self->cfg_->keepAlive);
            (void)co_await s->tick.async_wait(as_tuple(use_awaitable));
            // writeRaw uses whichever connection is current, so a task that went on past its own
            // session would ping the next one.
            if (s->done || self->stopped.load() != 0) co_return;
            self->writeRaw(wsClientFrame(kWSPing, {}));
        }
    }

    // Declared before wait_, which is built from it; members are initialised in the order of
    // declaration.
    Strand strand_ = asio::make_strand(runtime::IOContext());
    RelayEndpoint ep_;
    std::string urlError_;
    std::shared_ptr<ssl::context> tls_;
    std::shared_ptr<const RelaySettings> cfg_;
    asio::steady_timer wait_{strand_}; // the back-off and the name lookup wait here
    ConnPtr dialing_;                  // the connection being set up; on the strand
};

using ClientPtr = std::shared_ptr<kivNetClient>;

struct Active {
    std::mutex netClientMu;
    ClientPtr activeNetClient; // under netClientMu
    // Not reset once set, so the warning appears once per process, however often the configuration
    // is read.
    bool warnedNoURL = false;  // under netClientMu
};

Active& active() {
    static Active& a = sync::Immortal<Active>();
    return a;
}

// Returns a counted reference and releases the lock, so callers use the client without blocking a
// replacement, and it stays valid if it is dropped meanwhile.
ClientPtr currentClient() {
    std::lock_guard lk(active().netClientMu);
    return active().activeNetClient;
}

// The running client while a session is up.
ClientPtr kivNetActive() {
    // A snapshot: the session may end right after it, and writeRaw then drops the frame.
    ClientPtr c = currentClient();
    return c && c->connected.load() == 1 ? c : nullptr;
}

std::shared_ptr<ssl::context> clientTLS() {
    return std::make_shared<ssl::context>(tlsclient::Context());
}

// A URL that does not parse, as the status and the log show it: without what could be
// credentials, its query and its fragment.
std::string shownUnparsed(std::string_view url) {
    std::string shown = workers::redactURLCredentials(url);
    const std::size_t scheme = shown.find("://");
    const std::size_t cut = shown.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
    if (cut != std::string::npos) shown.resize(cut);
    return shown;
}

// The caller holds netClientMu.
void dropLocked(Active& a) {
    if (!a.activeNetClient) return;
    // Dropping the pointer alone would not end the client, because its run loop holds another
    // reference.
    a.activeNetClient->shutdown();
    a.activeNetClient.reset();
}

} // namespace

RelaySettings DefaultRelaySettings() {
    RelaySettings s;
    s.builtInURL = KIV_RELAY_URL;
    return s;
}

void SetRelaySettings(RelaySettings s) {
    settingsNow().store(std::make_shared<const RelaySettings>(std::move(s)));
}

void SetRelayInbound(RelayInbound sink) {
    inboundNow().store(std::make_shared<const RelayInbound>(std::move(sink)));
}

// Safe to call repeatedly: no token stops the client, an unchanged token and URL keep it, a
// missing URL stops it with one warning, and anything else replaces it. A missing configuration
// counts as empty keys.
void EnsureKIVNetwork() {
    const auto cfg = global::GetDaemonConfig();
    const std::string token(
        text::TrimSpace(cfg ? cfg->GetString("daemon:kiv_network_token") : std::string()));
    std::string url(
        text::TrimSpace(cfg ? cfg->GetString("daemon:kiv_network_url") : std::string()));
    const auto settings = settingsNow().load();
    if (url.empty()) url = std::string(text::TrimSpace(settings->builtInURL));

    Active& a = active();
    // Held to the end, so two calls at once cannot both start a client. Status and send calls wait
    // meanwhile, including while the trusted roots are read.
    std::lock_guard lk(a.netClientMu);
    if (token.empty()) {
        if (!a.activeNetClient) return;
        dropLocked(a);
        global::Log("kiv-network: disabled (no token)");
        return;
    }
    // Compares the trimmed texts, not the parsed endpoint. Changed relay settings alone do not
    // replace a running client unless they change the URL picked above.
    if (a.activeNetClient && a.activeNetClient->token == token && a.activeNetClient->url == url)
        return;
    if (url.empty()) {
        dropLocked(a);
        if (!a.warnedNoURL)
            global::LogWarn("kiv-network: a token is set but there is no relay URL "
                            "(daemon:kiv_network_url); the relay client stays off");
        a.warnedNoURL = true;
        return;
    }
    // A URL that names no endpoint still makes a client: it shows in the status, and each of
    // its sessions ends with the URL's error, logged and retried after the back-off like any
    // other failure, until the configuration changes.
    auto ep = parseRelayURL(url);
    RelayEndpoint where;
    std::string urlError;
    if (ep) {
        where = std::move(*ep);
    } else {
        urlError = ep.error();
        where.shown = shownUnparsed(url);
    }
    // The old client is told to stop, not waited for, so its session may still be closing when the
    // new one dials.
    dropLocked(a);
    // The trusted roots are read from files: here, off the I/O lane.
    auto tls = where.tls ? clientTLS() : nullptr;
    auto client = std::make_shared<kivNetClient>(url, token, where, std::move(urlError),
                                                 std::move(tls), settings);
    a.activeNetClient = client;
    global::Log("kiv-network: enabled, relay " + where.shown);
    if (ep)
        if (const std::string w = cleartextTokenWarning(where); !w.empty()) global::LogWarn(w);
    // Last, once the client is registered as the active one; from here its run loop works on the
    // strand by itself.
    client->start();
}

// Returns before the run loop has ended. A later EnsureKIVNetwork can start a new client.
void StopKIVNetwork() {
    Active& a = active();
    std::lock_guard lk(a.netClientMu);
    dropLocked(a);
}

RelayStatus KIVNetworkStatus() {
    const ClientPtr c = currentClient();
    if (!c) return {};
    // `enabled` is true even for a URL that names no endpoint. The values are read one after
    // another, so a session ending in between can show connected with no channels.
    return RelayStatus{true, c->connected.load() == 1, c->endpoint().shown, c->remoteCount()};
}

bool kivNetHasRemote(std::string_view channel) {
    const ClientPtr c = kivNetActive();
    return c && c->hasRemote(channel);
}

void kivNetSendFrame(const boost::json::object& header, std::string_view payload) {
    if (const ClientPtr c = kivNetActive()) c->sendFrame(header, payload);
}

// Uses the client whether or not a session is up, so the id is also known between sessions.
std::string kivNetDaemonID() {
    const ClientPtr c = currentClient();
    return c ? c->daemonID : std::string();
}

// Goes to the client between sessions too; nothing is sent then, and the next connect reads the
// names afresh.
void kivNetAnnounce(std::vector<std::string> names) {
    if (const ClientPtr c = currentClient()) c->announce(std::move(names));
}

} // namespace kiv::front
