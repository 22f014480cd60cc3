// Channel messages and requests between children, their relayed forms, the clean-ups and the
// mesh outbox through which every relay-originated frame reaches a child.
#include "front/ipc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "front/mesh.hpp"
#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "sync/immortal.hpp"
#include "text/json.hpp"
#include "workers/frames.hpp"
#include "workers/registry.hpp"

namespace kiv::front {

namespace json = boost::json;
using workers::ChildPtr;
using workers::WorkerPtr;

namespace {

using Registry = std::unordered_map<std::string, std::vector<WorkerPtr>>;
using RegistryPtr = std::shared_ptr<const Registry>;

// One local request waiting for its first answer. Whoever changes `done` from 0 to 1 (the
// first answer, the time-out, a newer request with the same key, the requester's exit) is
// the only one that acts on it.
struct ipcPendingRequest {
    std::atomic<int32_t> done{0};
    ChildPtr source;
    int64_t user = -1; // the requester's: only children of that uid may answer
    std::string childRid;
    std::string key; // its entry in the pending table
};
using PendingPtr = std::shared_ptr<ipcPendingRequest>;

// One relayed request delivered to local listeners.
struct ipcRemoteReq {
    std::string to;  // origin daemon
    std::string rid; // the origin's request key
    uint64_t via = 0;
    std::atomic<int32_t> done{0};
};
using RemotePtr = std::shared_ptr<ipcRemoteReq>;

struct State {
    std::shared_mutex ipcListenRegistryMu;
    RegistryPtr ipcListenRegistry = std::make_shared<const Registry>();
    std::shared_mutex ipcNetRegistryMu;
    RegistryPtr ipcNetRegistry = std::make_shared<const Registry>();

    std::mutex ipcPendingMu;
    std::unordered_map<std::string, PendingPtr> ipcPending;
    std::unordered_map<const workers::Children*, size_t> pendingBySource;

    std::mutex ipcRemotePendingMu;
    std::unordered_map<std::string, RemotePtr> ipcRemotePending;

