#include "front/ws.hpp"

#include <openssl/sha.h>

#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "collector/collector.hpp"
#include "front/http_forward.hpp"
#include "front/ws_codec.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "runtime/io.hpp"
#include "text/text.hpp"

namespace kiv::front {

namespace json = boost::json;
using asio::as_tuple;
using asio::use_awaitable;
using workers::ChildPtr;
using workers::SessionPtr;
using workers::Worker;

namespace {

constexpr std::string_view kSrv = style::kSrvTag;
// A session reads in small steps while its client is quiet, so that thousands of idle ones
// hold little, and in large ones while a read fills its buffer (a big message arriving).
constexpr std::size_t kWSReadIdle = 512;
constexpr std::size_t kWSReadBusy = 16384;
constexpr std::chrono::milliseconds kCloseWrite{2000};

// The one write queue of a "ws" connection: the writer task takes the frames the reader,
// the pings and supervision put here, in order, before any command of the child, so the
// bytes of two frames never interleave and nothing written waits on the reader. On the
// connection's strand only, but for the members under directMu.
struct WSLink {
    struct Out {
        std::string bytes;
        std::chrono::milliseconds idle;
        bool closeAfter = false;
    };

    WSLink(const Strand& ex, HTTPConn& c)
        : wake(ex), writerDone(ex), conn(&c), direct(c.conn->isTLS() ? nullptr : c.conn) {}

    // While the writer waits with nothing to write, the thread that queues a child's frames
    // writes them to a plain socket itself: an echo then costs no hand-over to the strand's
    // thread. What the socket does not take at once (or a close) is left to the writer.
    // Returns false when the writer must be woken.
    bool writeDirect(workers::kivSession& s);

    // On the strand. A queued frame goes before anything the child sends later, so the
    // direct path is closed until the writer has written it (a pong must not be overtaken
    // by the echo of the message it was read before).
    void push(Out o) {
        out.push_back(std::move(o));
        if (direct) {
            std::lock_guard lk(directMu);
            parked = false;
        }
        wake.cancel();
    }
    // Closes the connection once what is queued has been written.
    void closeSoon() {
        closing = true;
        wake.cancel();
        if (writerStopped && conn) conn->conn->close();
    }

    asio::steady_timer wake;
    asio::steady_timer writerDone;
    HTTPConn* conn;     // none once the session has ended
    std::list<Out> out; // a list: an idle session's empty queue holds no memory
    bool closing = false;
    bool writerStopped = false;

