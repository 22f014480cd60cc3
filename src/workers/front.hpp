// Where supervision meets the traffic front: the calls it makes into listeners, the request
// firewall and messaging between children (process-wide hooks that the front installs at
// start; until then each does nothing), and the client session record with the operations
// supervision performs on it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "sync/bounded_queue.hpp"
#include "sync/event.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// ---- hooks into the traffic front ----

using VanguardLogFn = std::function<void(std::string_view text)>;

struct FrontHooks {
    // The caller holds the worker's lifecycleMu. Never fail; report on the process log.
    std::function<void(Worker&)> startServersLocked;
    std::function<void(Worker&)> stopServersLocked;
    // A new live firewall state for `config`, its periodic tasks started.
    std::function<std::shared_ptr<VanguardState>(
        const std::shared_ptr<const VanguardConfig>& config, VanguardLogFn log)>
        newVanguardState;
    // Ends a live firewall state (once only).
    std::function<void(VanguardState&)> closeVanguardState;
    std::function<void()> RebuildIPCRegistry;
    std::function<void(const ChildPtr&, const boost::json::object& header)> IPCSend;
    std::function<void(const ChildPtr&, const boost::json::object& header, std::string_view data)>
        IPCRequest;
    // The answering child; none for an answer that came through the relay.
    std::function<void(const ChildPtr&, const boost::json::object& header, std::string_view data)>
        IPCReply;
    std::function<void(const ChildPtr&, const boost::json::object& header)> IPCStreamOpen;
    std::function<void(const ChildPtr&, const boost::json::object& header)> IPCStreamAccept;
    std::function<void(const ChildPtr&, const boost::json::object& header, std::string_view data)>
        IPCStreamData;
    // Stream data whose last bytes are still in the sender's pipe: true when carried out.
    std::function<bool(const ChildPtr&, const boost::json::object& header, std::string_view have,
                       PipedData& rest)>
        IPCStreamDataPiped;
    std::function<void(const ChildPtr&, const boost::json::object& header)> IPCStreamClose;
    std::function<void(const ChildPtr&)> IPCCleanupChild;
};

// Replaces the whole set (members left empty do nothing). Safe while other threads call.
void SetFrontHooks(FrontHooks hooks);
// The set in force (never null).
std::shared_ptr<const FrontHooks> GetFrontHooks();

void RebuildIPCRegistry();
// Null while the front has not installed its hook.
std::shared_ptr<VanguardState> newVanguardState(const std::shared_ptr<const VanguardConfig>& config,
                                                VanguardLogFn log);
void closeVanguardState(VanguardState& state);
void IPCSend(const ChildPtr& child, const boost::json::object& header);
void IPCRequest(const ChildPtr& child, const boost::json::object& header, std::string_view data);
void IPCReply(const ChildPtr& child, const boost::json::object& header, std::string_view data);
void IPCStreamOpen(const ChildPtr& child, const boost::json::object& header);
void IPCStreamAccept(const ChildPtr& child, const boost::json::object& header);
void IPCStreamData(const ChildPtr& child, const boost::json::object& header, std::string_view data);
// False (nothing taken) while the front has not installed its hook.
bool IPCStreamDataPiped(const ChildPtr& child, const boost::json::object& header,
                        std::string_view have, PipedData& rest);
void IPCStreamClose(const ChildPtr& child, const boost::json::object& header);
void IPCCleanupChild(const ChildPtr& child);

// ---- client sessions ----

// One child frame addressed to a session, consumed by the session's writer.
struct childCmd {
    boost::json::object header;
    std::string data;
};

// One client message kept while the session has no child.
struct pendingMsg {
    boost::json::object header;
    std::string data;
};

// The client connection of a session, as the front wraps it.
class SessionConn {
public:
    virtual ~SessionConn() = default;
    virtual void Close() = 0;
    virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
    // Sends one WebSocket close frame carrying `payload`; errors are ignored.
    virtual void WriteWebSocketClose(std::string_view payload,
                                     std::chrono::steady_clock::time_point deadline) = 0;
};