    std::atomic<std::shared_ptr<const MeshNet>> net{std::make_shared<const MeshNet>()};
};

State& st() {
    static State& s = sync::Immortal<State>();
    return s;
}

// The reply waiters' deadlines, served by one timer of the I/O lane armed for the earliest:
// a request adds no timer of its own, and its answer cancels nothing (the waiter finds the
// request gone). The timer is re-armed only when a deadline comes before the armed one. The
// deadlines are a heap in one array: requests mostly come with later deadlines than those
// waiting, and such an entry goes in at the end at once.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    void add(Clock::time_point at, std::weak_ptr<ipcPendingRequest> req) {
        std::lock_guard lk(mu_);
        q_.push_back({at, seq_++, std::move(req)});
        std::push_heap(q_.begin(), q_.end(), later);
        if (!armed_ || at < armedAt_) armLocked(at);
    }

private:
    struct Entry {
        Clock::time_point at;
        uint64_t seq; // equal deadlines fire in the order they came
        std::weak_ptr<ipcPendingRequest> req;
    };
    static bool later(const Entry& a, const Entry& b) {
        return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
    void armLocked(Clock::time_point at) {
        if (armed_) armed_->Cancel();
        armedAt_ = at;
        armed_ = runtime::Timer::After(
            at - Clock::now(), [this] { fire(); }, runtime::Lane::IO, "IPC reply waiter");
    }
    void fire() {
        std::vector<std::weak_ptr<ipcPendingRequest>> due;
        {
            std::lock_guard lk(mu_);
            armed_.reset();
            const auto now = Clock::now();
            while (!q_.empty() && q_.front().at <= now) {
                std::pop_heap(q_.begin(), q_.end(), later);
                due.push_back(std::move(q_.back().req));
                q_.pop_back();
            }
            // A burst's room is given back once most of it has drained.
            if (q_.capacity() > 1024 && q_.size() < q_.capacity() / 4) q_.shrink_to_fit();
            if (!q_.empty()) armLocked(q_.front().at);
        }
        for (const auto& weak : due)
            global::Recovered("IPC reply waiter", [&] { expire(weak); });
    }
    static void expire(const std::weak_ptr<ipcPendingRequest>& weak);

    std::mutex mu_; // leaf: nothing else is taken under it
    std::vector<Entry> q_;
    uint64_t seq_ = 0;
    std::shared_ptr<runtime::Timer> armed_;
    Clock::time_point armedAt_{};
};

Deadlines& waiters() {
    static Deadlines& d = sync::Immortal<Deadlines>();
    return d;
}

// Removes `key` when it still names `req`; the caller holds ipcPendingMu.
void forgetPendingLocked(State& s, const std::string& key, const PendingPtr& req) {
    auto it = s.ipcPending.find(key);
    if (it == s.ipcPending.end() || it->second != req) return;
    s.ipcPending.erase(it);
    auto n = s.pendingBySource.find(req->source.get());
    if (n != s.pendingBySource.end() && --n->second == 0) s.pendingBySource.erase(n);
}

json::object replyHeader(std::string_view rid) {
    return {{"_type", "ipc_reply"}, {"_rid", rid}};
}

void answerNull(const ChildPtr& child, std::string_view rid) {
    json::object h = replyHeader(rid);
    h["data"] = nullptr;
    deliver(child, h);
}

void Deadlines::expire(const std::weak_ptr<ipcPendingRequest>& weak) {
    const PendingPtr r = weak.lock();
    if (!r || !claimOnce(r->done)) return;
    State& s = st();
    {
        std::lock_guard lk(s.ipcPendingMu);
        forgetPendingLocked(s, r->key, r);
    }
    answerNull(r->source, r->childRid);
}

// With `user`, only the children whose run was started as that uid.
std::vector<ChildPtr> runningOf(const std::vector<WorkerPtr>& workers,
                                std::optional<int64_t> user) {
    std::vector<ChildPtr> out;
    for (const auto& w : workers) {
        std::vector<ChildPtr> kids;
        {
            std::lock_guard lk(w->childrensMutex);
            kids = w->children;
        }
        for (const auto& c : kids) {
            {
                std::lock_guard lk(c->childrenMutex);
                if (c->Status != workers::StatusRunning) continue;
                if (user && c->RunUID != *user) continue;
            }
            // A writer holding stdinMu has a pipe in hand; only an idle slot is looked at.
            std::unique_lock pipe(c->stdinMu, std::try_to_lock);
            if (pipe.owns_lock() && !c->stdinPipe) continue;
            out.push_back(c);
        }
    }
    return out;
}

std::vector<ChildPtr> runningIn(std::shared_mutex& mu, const RegistryPtr& reg,
                                std::string_view channel, std::optional<int64_t> user) {
    RegistryPtr r;
    {
        std::shared_lock lk(mu);
        r = reg;
    }
    auto it = r->find(std::string(channel));
    if (it == r->end()) return {};
    return runningOf(it->second, user);
}

// Copies `data` into the header when the child gave one.
void copyData(json::object& h, const json::object& from) {
    if (const auto* d = from.if_contains("data")) h["data"] = *d;
}

void ipcRemoteReply(const std::string& key, const json::object& header, std::string_view payload) {
    State& s = st();
    RemotePtr r;
    {
        std::lock_guard lk(s.ipcRemotePendingMu);
        auto it = s.ipcRemotePending.find(key);
        if (it == s.ipcRemotePending.end() || !claimOnce(it->second->done)) return;
        r = it->second;
        s.ipcRemotePending.erase(it);
    }
    json::object out{{"_type", "net_reply"}, {"to", r->to}, {"rid", r->rid}};
    copyData(out, header);
    netSend(out, payload);
}

// The writer of one child's outbox: runs while the outbox holds frames, each taken in order
// and written; a write that fails loses that frame only.
void meshWriter(std::weak_ptr<workers::Children> weak) {
    global::Recovered("mesh delivery writer", [&] {
        for (;;) {
            const ChildPtr c = weak.lock();
            if (!c) return;
            std::shared_ptr<workers::MeshFrame> f;
            {
                std::lock_guard lk(c->meshOutboxMu);
                if (c->meshOutbox.empty()) return;
                f = c->meshOutbox.front();
                f->writing = true;
                c->meshOutboxBytes.fetch_sub(static_cast<int64_t>(f->data.size()));
            }
            if (!c->stdinIsStalled()) (void)c->stdinWrite(f->header, f->data);
            std::lock_guard lk(c->meshOutboxMu);
            c->meshOutbox.pop_front();
            if (c->meshOutbox.empty()) return;
        }
    });
}

} // namespace

