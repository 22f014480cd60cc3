// Streams between children: a mediator opens one on a channel, listeners that accept become
// its peers, and data flows from the mediator to every peer and from each peer to the
// mediator. Members may live on other daemons, reached through the relay.
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "front/ipc.hpp"
#include "front/mesh.hpp"
#include "global/ids.hpp"
#include "runtime/runtime.hpp"
#include "sync/immortal.hpp"

namespace kiv::front {

namespace json = boost::json;
using workers::ChildPtr;

namespace {

// One accepted member of a stream. A local peer has `child` set; a remote one has `remote`,
// `origin` and `via` set instead and is known here just by its id.
struct ipcStreamPeer {
    std::string peerID;
    ChildPtr child; // none for a remote peer
    bool remote = false;
    std::string origin; // the remote peer's daemon
    std::optional<json::object> header;
    uint64_t via = 0; // the relay session a remote peer came through
};

// A stream has one of two shapes, told apart by `remoteMediator`: empty means the mediator is a
// local child, set means the mediator lives on that daemon and `mediator` is null. Apart from
// `peers` and `closed`, the fields are filled before the stream enters the tables and don't change
// afterwards, so they are read without a lock.
struct ipcStream {
    std::string id;
    // The sid the mediator chose itself. Peers and other daemons use `id` instead, so messages to
    // the mediator have to be translated through sidFor.
    std::string mediatorSid;
    std::string channel;
    ChildPtr mediator;          // none for a relayed stream
    int64_t user = -1;          // a local mediator's uid: only its user's children may join
    std::string remoteMediator; // the origin daemon of a relayed stream
    uint64_t via = 0;           // the relay session a relayed stream came through
    std::optional<json::object> header;
    std::unordered_map<std::string, ipcStreamPeer> peers; // under mu
    std::shared_mutex mu;
    std::atomic<int32_t> closed{0}; // whoever sets it carries out the close
};
using StreamPtr = std::shared_ptr<ipcStream>;

// The tables of open streams, guarded together by `ipcStreamsMu`. Where a stream's own `mu` is
// needed as well, it is taken second; code that holds `mu` must not go on to take `ipcStreamsMu`,
// or the clean-ups could deadlock with it.
struct Streams {
    std::shared_mutex ipcStreamsMu;
    std::unordered_map<std::string, StreamPtr> ipcStreams;
    std::unordered_map<std::string, StreamPtr> ipcStreamsByMediator;
    // Open streams per local mediator, compared with kMaxStreamsPerMediator on open. An entry is
    // erased once its count is back at zero.
    std::unordered_map<const workers::Children*, size_t> mediatedBy;
    // How many entries of `ipcStreams` have a remote mediator; it must change together with that
    // table, since kMaxRelayedStreams is checked against it.
    size_t relayed = 0;
};

Streams& ss() {
    static Streams& s = sync::Immortal<Streams>();
    return s;
}

// The child's ID is part of the key because sids are picked by the children: two of them may both
// use "1" without meeting in the table.
std::string mediatorKey(const ChildPtr& child, std::string_view sid) {
    return child->ID + ":" + std::string(sid);
}

std::string sidFor(const ipcStream& s) {
    return s.mediator && !s.mediatorSid.empty() ? s.mediatorSid : s.id;
}

std::optional<json::object> headerOf(const json::object& h) {
    const auto* v = h.if_contains("header");
    if (v && v->is_object()) return v->get_object();
    return std::nullopt;
}

void putHeader(json::object& out, const std::optional<json::object>& header) {
    if (header) out["header"] = *header;
}

// The local peers of a stream, in its order, copied under its read lock; `anyRemote` is set
// when remote peers are there too. Only what a delivery needs is copied: stream data takes
// this for every frame.
std::vector<ChildPtr> localPeersOf(ipcStream& s, bool* anyRemote = nullptr) {
    std::shared_lock lk(s.mu);
    std::vector<ChildPtr> out;
    out.reserve(s.peers.size());
    for (const auto& [id, p] : s.peers) {
        if (!p.remote)
            out.push_back(p.child);
        else if (anyRemote)
            *anyRemote = true;
    }
    return out;
}

bool hasPeers(ipcStream& s) {
    std::shared_lock lk(s.mu);
    return !s.peers.empty();
}

// The bool is true when `child` is the mediator and `sid` is its own sid. That table is searched
// first; otherwise `sid` is taken as a stream id, as peers use it. A null child, passed for
// relayed traffic, skips the first search, and the bool is then false.
std::pair<StreamPtr, bool> ipcLookupStream(const ChildPtr& child, std::string_view sid) {
    Streams& t = ss();
    std::shared_lock lk(t.ipcStreamsMu);
    if (child)
        if (auto it = t.ipcStreamsByMediator.find(mediatorKey(child, sid));
            it != t.ipcStreamsByMediator.end())
            return {it->second, true};
    if (auto it = t.ipcStreams.find(std::string(sid)); it != t.ipcStreams.end())
        return {it->second, false};
    return {nullptr, false};
}

// Takes the stream out of the tables and adjusts the counters. A counter drops only in the branch
// that really erased an entry, and the entry must still be this very stream, so a repeated call
// changes nothing and another stream under the same key is left alone.
void ipcForgetStream(const StreamPtr& s) {
    Streams& t = ss();
    std::unique_lock lk(t.ipcStreamsMu);
    if (auto it = t.ipcStreams.find(s->id); it != t.ipcStreams.end() && it->second == s) {
        t.ipcStreams.erase(it);
        if (!s->remoteMediator.empty()) --t.relayed;
    }
    if (s->mediator && !s->mediatorSid.empty()) {
        auto it = t.ipcStreamsByMediator.find(mediatorKey(s->mediator, s->mediatorSid));
        if (it != t.ipcStreamsByMediator.end() && it->second == s) {
            t.ipcStreamsByMediator.erase(it);
            auto n = t.mediatedBy.find(s->mediator.get());
            if (n != t.mediatedBy.end() && --n->second == 0) t.mediatedBy.erase(n);
        }
    }
}

// Gives the empty string when the child is no peer of the stream, which callers use to drop
// messages from children that never joined. Remote peers have a null `child` and so can't match a
// real one.
std::string ipcStreamFindPeerID(ipcStream& s, const ChildPtr& child) {
    std::shared_lock lk(s.mu);
    for (const auto& [id, p] : s.peers)
        if (p.child == child) return id;
    return {};
}

// As it stands this message ends the whole stream; a caller that means one peer adds "peer" to it.
json::object netClose(const ipcStream& s) {
    return {{"_type", "net_stream_close"}, {"sid", s.id}, {"from", netDaemonID()}};
}

// Ends a stream from this side. The claim comes first so that concurrent closers notify once, and
// the stream leaves the tables before anyone is told, so new lookups miss it. `outbox` is passed
// on to deliver; the timer and relay paths use true, the child commands false.
void ipcStreamCloseAllVia(const StreamPtr& s, bool outbox) {
    if (!claimOnce(s->closed)) return;
    ipcForgetStream(s);
    bool anyRemote = false;
    for (const auto& c : localPeersOf(*s, &anyRemote))
        deliver(c, {{"_type", "stream_close"}, {"_sid", s->id}}, {}, outbox);
    // The mediator of a relayed stream is on another daemon, so the relay message replaces the
    // delivery to a local mediator.
    if (!s->remoteMediator.empty()) {
        netSend(netClose(*s));
        return;
    }
    if (anyRemote) netSend(netClose(*s));
    if (s->mediator)
        deliver(s->mediator, {{"_type", "stream_close"}, {"_sid", sidFor(*s)}}, {}, outbox);
}

void ipcStreamCloseAll(const StreamPtr& s) {
    ipcStreamCloseAllVia(s, false);
}

// Closes a relayed stream without sending anything to the relay: it runs when the other side has
// closed already or when the relay session is gone.
void ipcStreamCloseRemote(const StreamPtr& s) {
    if (!claimOnce(s->closed)) return;
    ipcForgetStream(s);
    for (const auto& c : localPeersOf(*s))
        deliver(c, {{"_type", "stream_close"}, {"_sid", s->id}}, {}, true);
}

// Takes a local child out of a stream and tells the mediator. When the last peer leaves, the
// stream ends too: with two peers the first detach just sends "stream_detach", the second is
// followed by a full close.
void ipcStreamDetachChild(const StreamPtr& s, const ChildPtr& child) {
    if (s->closed.load() != 0) return;
    std::string peerID;
    size_t left = 0;
    {
        std::unique_lock lk(s->mu);
        for (auto it = s->peers.begin(); it != s->peers.end(); ++it)
            if (it->second.child == child) {
                peerID = it->first;
                s->peers.erase(it);
                break;
            }
        left = s->peers.size();
    }
    if (peerID.empty()) return;
    if (!s->remoteMediator.empty()) {
        json::object out = netClose(*s);
        out["peer"] = peerID;
        netSend(out);
        // No message is needed here, since the relay was just told of the last peer and no local
        // peer remains. The claim keeps this from running beside another close.
        if (left == 0 && claimOnce(s->closed)) ipcForgetStream(s);
        return;
    }
    deliver(s->mediator, {{"_type", "stream_detach"}, {"_sid", sidFor(*s)}, {"_peer", peerID}});
    if (left == 0) ipcStreamCloseAll(s);
}

// Removes the remote peers `match` picks and tells the mediator of each; closes the stream
// when that left it without peers.
template <class Match> void dropRemotePeers(const StreamPtr& s, Match match) {
    // Ids are collected under the lock and delivered after it is released, so no delivery runs
    // with `mu` held. The stream must have a local mediator, which both callers check.
    std::vector<std::string> removed;
    size_t left = 0;
    {
        std::unique_lock lk(s->mu);
        for (auto it = s->peers.begin(); it != s->peers.end();) {
            if (it->second.remote && match(it->second)) {
                removed.push_back(it->first);
                it = s->peers.erase(it);
            } else {
                ++it;
            }
        }
        left = s->peers.size();
    }
    for (const auto& id : removed)
        deliver(s->mediator, {{"_type", "stream_detach"}, {"_sid", sidFor(*s)}, {"_peer", id}}, {},
                true);
    // Closing depends on a removal in this call: a stream still waiting for its first peer also
    // has none left, but must stay open until its timer decides.
    if (!removed.empty() && left == 0) ipcStreamCloseAllVia(s, true);
}

json::value dataTypeOf(const json::object& h) {
    const auto* v = h.if_contains("dataType");
    return v ? *v : json::value(nullptr);
}

} // namespace

// ---- child commands ----

void IPCStreamOpen(const ChildPtr& child, const json::object& header) {
    const std::string_view channel = textOf(header, "channel");
    const std::string_view sid = textOf(header, "_sid");
    if (channel.empty() || sid.empty()) return;
    // Rejections use the opener's own sid, since it has not been told of any other.
    const auto reject = [&] { deliver(child, {{"_type", "stream_rejected"}, {"_sid", sid}}); };
    const int64_t user = ipcUserOf(child);
    const auto listeners = ipcGetRunningChildren(channel, user);
    const bool remote = netHasRemote(channel);
    // Rejects at once when no local child and no other daemon listens on the channel; otherwise
    // the opener waits for an accept or for the timer below.
    if (listeners.empty() && !remote) {
        reject();
        return;
    }
    const int64_t timeout = timeoutOf(header, 5000);
    auto s = std::make_shared<ipcStream>();
    s->id = global::RandomHash();
    s->mediatorSid = sid;
    s->channel = channel;
    s->mediator = child;
    s->user = user;
    s->header = headerOf(header);
    {
        Streams& t = ss();
        // The duplicate check, the limit check and the inserts share one exclusive lock, so two
        // opens with the same sid can't both succeed.
        std::unique_lock lk(t.ipcStreamsMu);
        const std::string key = mediatorKey(child, sid);
        size_t& n = t.mediatedBy[child.get()];
        if (t.ipcStreamsByMediator.contains(key) || n >= kMaxStreamsPerMediator) {
            // The lookup above creates a zero entry for an unknown child, so a refusal has to
            // remove it again. `n` dangles after this and must not be used.
            if (n == 0) t.mediatedBy.erase(child.get());
            lk.unlock();
            reject();
            return;
        }
        ++n;
        // The stream is registered before any request goes out; an accept that arrives immediately
        // must be able to find it.
        t.ipcStreams.emplace(s->id, s);
        t.ipcStreamsByMediator.emplace(key, s);
    }
    json::object req{{"_type", "stream_request"}, {"_sid", s->id}, {"channel", channel}};
    putHeader(req, s->header);
    // The opener may listen on the channel itself; it gets no request, and IPCStreamAccept would
    // refuse it anyway.
    for (const auto& c : listeners)
        if (c != child) deliver(c, req);
    if (remote) {
        json::object out{{"_type", "net_stream_open"},
                         {"channel", channel},
                         {"from", netDaemonID()},
                         {"sid", s->id}};
        putHeader(out, s->header);
        netSend(out);
    }
    runtime::Timer::After(
        std::chrono::milliseconds(timeout),
        [weak = std::weak_ptr<ipcStream>(s), remote] {
            const StreamPtr st = weak.lock();
            // The peer check has to come before the claim: claiming first would mark a stream with
            // peers as closed and stop its data.
            if (!st || hasPeers(*st) || !claimOnce(st->closed)) return;
            ipcForgetStream(st);
            if (remote) netSend(netClose(*st));
            deliver(st->mediator, {{"_type", "stream_rejected"}, {"_sid", st->mediatorSid}}, {},
                    true);
        },
        runtime::Lane::IO, "stream no-peer timer");
}

void IPCStreamAccept(const ChildPtr& child, const json::object& header) {
    const std::string_view sid = textOf(header, "_sid");
    if (sid.empty()) return;
    StreamPtr s;
    {
        Streams& t = ss();
        std::shared_lock lk(t.ipcStreamsMu);
        // Searches by stream id alone, because that is the sid the listener received in
        // "stream_request".
        if (auto it = t.ipcStreams.find(std::string(sid)); it != t.ipcStreams.end()) s = it->second;
    }
    // The opener can't join its own stream, and the child must listen on the channel. The user
    // comparison applies to local mediators only, as a relayed stream has no uid to compare with.
    if (!s || s->closed.load() != 0 || s->mediator == child ||
        (s->mediator && ipcUserOf(child) != s->user) || !ipcChildListensOn(child, s->channel))
        return;
    ipcStreamPeer p;
    p.peerID = global::RandomHash();
    p.child = child;
    p.header = headerOf(header);
    bool first = false;
    {
        std::unique_lock lk(s->mu);
        // Checked again under the lock because a close may have started since.
        // ipcStreamCloseAllVia sets `closed` before it copies the peers, so an accept either sees
        // the flag here or has its peer in that copy and gets the "stream_close".
        if (s->closed.load() != 0) return;
        // Read before the insert under the same lock, so of two accepts racing on an empty stream
        // just one sends "stream_opened".
        first = s->peers.empty();
        s->peers.emplace(p.peerID, p);
    }
    // For a relayed stream the accept goes out over the relay; with a local mediator it is told
    // directly, first of the attached peer and then, for the first one, that the stream is open.
    if (!s->remoteMediator.empty()) {
        json::object out{{"_type", "net_stream_accept"},
                         {"sid", s->id},
                         {"peer", p.peerID},
                         {"from", netDaemonID()}};
        putHeader(out, p.header);
        netSend(out);
    } else if (s->mediator) {
        json::object attach{{"_type", "stream_attach"}, {"_sid", sidFor(*s)}, {"_peer", p.peerID}};
        putHeader(attach, p.header);
        deliver(s->mediator, attach);
        if (first) deliver(s->mediator, {{"_type", "stream_opened"}, {"_sid", sidFor(*s)}});
    }
    deliver(child, {{"_type", "stream_attached"}, {"_sid", s->id}, {"_peer", p.peerID}});
}

void IPCStreamData(const ChildPtr& child, const json::object& header, std::string_view payload) {
    const std::string_view sid = textOf(header, "_sid");
    if (sid.empty()) return;
    // The lookup decides the direction: data from the mediator goes to the peers under the stream
    // id, data from a peer goes to the mediator with "_peer" naming the sender.
    const auto [s, byMediator] = ipcLookupStream(child, sid);
    if (!s || s->closed.load() != 0) return;
    const json::value dataType = dataTypeOf(header);
    if (byMediator) {
        json::object out{{"_type", "stream_data"}, {"_sid", s->id}};
        if (header.contains("dataType")) out["dataType"] = dataType;
        bool anyRemote = false;
        for (const auto& c : localPeersOf(*s, &anyRemote))
            deliverHolding(c, out, payload);
        // A single relay message without "peer" serves the remote peers together, however many
        // there are; the payload isn't sent once per peer.
        if (anyRemote)
            netSend({{"_type", "net_stream_data"},
                     {"sid", s->id},
                     {"from", netDaemonID()},
                     {"dataType", dataType}},
                    payload);
        return;
    }
    // A child that knows the stream id but hasn't accepted is no peer, and its data is dropped.
    const std::string peer = ipcStreamFindPeerID(*s, child);
    if (peer.empty()) return;
    if (!s->remoteMediator.empty()) {
        netSend({{"_type", "net_stream_data"},
                 {"sid", s->id},
                 {"from", netDaemonID()},
                 {"peer", peer},
                 {"dataType", dataType}},
                payload);
        return;
    }
    deliverHolding(
        s->mediator,
        {{"_type", "stream_data"}, {"_sid", sidFor(*s)}, {"_peer", peer}, {"dataType", dataType}},
        payload);
}

bool IPCStreamDataPiped(const ChildPtr& child, const json::object& header, std::string_view have,
                        workers::PipedData& rest) {
    // A variant of IPCStreamData for a payload that is partly still in the pipe: `have` is the
    // part already read. It can serve one local receiver only, and the false returns before
    // deliverPiped leave `rest` untouched.
    const std::string_view sid = textOf(header, "_sid");
    if (sid.empty()) return false;
    const auto [s, byMediator] = ipcLookupStream(child, sid);
    if (!s || s->closed.load() != 0) return false;
    if (byMediator) {
        bool anyRemote = false;
        const auto peers = localPeersOf(*s, &anyRemote);
        // One local peer and no remote one can be piped to. Two local peers, or one local and one
        // remote, would need the same bytes twice, so they give false, as does a stream without
        // peers.
        if (peers.size() != 1 || anyRemote) return false;
        json::object out{{"_type", "stream_data"}, {"_sid", s->id}};
        if (header.contains("dataType")) out["dataType"] = dataTypeOf(header);
        return deliverPiped(peers.front(), out, have, rest);
    }
    if (!s->remoteMediator.empty()) return false;
    const std::string peer = ipcStreamFindPeerID(*s, child);
    if (peer.empty()) return false;
    return deliverPiped(s->mediator,
                        {{"_type", "stream_data"},
                         {"_sid", sidFor(*s)},
                         {"_peer", peer},
                         {"dataType", dataTypeOf(header)}},
                        have, rest);
}

void IPCStreamClose(const ChildPtr& child, const json::object& header) {
    const std::string_view sid = textOf(header, "_sid");
    if (sid.empty()) return;
    // The mediator ends the stream for everyone, while a peer just leaves it. No `closed` check is
    // needed, because both helpers handle a stream that is already closed.
    const auto [s, byMediator] = ipcLookupStream(child, sid);
    if (!s) return;
    if (byMediator)
        ipcStreamCloseAll(s);
    else
        ipcStreamDetachChild(s, child);
}

// ---- relayed operations ----

void ipcInjectStreamOpen(uint64_t via, std::string_view origin, std::string_view channel,
                         std::string_view sid, const std::optional<json::object>& header) {
    if (origin.empty() || channel.empty() || sid.empty()) return;
    const auto kids = ipcNetGetRunningChildren(channel);
    // Nothing is sent back when no child listens here; the opening daemon has its own timer for a
    // stream that finds no peer.
    if (kids.empty()) return;
    auto s = std::make_shared<ipcStream>();
    s->id = sid;
    s->channel = channel;
    // Setting this and leaving `mediator` null is what makes the stream a relayed one for the rest
    // of the code.
    s->remoteMediator = origin;
    s->via = via;
    s->header = header;
    {
        Streams& t = ss();
        std::unique_lock lk(t.ipcStreamsMu);
        // The id was chosen by another daemon, so it may already be in the table; the stream that
        // holds it stays and the new request is ignored.
        if (t.ipcStreams.contains(s->id) || t.relayed >= kMaxRelayedStreams) return;
        t.ipcStreams.emplace(s->id, s);
        ++t.relayed;
    }
    json::object req{{"_type", "stream_request"}, {"_sid", s->id}, {"channel", channel}};
    putHeader(req, header);
    for (const auto& c : kids)
        deliver(c, req, {}, true);
    runtime::Timer::After(
        std::chrono::seconds(60),
        [weak = std::weak_ptr<ipcStream>(s)] {
            const StreamPtr st = weak.lock();
            // Only the local record is dropped. No child has joined, so nobody here needs a
            // "stream_close", and the relay isn't told.
            if (st && !hasPeers(*st) && claimOnce(st->closed)) ipcForgetStream(st);
        },
        runtime::Lane::IO, "relayed stream no-peer timer");
}

void ipcNetStreamAccept(uint64_t via, std::string_view sid, std::string_view peer,
                        std::string_view origin, const std::optional<json::object>& header) {
    if (sid.empty() || peer.empty() || origin.empty()) return;
    const auto [s, byMediator] = ipcLookupStream(nullptr, sid);
    // Accepts from other daemons count only where the mediator is a local child; one for a relayed
    // stream is ignored.
    if (!s || s->closed.load() != 0 || !s->mediator) return;
    ipcStreamPeer p;
    p.peerID = peer;
    p.remote = true;
    p.origin = origin;
    p.header = header;
    p.via = via;
    bool first = false;
    {
        std::unique_lock lk(s->mu);
        // A repeated accept with the same peer id is ignored, so the mediator doesn't see a second
        // "stream_attach" for it.
        if (s->closed.load() != 0 || s->peers.contains(p.peerID)) return;
        first = s->peers.empty();
        s->peers.emplace(p.peerID, p);
    }
    json::object attach{{"_type", "stream_attach"}, {"_sid", sidFor(*s)}, {"_peer", peer}};
    putHeader(attach, header);
    deliver(s->mediator, attach, {}, true);
    if (first) deliver(s->mediator, {{"_type", "stream_opened"}, {"_sid", sidFor(*s)}}, {}, true);
}

void ipcNetStreamData(uint64_t, std::string_view sid, std::string_view origin,
                      std::string_view peer, const json::value& dataType,
                      std::string_view payload) {
    if (sid.empty() || origin.empty()) return;
    const auto [s, byMediator] = ipcLookupStream(nullptr, sid);
    if (!s || s->closed.load() != 0) return;
    // On a relayed stream data can only come from the mediator, so it must carry the mediator's
    // daemon as origin. It goes to the local peers and `peer` is not looked at.
    if (!s->remoteMediator.empty()) {
        if (s->remoteMediator != origin) return;
        json::object out{{"_type", "stream_data"}, {"_sid", s->id}};
        // IPCStreamData sends a missing dataType over the relay as null; leaving the null out here
        // gives remote peers the same message that local ones get.
        if (!dataType.is_null()) out["dataType"] = dataType;
        for (const auto& c : localPeersOf(*s))
            deliver(c, out, payload, true);
        return;
    }
    if (peer.empty() || !s->mediator) return;
    {
        // The named peer must be a remote one from the sending daemon, so a daemon can't send
        // under the id of a local peer or of another daemon's. The lock ends with this block,
        // before the delivery.
        std::shared_lock lk(s->mu);
        auto it = s->peers.find(std::string(peer));
        if (it == s->peers.end() || !it->second.remote || it->second.origin != origin) return;
    }
    deliver(
        s->mediator,
        {{"_type", "stream_data"}, {"_sid", sidFor(*s)}, {"_peer", peer}, {"dataType", dataType}},
        payload, true);
}

void ipcNetStreamClose(uint64_t, std::string_view sid, std::string_view origin,
                       std::string_view peer) {
    if (sid.empty() || origin.empty()) return;
    const auto [s, byMediator] = ipcLookupStream(nullptr, sid);
    if (!s) return;
    // For a relayed stream only the mediator's daemon may close it, and `peer` plays no part.
    if (!s->remoteMediator.empty()) {
        if (s->remoteMediator == origin) ipcStreamCloseRemote(s);
        return;
    }
    if (!s->mediator) return;
    // An empty `peer` removes every peer of that daemon. With two peers from one daemon and one
    // from another, such a close from the first leaves one peer and the stream stays open.
    dropRemotePeers(s, [&](const ipcStreamPeer& p) {
        return p.origin == origin && (peer.empty() || p.peerID == peer);
    });
}

// ---- clean-ups ----

void ipcStreamsCleanupChild(const ChildPtr& child) {
    // Streams are collected first and closed after the locks are released: closing takes
    // `ipcStreamsMu` exclusively in ipcForgetStream, which would deadlock under the shared lock
    // held here.
    std::vector<StreamPtr> mediated, joined;
    {
        Streams& t = ss();
        std::shared_lock lk(t.ipcStreamsMu);
        for (const auto& [id, s] : t.ipcStreams) {
            if (s->mediator == child) {
                mediated.push_back(s);
                // A mediator can't be a peer of its own stream, so its peers need no search.
                continue;
            }
            std::shared_lock plk(s->mu);
            for (const auto& [pid, p] : s->peers)
                if (p.child == child) {
                    joined.push_back(s);
                    break;
                }
        }
    }
    for (const auto& s : mediated)
        ipcStreamCloseAll(s);
    for (const auto& s : joined)
        ipcStreamDetachChild(s, child);
}

void ipcStreamsCleanupVia(uint64_t via) {
    std::vector<StreamPtr> relayed, local;
    {
        Streams& t = ss();
        std::shared_lock lk(t.ipcStreamsMu);
        for (const auto& [id, s] : t.ipcStreams) {
            // A lost relay session affects the two kinds differently. A relayed stream loses its
            // mediator and is closed as a whole; a stream with a local mediator loses just the
            // peers that came through that session.
            if (!s->remoteMediator.empty()) {
                if (s->via == via) relayed.push_back(s);
                continue;
            }
            std::shared_lock plk(s->mu);
            for (const auto& [pid, p] : s->peers)
                if (p.remote && p.via == via) {
                    local.push_back(s);
                    break;
                }
        }
    }
    for (const auto& s : relayed)
        ipcStreamCloseRemote(s);
    // Streams that still have local peers, or remote ones from another session, stay open after
    // this; the others are closed by dropRemotePeers.
    for (const auto& s : local)
        dropRemotePeers(s, [via](const ipcStreamPeer& p) { return p.via == via; });
}

} // namespace kiv::front
