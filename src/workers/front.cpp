/*
 * Forwards supervision's calls into the traffic front through one shared, replaceable set of
 * hooks, and carries out the session operations that supervision needs. Each forwarder loads the
 * current set and calls its member if there is one, so calls made before installation have no
 * effect. Ping samples are sorted into per-minute buckets, from which a snapshot builds its recent
 * windows. Client messages go to the session's child or wait in a bounded buffer, and passing the
 * bound closes the session. A session's child and buffer are guarded by sessMu, which is released
 * before any write to the child or the client here.
 */
#include "workers/front.hpp"
#include "global/log.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>

namespace kiv::workers {

// ---- hooks ----

namespace {

// Starts with an empty set instead of null, which is why the callers below dereference the loaded
// pointer unchecked.
std::atomic<std::shared_ptr<const FrontHooks>>& hookSet() {
    static auto& h = sync::Immortal<std::atomic<std::shared_ptr<const FrontHooks>>>(
        std::make_shared<const FrontHooks>());
    return h;
}

} // namespace

// Swaps one pointer, so a reader sees the old set or the new one, never a mixture. A call that
// loaded the old set beforehand may still be running its hook after this returns.
void SetFrontHooks(FrontHooks hooks) {
    hookSet().store(std::make_shared<const FrontHooks>(std::move(hooks)));
}

std::shared_ptr<const FrontHooks> GetFrontHooks() {
    return hookSet().load();
}

void Worker::startServersLocked() {
    // `h` lives until the end of the whole if statement and so keeps the hook alive during the
    // call, even if another thread replaces the set meanwhile. The other forwarders rely on the
    // same form.
    if (auto h = GetFrontHooks(); h->startServersLocked) h->startServersLocked(*this);
}

void Worker::stopServersLocked() {
    if (auto h = GetFrontHooks(); h->stopServersLocked) h->stopServersLocked(*this);
}

void RebuildIPCRegistry() {
    if (auto h = GetFrontHooks(); h->RebuildIPCRegistry) h->RebuildIPCRegistry();
}

std::shared_ptr<VanguardState> newVanguardState(const std::shared_ptr<const VanguardConfig>& config,
                                                VanguardLogFn log) {
    auto h = GetFrontHooks();
    return h->newVanguardState ? h->newVanguardState(config, std::move(log)) : nullptr;
}

void closeVanguardState(VanguardState& state) {
    if (auto h = GetFrontHooks(); h->closeVanguardState) h->closeVanguardState(state);
}

void IPCSend(const ChildPtr& child, const boost::json::object& header) {
    if (auto h = GetFrontHooks(); h->IPCSend) h->IPCSend(child, header);
}

void IPCRequest(const ChildPtr& child, const boost::json::object& header, std::string_view data) {
    if (auto h = GetFrontHooks(); h->IPCRequest) h->IPCRequest(child, header, data);
}

void IPCReply(const ChildPtr& child, const boost::json::object& header, std::string_view data) {
    if (auto h = GetFrontHooks(); h->IPCReply) h->IPCReply(child, header, data);
}

void IPCStreamOpen(const ChildPtr& child, const boost::json::object& header) {
    if (auto h = GetFrontHooks(); h->IPCStreamOpen) h->IPCStreamOpen(child, header);
}

void IPCStreamAccept(const ChildPtr& child, const boost::json::object& header) {
    if (auto h = GetFrontHooks(); h->IPCStreamAccept) h->IPCStreamAccept(child, header);
}

void IPCStreamData(const ChildPtr& child, const boost::json::object& header,
                   std::string_view data) {
    if (auto h = GetFrontHooks(); h->IPCStreamData) h->IPCStreamData(child, header, data);
}

bool IPCStreamDataPiped(const ChildPtr& child, const boost::json::object& header,
                        std::string_view have, PipedData& rest) {
    const auto h = GetFrontHooks();
    // The && stops at an empty hook, so `rest` is untouched when false comes from a missing hook.
    return h->IPCStreamDataPiped && h->IPCStreamDataPiped(child, header, have, rest);
}

void IPCStreamClose(const ChildPtr& child, const boost::json::object& header) {
    if (auto h = GetFrontHooks(); h->IPCStreamClose) h->IPCStreamClose(child, header);
}

void IPCCleanupChild(const ChildPtr& child) {
    if (auto h = GetFrontHooks(); h->IPCCleanupChild) h->IPCCleanupChild(child);
}

// ---- ping statistics ----

namespace {

// One decimal: 12.25 becomes 122.5, rounds to 123 and returns 12.3.
double round1(double v) {
    return std::round(v * 10) / 10;
} // half away from zero

// min and max mean something only when n > 0; the zeros are placeholders until the first bucket is
// merged.
struct Window {
    double sum = 0;
    int64_t n = 0;
    double min = 0;
    double max = 0;
};

Window window(const std::array<pingBucket, 60>& b, int64_t current, int64_t span) {
    Window w;
    for (const auto& s : b) {
        // Slots are not cleared as time passes, so each one is judged by its stored minute. With
        // current 1000 and span 5, minutes 996 to 1000 count; an older leftover, or a later minute
        // after the clock was set back, does not.
        if (s.n <= 0 || s.minute < current - span + 1 || s.minute > current) continue;
        // The first accepted bucket sets both extremes; otherwise the initial 0 would win every
        // minimum.
        if (w.n == 0 || s.min < w.min) w.min = s.min;
        if (w.n == 0 || s.max > w.max) w.max = s.max;
        w.sum += s.sum;
        w.n += s.n;
    }
    return w;
}

void putWindow(boost::json::object& o, const Window& w, std::string_view name) {
    const std::string n(name);
    // Weighted by samples, not by buckets: sums of 30 from 3 pings and 50 from 1 give 80 / 4 = 20,
    // not the 30 that averaging the bucket means would give.
    o["avg" + n] = w.n > 0 ? round1(w.sum / static_cast<double>(w.n)) : 0.0;
    o["min" + n] = round1(w.min);
    o["max" + n] = round1(w.max);
    o["n" + n] = w.n;
}

} // namespace

boost::json::object pingStats::snapshot(std::chrono::system_clock::time_point now) {
    std::lock_guard lk(mu);
    const int64_t minute =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 60;
    boost::json::object o;
    o["count"] = count;
    o["lastAt"] = lastAt;
    if (count > 0)
        o["last"] = round1(last);
    else
        o["last"] = nullptr;
    putWindow(o, window(b, minute, 5), "5m");
    putWindow(o, window(b, minute, 60), "60m");
    return o;
}

void pingStats::add(std::chrono::system_clock::time_point now, double rtt) {
    std::lock_guard lk(mu);
    const auto since = now.time_since_epoch();
    last = rtt;
    lastAt = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    ++count;
    const int64_t minute = std::chrono::duration_cast<std::chrono::seconds>(since).count() / 60;
    // The second modulo keeps the index in 0..59 for times before 1970 too: minute -1 gives -1,
    // then 59, while minute 125 gives 5.
    pingBucket& s = b[static_cast<size_t>(((minute % 60) + 60) % 60)];
    // Minutes 65 and 125 share slot 5, so a bucket of another minute is started afresh. Seeding
    // min and max with this sample makes the comparisons below correct for the first one.
    if (s.minute != minute) s = pingBucket{minute, 0, 0, rtt, rtt};
    s.sum += rtt;
    ++s.n;
    s.min = std::min(s.min, rtt);
    s.max = std::max(s.max, rtt);
}

// ---- sessions ----

kivSession::kivSession(std::string sessionId, std::string proto, PingDefaults defaults)
    : id(std::move(sessionId)), cmdCh(proto == "http" ? 32 : 256), protocol(std::move(proto)),
      pingDef(defaults) {}

ChildPtr kivSession::currentChild() {
    std::lock_guard lk(sessMu);
    return child;
}

// Of several threads detaching at once, one gets the child and the others get null. The callers
// lower the child's activeConns only for a non-null result, so it drops once per session.
ChildPtr kivSession::detachChild() {
    std::lock_guard lk(sessMu);
    return std::exchange(child, nullptr);
}

Result<void> kivSession::routeData(const boost::json::object& header, std::string_view data) {
    ChildPtr c;
    {
        // migrateSession holds this lock while it replays parked messages, so a newer message
        // waits here and cannot overtake them.
        std::lock_guard lk(sessMu);
        if (!child) {
            if (keepPendingLocked(header, data)) return Ok();
        } else {
            c = child;
        }
    }
    if (c) return c->stdinWrite(header, data);
    // Called without sessMu, because closing may wait on the client for as long as the close
    // deadline.
    closeOverfull();
    return Fail("parked session buffer full");
}

bool kivSession::keepPendingLocked(const boost::json::object& header, std::string_view data) {
    // Sums payloads only, not headers, and includes the new message. Exactly 16 MiB still fits; a
    // 1025th message is refused even when empty.
    size_t bytes = data.size();
    for (const auto& m : pendingData)
        bytes += m.data.size();
    if (pendingData.size() >= kMaxPendingMessages || bytes > kMaxPendingBytes) return false;
    pendingData.push_back(pendingMsg{header, std::string(data)});
    return true;
}

void kivSession::closeOverfull() {
    int32_t open = 0;
    // Whoever moves `closed` from 0 to 1 does the closing, so concurrent overflows log and close
    // once. The flag also keeps migrateSession from attaching the session to a new child.
    if (!closed.compare_exchange_strong(open, 1)) return;
    global::LogWarn(std::string(style::kSrvTag) + "session " + style::Bad(id) +
                    " waited for a child with more client data than it may keep (" +
                    std::to_string(kMaxPendingMessages) + " messages, " +
                    std::to_string(kMaxPendingBytes >> 20) + " MiB) — closing");
    closeFromServer(1013, "Try Again Later");
}

void kivSession::closeFromServer(uint16_t code, std::string_view reason) {
    if (!conn) return;
    if (protocol == "ws") {
        std::string payload;
        payload.reserve(2 + reason.size());
        // For example, 1013 is 0x03F5 and goes out as the bytes 03 F5. WebSocket limits a close
        // payload to 125 bytes, so `reason` must stay within 123.
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xff);
        payload += reason;
        conn->WriteWebSocketClose(payload,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    conn->Close();
}

void kivSession::setPing(int64_t interval, int64_t timeout, int64_t miss) {
    // The interval has to be settled first, as the timeout can fall back on it. With a configured
    // timeout of 0, setPing(50, 0, 2) stores 100, 100 and 2.
    if (interval <= 0) interval = pingDef.interval;
    if (interval < 100) interval = 100;
    if (timeout <= 0) timeout = pingDef.timeout;
    if (timeout <= 0) timeout = interval;
    if (timeout < 100) timeout = 100;
    if (miss <= 0) miss = pingDef.miss;
    pingEvery.store(interval);
    pingTimeout.store(timeout);
    pingMiss.store(miss);
    if (conn)
        conn->SetReadDeadline(std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(interval));
}

PingPolicy kivSession::pingPolicy() const {
    // Three separate loads: a policy read while setPing runs can combine old and new values.
    return PingPolicy{std::chrono::milliseconds(pingEvery.load()),
                      std::chrono::milliseconds(pingTimeout.load()), pingMiss.load()};
}

} // namespace kiv::workers