    const ConnPtr direct; // a plain connection, else none
    std::mutex directMu;
    bool parked = false;                   // under directMu: the writer waits, idle
    std::optional<workers::childCmd> held; // under directMu: taken, left to the writer
    std::string rest;                      // under directMu: a frame's unwritten rest
};

// What supervision does to a "ws" session's connection, carried to its strand.
class WSSessionConn final : public workers::SessionConn {
public:
    WSSessionConn(Strand ex, std::weak_ptr<WSLink> link)
        : ex_(std::move(ex)), link_(std::move(link)) {}
    void Close() override {
        asio::post(ex_, [w = link_] {
            if (auto l = w.lock()) l->closeSoon();
        });
    }
    void SetReadDeadline(std::chrono::steady_clock::time_point t) override {
        asio::post(ex_, [w = link_, t] {
            if (auto l = w.lock(); l && l->conn) l->conn->stream.setReadDeadline(t);
        });
    }
    void WriteWebSocketClose(std::string_view payload,
                             std::chrono::steady_clock::time_point) override {
        asio::post(ex_, [w = link_, frame = wsFrame(kWSClose, payload)]() mutable {
            if (auto l = w.lock()) l->push({std::move(frame), kCloseWrite, false});
        });
    }

private:
    Strand ex_;
    std::weak_ptr<WSLink> link_;
};

std::string_view textOf(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A close frame for the connection, then the connection closes.
void wsCloseWith(WSLink& link, uint16_t code, std::string_view reason) {
    link.push({wsFrame(kWSClose, wsClosePayload(code, reason)), kCloseWrite, true});
}

// The frame a child's command puts on the wire; none for commands without one.
struct CommandOut {
    std::optional<std::string> bytes;
    bool close = false;
};

CommandOut commandBytes(const workers::childCmd& cmd) {
    const std::string_view c = textOf(cmd.header, "_command");
    if (c == "write")
        return {wsFrame(textOf(cmd.header, "dataType") == "binary" ? kWSBinary : kWSText, cmd.data),
                false};
    if (c == "writeRaw") return {cmd.data, false};
    if (c == "closeConnection") {
        const auto* v = cmd.header.if_contains("code");
        const double code = v && v->is_number() ? v->to_number<double>() : 1000.0;
        return {wsFrame(kWSClose, wsClosePayload(wsCloseCode(code), textOf(cmd.header, "_reason"))),
                true};
    }
    return {};
}

bool WSLink::writeDirect(workers::kivSession& s) {
    std::lock_guard lk(directMu);
    if (!parked) return false;
    while (auto cmd = s.cmdCh.try_pop()) {
        CommandOut o = commandBytes(*cmd);
        if (!o.bytes) continue;
        if (o.close) {
            held = std::move(cmd);
            parked = false;
            return false;
        }
        boost::system::error_code ec;
        const size_t n = direct->writeNowShared(*o.bytes, ec);
        if (n == o.bytes->size()) continue;
        // Blocked or failed: the writer writes the rest with its deadline, or meets the error.
        rest = o.bytes->substr(n);
        parked = false;
        return false;
    }
    return true;
}

asio::awaitable<void> wsWriter(std::shared_ptr<WSLink> link, SessionPtr s,
                               std::chrono::milliseconds idle) {
    const auto ex = link->wake.get_executor();
    const auto wakeUp = [weak = std::weak_ptr<WSLink>(link), ex] {
        asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->wake.cancel();
        });
    };
    // The session outlives every push into its queue (the pusher holds it).
    s->cmdCh.set_wake([weak = std::weak_ptr<WSLink>(link), session = s.get(), wakeUp] {
        if (auto l = weak.lock(); l && l->direct && l->writeDirect(*session)) return;
        wakeUp();
    });
    s->closedCh.OnClose(wakeUp);
    for (;;) {
        bool ended = false;
        while (!link->out.empty() && !ended) {
            WSLink::Out o = std::move(link->out.front());
            link->out.pop_front();
            const bool ok =
                static_cast<bool>(co_await writeIdle(link->conn->stream, o.bytes, o.idle));
            if (!ok || o.closeAfter) ended = true;
        }
        if (ended || link->closing || s->closedCh.IsClosed()) break;
        std::optional<workers::childCmd> cmd;
        std::string rest;
        if (link->direct) { // only a plain connection's reading thread writes or leaves work here
            std::lock_guard lk(link->directMu);
            link->parked = false;
            cmd = std::move(link->held);
            link->held.reset();
            rest.swap(link->rest);
        }
        if (!rest.empty()) {
            if (!co_await writeIdle(link->conn->stream, rest, idle)) break;
            continue;
        }
        if (!cmd) cmd = s->cmdCh.try_pop();
        if (!cmd) {
            // A closed queue (the child ended) leaves the writer to what the reader, the
            // pings and supervision still queue until the connection ends.
            link->wake.expires_at(asio::steady_timer::time_point::max());
            if (link->direct) {
                std::lock_guard lk(link->directMu);
                link->parked = true;
            }
            // A frame queued before `parked` was set has posted its wake-up, which runs on
            // this strand only once the wait below is in place.
            (void)co_await link->wake.async_wait(as_tuple(use_awaitable));
            continue;
        }
        CommandOut out = commandBytes(*cmd);
        if (!out.bytes) continue;
        const bool ok = static_cast<bool>(
            co_await writeIdle(link->conn->stream, *out.bytes, out.close ? kCloseWrite : idle));
        if (!ok || out.close) break;
    }
    if (link->direct) {
        std::lock_guard lk(link->directMu);
        link->parked = false;
    }
    s->cmdCh.set_wake(nullptr);
    link->conn->conn->close();
    link->writerStopped = true;
    link->writerDone.cancel();
}

asio::awaitable<void> waitWriter(WSLink& link) {
    while (!link.writerStopped) {
        link.writerDone.expires_at(asio::steady_timer::time_point::max());
        (void)co_await link.writerDone.async_wait(as_tuple(use_awaitable));
    }
}

// Once per session: closed, out of its child's table, the writer told to stop.
void cleanUp(workers::kivSession& s, WSLink& link) {
    s.closed.store(1);
    link.closeSoon();
    s.closedCh.Close();
    unbind(s);
}

void recordPong(workers::kivSession& s, Worker& w, const ForwardSettings& cfg,
                std::string_view payload) {
    const auto now = std::chrono::system_clock::now();
    const auto rtt = pingRTT(payload, now);
    if (!rtt) return;
    s.ping.add(now, *rtt);
    const ChildPtr c = s.currentChild();
    if (!c) return;
    collector::Sample sample;
    sample.WorkerID = cfg.id;
    sample.WorkerName = cfg.name;
    sample.ChildID = c->ID;
    sample.Metric = collector::MetricPoint{"ws_rtt", *rtt, "timing"};
    collector::Push(std::move(sample));
    (void)w;
}

// One complete client message to the child (kept while the session is parked).
asio::awaitable<bool> routeMessage(const SessionPtr& s, WSLink& link, std::string_view type,
                                   std::string message) {
    const json::object data{{"_sessionId", s->id}, {"_type", "data"}, {"dataType", type}};
    if (co_await routeData(s, data, message)) co_return true;
    // A parked session that overflowed has sent its own close already.
    if (s->closed.load() == 0) wsCloseWith(link, 1013, "Try Again Later");
    co_return false;
}

asio::awaitable<void> sendClosed(const SessionPtr& s) {
    if (const ChildPtr c = s->currentChild()) (void)co_await writeClosedEvent(c, s->id);
}

} // namespace