// Round-trip statistics of one session's pings: 60 one-minute buckets; minute m lives in
// slot m mod 60. The front records into them; supervision only reads a snapshot.
struct pingBucket {
    int64_t minute = 0; // Unix time in whole minutes
    double sum = 0;     // ms
    int32_t n = 0;
    double min = 0;
    double max = 0;
};

class pingStats {
public:
    // {count, lastAt, last (null before the first pong), avg/min/max/n for "5m" and "60m"}.
    boost::json::object snapshot(std::chrono::system_clock::time_point now);
    // Records one round trip (ms) at `now`.
    void add(std::chrono::system_clock::time_point now, double rtt);

    std::mutex mu; // over the rest
    double last = 0;
    int64_t lastAt = 0; // Unix ms of the latest round trip
    int64_t count = 0;
    std::array<pingBucket, 60> b{};
};

struct PingDefaults {
    int64_t interval = 0; // the session's default interval, ms
    int64_t timeout = 0;  // the configured ping_timeout, 0 when unset
    int64_t miss = 0;     // the default miss count
};

struct PingPolicy {
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds timeout{0};
    int64_t miss = 0;
};

// One client connection bound to one child, created by the traffic front.
class kivSession {
public:
    // cmdCh holds 32 commands for an "http" session and 256 for the others.
    kivSession(std::string id, std::string protocol, PingDefaults defaults = {});
    kivSession(const kivSession&) = delete;
    kivSession& operator=(const kivSession&) = delete;

    const std::string id;                // the `_sessionId` of every frame about it
    sync::BoundedQueue<childCmd> cmdCh;  // closed once, by the child-exit path
    sync::Event closedCh;                // raised by the front when the session ends
    std::shared_ptr<SessionConn> conn;   // set before the session is shared; may be absent
    const std::string protocol;          // "http", "ws", "tcp" or "udp"
    std::atomic<int32_t> closed{0};      // 1 once closed; never back to 0
    std::atomic<int64_t> pingEvery{0};   // ms
    std::atomic<int64_t> pingTimeout{0}; // ms
    std::atomic<int64_t> pingMiss{0};
    const PingDefaults pingDef;
    pingStats ping;
    std::mutex sessMu; // over child, connectHeader, sessionData, pendingData
    ChildPtr child;    // none while parked
    boost::json::object connectHeader;
    std::optional<boost::json::object> sessionData;
    std::vector<pendingMsg> pendingData;
    int64_t pendingGen = 0; // under the worker's pendingSessionsMu

    // The attached child, none while detached.
    ChildPtr currentChild();
    // Returns the attached child and leaves the session detached.
    ChildPtr detachChild();
    // One client message: written to the attached child (sessMu is released first), or kept
    // in pendingData (a private copy) while the session is parked. For callers that may wait.
    // A parked session keeps at most kMaxPendingMessages and kMaxPendingBytes; the message
    // beyond closes it (a "ws" session with 1013) and fails.
    Result<void> routeData(const boost::json::object& header, std::string_view data);
    // The keeping part of routeData; the caller holds sessMu and the session is parked. False
    // when the message would pass a bound: nothing is kept, and the caller calls
    // closeOverfull once it has released sessMu.
    bool keepPendingLocked(const boost::json::object& header, std::string_view data);
    void closeOverfull();
    static constexpr size_t kMaxPendingMessages = 1024;
    static constexpr size_t kMaxPendingBytes = 16u << 20;
    // Nothing without a connection; a "ws" session first gets a close frame (code big-endian,
    // then the reason) with a 2-second deadline; then the connection is closed.
    void closeFromServer(uint16_t code, std::string_view reason);
    // interval <= 0: the default, then at least 100; timeout <= 0: the configured timeout,
    // then the interval, stored at least 100; miss <= 0: the default. The read deadline
    // moves to now + interval.
    void setPing(int64_t interval, int64_t timeout, int64_t miss);
    PingPolicy pingPolicy() const;
};

using SessionPtr = std::shared_ptr<kivSession>;

} // namespace kiv::workers
