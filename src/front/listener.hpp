// The listener record and the operations of the front's own files on it. Internal to the
// front: the tests reach in, nothing else does.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "front/conn.hpp"
#include "front/front.hpp"
#include "front/http_head.hpp"
#include "safeio/safeio.hpp"
#include "sync/event.hpp"
#include "text/result.hpp"
#include "workers/front.hpp"
#include "workers/vanguard_patterns.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// One bound listener of a worker (kivServer). Its sockets live on `strand`; the accept or
// read task and every close run there.
struct LiveListener {
    using udp = boost::asio::ip::udp;

    LiveListener(ServerConfig c, const std::shared_ptr<Worker>& w, int64_t max);

    ServerConfig cfg;
    std::weak_ptr<Worker> worker;
    front::Strand strand;
    std::unique_ptr<front::tcp::acceptor> tcpLn;          // ln of a TCP listener
    std::unique_ptr<front::unix_stream::acceptor> unixLn; // ln of a unix listener
    std::unique_ptr<udp::socket> pc;
    std::shared_ptr<boost::asio::ssl::context> tls; // set when ln is under TLS
    sync::Event done;
    int64_t maxConns = 0;
    std::atomic<int64_t> connCount{0};
    std::atomic<int64_t> pendingHdr{0};
    std::atomic<int64_t> pendingWarnAt{0};
    uint64_t dev = 0, ino = 0;
    // Whose credentials the socket file is examined and removed with; none: the daemon's.
    std::optional<safeio::Credentials> creds;

    bool streamListener() const { return tcpLn || unixLn; }
    // Raises `done` and closes the sockets on the strand; returns once they are closed.
    void shutdown();
    // The bound TCP or UDP port (tests); 0 when none.
    uint16_t port() const;
};

using ListenerPtr = std::shared_ptr<LiveListener>;

} // namespace kiv::workers

namespace kiv::front {

using workers::ListenerPtr;
using workers::LiveListener;
using Headers = HTTPHeaders;

// ---- listeners.cpp ----
void startServersLocked(workers::Worker& w);
void stopServersLocked(workers::Worker& w);
void removeOwnedSocketFile(LiveListener& l);
// Why a unix listener no longer works; empty when it works.
std::string wedgeReason(LiveListener& l);
// One watchdog pass.
void rebindWedgedServers(workers::Worker& w);
// The credentials a worker's files are handled with: none when the daemon acts as itself.
Result<std::optional<safeio::Credentials>> fileCredentials(workers::Worker& w);

// ---- tls.cpp ----
struct TLSFiles {
    std::string cert, key, ca; // paths; empty when unset
};
// The server context of a worker's TCP listeners, from its certificate files or a generated
// certificate; the errors are the texts the "servers not started" lines carry, with `ca`
// refusals starting "CA:".
struct TLSContextError {
    bool ca = false;
    std::string text;
};
std::variant<std::shared_ptr<asio::ssl::context>, TLSContextError>
makeTLSContext(const TLSFiles& files, const std::optional<safeio::Credentials>& creds);

// ---- serve.cpp ----
void serve(const ListenerPtr& l);
workers::ChildPtr pickChild(workers::Worker& w);
void applyDeadTimeout(int fd, int64_t ms);
void warnPendingHeaders(LiveListener& l, int64_t count);
// Writes one frame to the child from the I/O lane without blocking it: what the pipe does
// not take at once is queued; with `drain` the call returns only once the pipe took it all.
// A writer that may wait holding the pipe makes the write go to the blocking lane.
asio::awaitable<Result<void>> writeFrame(const workers::ChildPtr& c,
                                         const boost::json::object& header, std::string_view data,
                                         bool drain);
// writeFrame of a header already in its JSON text.
asio::awaitable<Result<void>> writeEncodedFrame(const workers::ChildPtr& c,
                                                std::string_view headerJson, std::string_view data,
                                                bool drain);
// A session's "connectionClosed" event (`id`): as writeFrame without drain, except that a
// stalled pipe queues it behind the stuck tail rather than refusing it, so a child that
// reads again still learns that the session ended.
asio::awaitable<Result<void>> writeClosedEvent(const workers::ChildPtr& c, const std::string& id);
// routeData of the session for the I/O lane (the client's order kept). `headerJson`, when
// given, is `header` as JSON text, for a caller that sends one header many times.
asio::awaitable<Result<void>> routeData(const workers::SessionPtr& s,
                                        const boost::json::object& header, std::string_view data,
                                        std::string_view headerJson = {});

// Binds a session to a child (its table and counts) and takes it out again (counted off
// when this call is the one that detached it).
void bindSession(const workers::SessionPtr& s, const workers::ChildPtr& child,
                 const boost::json::object& connect);
void unbind(workers::kivSession& s);

// A connection of an "http" or "ws" listener once its request head has been read: the stream
// with its deadlines and the reader that holds what the client sent after the head.
struct HTTPConn {
    explicit HTTPConn(ConnPtr c) : conn(std::move(c)), stream(*conn), reader(stream) {}
    ConnPtr conn;
    AsioDeadlineStream<Conn&> stream;
    BufferedReader reader;
};

// What HTTP admission does once the head of a request has been read; request forwarding sets
// it. The default answers 503 "Worker not accepting requests". The connection task closes
// the connection after the call.
using HTTPAdmitFn = std::function<asio::awaitable<void>(
    const ListenerPtr& l, const std::shared_ptr<workers::Worker>& w, HTTPConn& conn,
    const HTTPRequestHead& head)>;
void SetHTTPAdmit(HTTPAdmitFn fn);

// ---- client_addr.cpp ----
// Printable ASCII kept, other bytes "?", at most 256 bytes, "..." appended when cut.
std::string logSafe(std::string_view text);
// `ip` in canonical text form, or nothing (see the loose forms it takes).
std::optional<std::string> parseIPLoose(std::string_view text);
// (value, duplicate): the only header named `name` in any letter case.
std::pair<std::string, bool> ipHeader(const Headers& headers, std::string_view name);
std::string pickForwarded(std::string_view list, const std::vector<workers::cidrRange>& ranges);
struct ProxySettings {
    bool trustProxy = false;
    std::string realIPHeader;
    std::vector<std::string> trustedProxies;
};
// (ranges, configured).
std::pair<std::vector<workers::cidrRange>, bool> trustedProxyNets(const ProxySettings& s);
// The client address of a request: `peerIP` is empty for a unix peer, whose `remote` text is
// used instead.
std::string resolveRealIP(std::string_view peerIP, std::string_view remote, const Headers& headers,
                          const ProxySettings& s);
std::string resolveRealIP(const Conn& c, const Headers& headers, workers::Worker& w);
// The peer's IP for TCP (TLS or not), else the remote address text.
std::string rawConnIP(const Conn& c);

} // namespace kiv::front