WSPingTiming wsPingTiming(int64_t keepAlive, int64_t interval, int64_t timeout, int64_t miss) {
    const int64_t base = keepAlive > 0 ? keepAlive : 120000;
    WSPingTiming t;
    t.interval = std::max<int64_t>(interval > 0 ? interval : base / 2, 100);
    t.timeout = std::max<int64_t>(timeout > 0 ? timeout : t.interval, 100);
    t.miss = miss > 0 ? miss : 1;
    t.def = workers::PingDefaults{t.interval, timeout, t.miss};
    return t;
}

std::string wsAcceptKey(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return text::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

asio::awaitable<void> handleWS(const ListenerPtr& l, HTTPConn& conn, const HTTPRequestHead& head,
                               const std::string& target, const ChildPtr& child, Worker& w) {
    const std::string* key = headerAnyCase(head.headers, "sec-websocket-key");
    if (!key || key->empty()) co_return;
    const ForwardSettings cfg = forwardSettings(w);
    WSPingTiming timing;
    {
        const auto snap = w.Settings();
        timing =
            wsPingTiming(snap->KeepAlive, snap->PingInterval, snap->PingTimeout, snap->PingMiss);
    }
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                               wsAcceptKey(*key) + "\r\n\r\n";
    (void)co_await writeIdle(conn.stream, answer, GetHTTPTimings().errorWrite);

    auto s = std::make_shared<workers::kivSession>(global::RandomHash(), "ws", timing.def);
    s->pingEvery.store(timing.interval);
    s->pingTimeout.store(timing.timeout);
    s->pingMiss.store(timing.miss);
    // The session keeps its own copy (for a move to another child); this one goes once sent.
    json::object connect = connectFrame(s->id, "ws", head.method, parseURL(target, head.headers),
                                        connectHeaders(head.headers, cfg.lowercaseHdrs),
                                        resolveRealIP(*conn.conn, head.headers, w), l->cfg.Raw);
    const Strand ex = conn.conn->get_executor();
    auto link = std::make_shared<WSLink>(ex, conn);
    s->conn = std::make_shared<WSSessionConn>(ex, link);
    bindSession(s, child, connect);
    const auto idle = std::chrono::milliseconds(cfg.keepAlive > 0 ? cfg.keepAlive : 0);
    asio::co_spawn(ex, wsWriter(link, s, idle), [](std::exception_ptr e) {
        if (e) runtime::ReportTaskFailure("ws session writer", e);
    });

    const bool sent = static_cast<bool>(co_await writeFrame(child, connect, {}, false));
    json::object().swap(connect);
    if (!sent) {
        wsCloseWith(*link, 1013, "Try Again Later");
        cleanUp(*s, *link);
        co_await waitWriter(*link);
        link->conn = nullptr;
        co_return;
    }

    std::string buf(conn.reader.buffered());
    conn.reader.consume(buf.size());
    conn.reader.release(); // the session reads the stream itself: idle sessions hold no head buffer
    std::size_t at = 0;    // frames before this offset have been taken
    std::vector<std::string> frags;
    uint64_t fragBytes = 0;
    std::string_view fragType = "text";
    bool fragTyped = false;
    int64_t missed = 0;
    const std::string peer = rawConnIP(*conn.conn);
    conn.stream.setReadDeadline(DeadlineStream::Clock::now() + s->pingPolicy().interval);
    std::vector<char> chunk(kWSReadIdle);
    bool closedByClient = false;

    for (bool reading = true; reading;) {
        const IoResult r = co_await conn.stream.read(std::span<char>(chunk.data(), chunk.size()));
        if (r.n > 0) {
            buf.append(chunk.data(), r.n);
            conn.stream.setReadDeadline(DeadlineStream::Clock::now() + s->pingPolicy().interval);
            missed = 0;
        }
        if (r.n == chunk.size() && chunk.size() < kWSReadBusy)
            chunk = std::vector<char>(kWSReadBusy);
        else if (r.n < chunk.size() && chunk.size() > kWSReadIdle)
            chunk = std::vector<char>(kWSReadIdle);
        while (reading) {
            WSParse p = parseWSFrame(std::string_view(buf).substr(at));
            if (p.tooBig) {
                global::LogError(std::string(kSrv) + "oversized ws frame from " + peer +
                                 " — closing");
                conn.conn->close();
                reading = false;
                break;
            }
            if (!p.complete) break;
            at += p.used;
            WSFrame& f = p.frame;
            const uint8_t op = f.opcode;
            if (!f.fin && op <= kWSBinary) {
                if (fragBytes + f.payload.size() > kMaxWSPayload) {
                    global::LogError(std::string(kSrv) + "oversized ws fragmented message from " +
                                     peer + " — closing");
                    conn.conn->close();
                    reading = false;
                    break;
                }
                if (op != kWSContinuation) {
                    fragType = op == kWSText ? "text" : "binary";
                    fragTyped = true;
                }
                fragBytes += f.payload.size();
                frags.push_back(std::move(f.payload));
            } else if (op == kWSContinuation) {
                std::string message;
                message.reserve(fragBytes + f.payload.size());
                for (const auto& part : frags)
                    message += part;
                message += f.payload;
                const std::string_view type = fragTyped ? fragType : "text";
                frags.clear();
                fragBytes = 0;
                fragTyped = false;
                if (!co_await routeMessage(s, *link, type, std::move(message))) reading = false;
            } else if (op == kWSText || op == kWSBinary) {
                if (!co_await routeMessage(s, *link, op == kWSText ? "text" : "binary",
                                           std::move(f.payload)))
                    reading = false;
            } else if (op == kWSClose) {
                co_await sendClosed(s);
                link->push({wsFrame(kWSClose, f.payload), kCloseWrite, true});
                closedByClient = true;
                reading = false;
            } else if (op == kWSPing) {
                link->push({wsFrame(kWSPong, f.payload), kCloseWrite, false});
            } else if (op == kWSPong) {
                recordPong(*s, w, cfg, f.payload);
            }
        }
        if (!reading) break;
        if (at > 0) {
            buf.erase(0, at);
            at = 0;
            // Nothing left to parse: a big message's room is given back while the client idles.
            if (buf.empty() && buf.capacity() > kWSReadBusy) std::string().swap(buf);
        }
        if (r.n > 0) continue;
        if (r.ec == asio::error::timed_out) {
            const workers::PingPolicy pol = s->pingPolicy();
            if (missed >= pol.miss) {
                wsCloseWith(*link, 1001, "ping timeout");
                break;
            }
            link->push({wsFrame(kWSPing, pingStamp(std::chrono::system_clock::now())), kCloseWrite,
                        false});
            conn.stream.setReadDeadline(DeadlineStream::Clock::now() + pol.timeout);
            ++missed;
            continue;
        }
        break;
    }
    std::string().swap(buf);
    if (!closedByClient) co_await sendClosed(s);
    cleanUp(*s, *link);
    co_await waitWriter(*link);
    link->conn = nullptr;
}

} // namespace kiv::front