// ---- relay senders ----

void SetMeshNet(MeshNet net) {
    st().net.store(std::make_shared<const MeshNet>(std::move(net)));
}

void netSend(const json::object& header, std::string_view payload) {
    const auto n = st().net.load();
    if (n->send)
        n->send(header, payload);
    else
        kivNetSendFrame(header, payload);
}

bool netHasRemote(std::string_view channel) {
    const auto n = st().net.load();
    return n->hasRemote ? n->hasRemote(channel) : kivNetHasRemote(channel);
}

std::string netDaemonID() {
    const auto n = st().net.load();
    return n->daemonID ? n->daemonID() : kivNetDaemonID();
}

namespace {
void netAnnounce(std::vector<std::string> names) {
    const auto n = st().net.load();
    if (n->announce)
        n->announce(std::move(names));
    else
        kivNetAnnounce(std::move(names));
}
} // namespace

// ---- helpers ----

std::string_view textOf(const json::object& h, std::string_view key) {
    const auto* v = h.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

int64_t clampIPCTimeout(double ms) {
    if (!(ms >= 1)) return 500;
    if (ms > 3600000) return 3600000;
    return static_cast<int64_t>(std::trunc(ms));
}

int64_t timeoutOf(const json::object& h, int64_t fallback) {
    const auto* v = h.if_contains("timeout");
    if (!v || !v->is_number()) return fallback;
    const double ms = v->to_number<double>();
    return ms > 0 ? clampIPCTimeout(ms) : fallback;
}

int64_t ipcUserOf(const ChildPtr& child) {
    std::lock_guard lk(child->childrenMutex);
    return child->RunUID;
}

std::vector<ChildPtr> ipcGetRunningChildren(std::string_view channel, int64_t user) {
    State& s = st();
    return runningIn(s.ipcListenRegistryMu, s.ipcListenRegistry, channel, user);
}

std::vector<ChildPtr> ipcNetGetRunningChildren(std::string_view channel) {
    State& s = st();
    return runningIn(s.ipcNetRegistryMu, s.ipcNetRegistry, channel, std::nullopt);
}

bool ipcChildListensOn(const ChildPtr& child, std::string_view channel) {
    State& s = st();
    for (const auto& list :
         {runningIn(s.ipcListenRegistryMu, s.ipcListenRegistry, channel, std::nullopt),
          ipcNetGetRunningChildren(channel)})
        if (std::find(list.begin(), list.end(), child) != list.end()) return true;
    return false;
}

void meshDeliver(const ChildPtr& child, json::object header, std::string_view payload) {
    const auto len = static_cast<int64_t>(payload.size());
    bool start = false;
    {
        std::lock_guard lk(child->meshOutboxMu);
        auto& q = child->meshOutbox;
        // A frame over the whole budget on its own could never fit: it alone is dropped,
        // rather than emptying the outbox first.
        for (; len <= kMeshOutboxBytes;) {
            if (child->meshOutboxBytes.load() + len <= kMeshOutboxBytes &&
                q.size() < kMeshOutboxFrames) {
                auto f = std::make_shared<workers::MeshFrame>();
                f->header = std::move(header);
                f->data.assign(payload);
                q.push_back(std::move(f));
                child->meshOutboxBytes.fetch_add(len);
                start = q.size() == 1;
                break;
            }
            // The oldest frame not already being written gives way.
            auto oldest =
                std::find_if(q.begin(), q.end(), [](const auto& f) { return !f->writing; });
            if (oldest == q.end()) break; // only the frame in writing is left: drop the new one
            child->meshOutboxBytes.fetch_sub(static_cast<int64_t>((*oldest)->data.size()));
            q.erase(oldest);
        }
    }
    if (start)
        runtime::Post([weak = std::weak_ptr<workers::Children>(child)] { meshWriter(weak); },
                      "mesh delivery writer");
}

namespace {

bool outboxHoldsFrames(workers::Children& child) {
    std::lock_guard lk(child.meshOutboxMu);
    return !child.meshOutbox.empty();
}

// The I/O lane's write of one frame (its encoded head and its data), where nothing may wait:
// into the pipe as far as it takes it (the rest follows as room appears). Not taken (false)
// when frames already wait in the outbox, which keep their place ahead of it, when another
// writer holds the pipe, or when so much waits for the pipe already that the caller's bounds
// should apply. A failed write drops the frame.
bool tryPipe(workers::Children& child, std::string_view head, std::string_view body) {
    if (outboxHoldsFrames(child)) return false;
    const auto r = child.stdinTryWrite(head, body, {}, false, kDirectTailBytes);
    return !r || *r != workers::Children::StdinTry::Busy;
}

} // namespace

void deliver(const ChildPtr& child, const json::object& header, std::string_view payload,
             bool viaOutbox) {
    if (!child || child->stdinIsStalled()) return;
    if (viaOutbox) {
        meshDeliver(child, header, payload);
        return;
    }
    if (runtime::OnIOThread()) {
        if (!outboxHoldsFrames(*child)) {
            auto head = workers::EncodeFrameHead(header, payload.size());
            if (!head || tryPipe(*child, *head, payload)) return;
        }
        meshDeliver(child, header, payload);
        return;
    }
    (void)child->stdinWrite(header, payload);
}

void deliverHolding(const ChildPtr& child, const json::object& header, std::string_view payload) {
    std::vector<workers::HeldWrite>* held = workers::ReaderHeldWrites();
    if (!held) {
        deliver(child, header, payload);
        return;
    }
    if (!child || child->stdinIsStalled()) return;
    auto head = workers::EncodeFrameHead(header, payload.size());
    if (!head || tryPipe(*child, *head, payload)) return;
    head->append(payload);
    held->push_back({child, std::move(*head)});
}

bool deliverPiped(const ChildPtr& child, const json::object& header, std::string_view have,
                  workers::PipedData& rest) {
    if (!child || child->stdinIsStalled() || outboxHoldsFrames(*child)) return false;
    auto head = workers::EncodeFrameHead(header, have.size() + rest.size);
    if (!head) return false;
    const auto r = child->stdinTrySplice(*head, have, rest);
    return !r || *r != workers::Children::StdinTry::Busy;
}

// ---- registries ----

namespace {

void RebuildIPCRegistryImpl() {
    auto listen = std::make_shared<Registry>();
    auto net = std::make_shared<Registry>();
    std::set<std::string> names;
    {
        std::lock_guard reg(workers::registryMutex);
        for (const auto& w : workers::workerRegistry) {
            const auto cfg = w->Settings();
            if (!cfg->Listen.empty()) (*listen)[cfg->Listen].push_back(w);
            if (!cfg->KIVNetwork.empty()) {
                (*net)[cfg->KIVNetwork].push_back(w);
                names.insert(cfg->KIVNetwork);
            }
        }
    }
    State& s = st();
    {
        std::unique_lock lk(s.ipcListenRegistryMu);
        s.ipcListenRegistry = std::move(listen);
    }
    {
        std::unique_lock lk(s.ipcNetRegistryMu);
        s.ipcNetRegistry = std::move(net);
    }
    netAnnounce(std::vector<std::string>(names.begin(), names.end()));
}

// ---- local messages and requests ----

void IPCSendImpl(const ChildPtr& child, const json::object& header) {
    const std::string_view channel = textOf(header, "channel");
    if (channel.empty()) return;
    json::object msg{{"_type", "ipc_message"}, {"channel", channel}};
    copyData(msg, header);
    for (const auto& c : ipcGetRunningChildren(channel, ipcUserOf(child)))
        if (c != child) deliverHolding(c, msg);
    if (netHasRemote(channel)) {
        json::object out{{"_type", "net_send"}, {"channel", channel}, {"from", netDaemonID()}};
        copyData(out, header);
        netSend(out);
    }
}

int64_t workerIPCTimeout(const ChildPtr& child) {
    const WorkerPtr w = child->Worker;
    if (!w) return 500;
    const auto cfg = w->Settings();
    return cfg->IPCTimeout > 0 ? cfg->IPCTimeout : 500;
}

void IPCRequestImpl(const ChildPtr& child, const json::object& header, std::string_view payload) {
    const std::string_view channel = textOf(header, "channel");
    const std::string rid(textOf(header, "_rid"));
    if (channel.empty() || rid.empty()) return;
    const int64_t user = ipcUserOf(child);
    const auto listeners = ipcGetRunningChildren(channel, user);
    const bool remote = netHasRemote(channel);
    if (listeners.empty() && !remote) {
        answerNull(child, rid);
        return;
    }
    const int64_t timeout =
        timeoutOf(header, 0) > 0 ? timeoutOf(header, 0) : workerIPCTimeout(child);
    const std::string key = child->ID + ":" + rid;

    State& s = st();
    auto req = std::make_shared<ipcPendingRequest>();
    req->source = child;
    req->user = user;
    req->childRid = rid;
    req->key = key;
    PendingPtr older;
    {
        std::lock_guard lk(s.ipcPendingMu);
        auto it = s.ipcPending.find(key);
        if (it != s.ipcPending.end()) {
            // A newer request with the same id takes the older one's place: the older one
            // is answered by nobody and its waiter leaves the newer entry alone.
            older = it->second;
            it->second = req;
        } else {
            size_t& n = s.pendingBySource[child.get()];
            if (n >= kMaxPendingPerChild) {
                req.reset();
            } else {
                ++n;
                s.ipcPending.emplace(key, req);
            }
        }
        if (older) claimOnce(older->done);
    }
    if (!req) {
        answerNull(child, rid);
        return;
    }
    // The waiter holds the request weakly: once answered (or superseded, or its requester
    // gone) it has left the table and nothing is left to do.
    waiters().add(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout), req);

    json::object msg{
        {"_type", "ipc_message"}, {"channel", channel}, {"_rid", key}, {"_needReply", true}};
    copyData(msg, header);
    for (const auto& c : listeners)
        if (c != child) deliver(c, msg, payload);
    if (remote) {
        json::object out{
            {"_type", "net_request"}, {"channel", channel}, {"from", netDaemonID()}, {"rid", key}};
        copyData(out, header);
        netSend(out, payload);
    }
}

// `child` is the answering child, none for an answer that came through the relay.
void IPCReplyImpl(const ChildPtr& child, const json::object& header, std::string_view payload) {
    const std::string key(textOf(header, "_rid"));
    if (key.empty()) return;
    if (key.starts_with("net:")) {
        ipcRemoteReply(key, header, payload);
        return;
    }
    const std::optional<int64_t> user =
        child ? std::optional<int64_t>(ipcUserOf(child)) : std::nullopt;
    State& s = st();
    PendingPtr req;
    {
        std::lock_guard lk(s.ipcPendingMu);
        auto it = s.ipcPending.find(key);
        // Another user's answer is dropped as an unknown key is: it neither wins nor tells
        // the requester anything.
        if (it == s.ipcPending.end() || (user && *user != it->second->user) ||
            !claimOnce(it->second->done))
            return;
        req = it->second;
        forgetPendingLocked(s, key, req);
    }
    json::object out = replyHeader(req->childRid);
    copyData(out, header);
    deliver(req->source, out, payload);
}

void IPCCleanupChildImpl(const ChildPtr& child) {
    ipcStreamsCleanupChild(child);
    State& s = st();
    std::lock_guard lk(s.ipcPendingMu);
    for (auto it = s.ipcPending.begin(); it != s.ipcPending.end();) {
        if (it->second->source != child) {
            ++it;
            continue;
        }
        it->second->done.store(1);
        it = s.ipcPending.erase(it);
    }
    s.pendingBySource.erase(child.get());
}

} // namespace

// ---- relayed forms ----

void ipcInjectSend(uint64_t, std::string_view channel, const json::value& data,
                   std::string_view payload) {
    if (channel.empty()) return;
    json::object msg{{"_type", "ipc_message"}, {"channel", channel}};
    if (!data.is_null()) msg["data"] = data;
    for (const auto& c : ipcNetGetRunningChildren(channel))
        if (!c->stdinIsStalled()) meshDeliver(c, msg, payload);
}

void ipcInjectRequest(uint64_t via, std::string_view origin, std::string_view channel,
                      std::string_view rid, const json::value& data, std::string_view payload) {
    if (origin.empty() || channel.empty() || rid.empty()) return;
    const auto refuse = [&] {
        netSend({{"_type", "net_reply"}, {"to", origin}, {"rid", rid}, {"data", nullptr}});
    };
    const auto kids = ipcNetGetRunningChildren(channel);
    if (kids.empty()) {
        refuse();
        return;
    }
    const std::string key = "net:" + std::string(origin) + ":" + std::string(rid);
    auto r = std::make_shared<ipcRemoteReq>();
    r->to = origin;
    r->rid = rid;
    r->via = via;
    State& s = st();
    {
        std::lock_guard lk(s.ipcRemotePendingMu);
        if (s.ipcRemotePending.size() >= kMaxRemotePending && !s.ipcRemotePending.contains(key)) {
            r.reset();
        } else {
            s.ipcRemotePending[key] = r;
        }
    }
    if (!r) {
        refuse();
        return;
    }
    json::object msg{
        {"_type", "ipc_message"}, {"channel", channel}, {"_rid", key}, {"_needReply", true}};
    if (!data.is_null()) msg["data"] = data;
    for (const auto& c : kids)
        if (!c->stdinIsStalled()) meshDeliver(c, msg, payload);
    // The origin's own waiter times out; here the record is only let go.
    runtime::Timer::After(
        std::chrono::seconds(30),
        [key, weak = std::weak_ptr<ipcRemoteReq>(r)] {
            const RemotePtr rec = weak.lock();
            if (!rec) return;
            State& s2 = st();
            std::lock_guard lk(s2.ipcRemotePendingMu);
            auto it = s2.ipcRemotePending.find(key);
            if (it != s2.ipcRemotePending.end() && it->second == rec) s2.ipcRemotePending.erase(it);
        },
        runtime::Lane::IO, "relayed request expiry");
}

void ipcNetCleanupOnDisconnect(uint64_t via) {
    State& s = st();
    {
        std::lock_guard lk(s.ipcRemotePendingMu);
        std::erase_if(s.ipcRemotePending, [via](const auto& kv) { return kv.second->via == via; });
    }
    ipcStreamsCleanupVia(via);
}

void InstallMessaging(workers::FrontHooks& hooks) {
    hooks.RebuildIPCRegistry = RebuildIPCRegistryImpl;
    hooks.IPCSend = IPCSendImpl;
    hooks.IPCRequest = IPCRequestImpl;
    hooks.IPCReply = IPCReplyImpl;
    hooks.IPCStreamOpen = IPCStreamOpen;
    hooks.IPCStreamAccept = IPCStreamAccept;
    hooks.IPCStreamData = IPCStreamData;
    hooks.IPCStreamDataPiped = IPCStreamDataPiped;
    hooks.IPCStreamClose = IPCStreamClose;
    hooks.IPCCleanupChild = IPCCleanupChildImpl;
}

} // namespace kiv::front
