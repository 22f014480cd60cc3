// The control socket: opening it, identifying and counting peers, and serving connections:
// request frames in, reply frames out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "control/frames.hpp"
#include "global/cli.hpp"
#include "safeio/fd.hpp"
#include "sync/event.hpp"
#include "text/result.hpp"

namespace kiv::daemon {

// Open control connections allowed per non-root uid; uid 0 has no limit.
inline constexpr int kMaxPeerConnections = 32;
// Time allowed for the test connection to an existing socket file.
inline constexpr std::chrono::milliseconds kStaleProbeTimeout{300};
// The legacy socket's abstract name: a zero byte, then "kiv".
inline constexpr std::string_view kLegacySocketName{"\0kiv", 4};

// The id of the group "kiv", or -1 when there is none.
int kivGroupID();

// Creates `dir` (mode 0750) when missing and checks that it is a directory owned by this
// process's uid; a root daemon gives it the group `gid` (when >= 0).
Result<void> ensureSocketDir(const std::string& dir, int gid);

// Opens a listening unix socket at `path` inside `dir`. A root daemon gives the file the
// group `gid` and mode 0660 (0600 without the group); any other daemon keeps its own group
// and uses 0600. A socket file that answers within kStaleProbeTimeout makes it fail and is
// left alone; one that does not is removed first. `onListening` runs right after the socket
// listens, before its file is secured.
Result<Fd> listenControlSocketAt(const std::string& dir, const std::string& path, int gid,
                                 const std::function<void()>& onListening = {});
// The primary control socket at SocketPath; marks the daemon as owner of its files once the
// socket listens.
Result<Fd> listenControlSocket();
// The legacy socket with the abstract name "@kiv".
Result<Fd> listenLegacySocket();

struct PeerCreds {
    int uid = 0;
    int gid = 0;
    int pid = 0;
    bool known = false;
    bool ok = false;
};
// SO_PEERCRED of a unix stream connection; ok false (and zeros) for anything else.
PeerCreds peerCredentials(int fd);
bool legacyPeerAllowed(const global::Peer& peer);

// Counts of open control connections per non-root uid.
class PeerSlots {
public:
    explicit PeerSlots(int limit = kMaxPeerConnections) : limit_(limit) {}
    bool acquirePeerSlot(int uid);
    void releasePeerSlot(int uid);
    int Count(int uid) const;
    // A refusal of `uid` at `now`: how many refusals the log line should report (this one
    // and those held back since the last line), or 0 when a line was written for this uid
    // less than a second ago, so a client churning connections cannot flood the log.
    int RefusalToLog(int uid, std::chrono::steady_clock::time_point now);

private:
    int limit_;
    mutable std::mutex peerSlotsMu; // a leaf lock
    std::unordered_map<int, int> peerSlots;
    struct Refusals {
        std::chrono::steady_clock::time_point logged{};
        int held = 0;
    };
    std::unordered_map<int, Refusals> refusals;
};

using ParseFn = std::function<bool(std::string_view payload, global::WriteFn write,
                                   sync::EventPtr done, int uid, int gid, int pid, bool known)>;

struct ServerOptions {
    std::chrono::milliseconds firstFrameTimeout = control::kFirstFrameTimeout;
    std::chrono::milliseconds closePause{20};
    // A client that accepts no reply byte for this long is dropped.
    std::chrono::milliseconds writeStall{30000};
    // A client that lets this many reply bytes pile up is dropped.
    size_t maxQueuedReply = 64 * 1024 * 1024;
    std::function<PeerCreds(int fd)> credentials = peerCredentials;
    ParseFn parse; // empty: seams().ParseCommand
};

// Accept loops and connections are coroutines on the I/O lane (reading frames, writing
// replies); each request's handler runs on the blocking lane, never on an I/O thread.
class ControlServer {
public:
    explicit ControlServer(ServerOptions opts = {});
    // Stops the server (see Stop) if that has not been done.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Starts acceptLoop on a listening unix socket.
    void Serve(Fd listener, bool legacy);
    // Waits until every connection has handed its queued replies to the kernel (or has been
    // dropped), at most `limit`.
    void FlushAll(std::chrono::milliseconds limit);
    // Closes the listeners: connections already open go on.
    void StopAccepting();
    // Closes the listeners, ends every connection as if its client had gone, and waits (at
    // most `grace`) until their tasks have ended. True when all have.
    bool Stop(std::chrono::milliseconds grace);
    PeerSlots& Slots();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kiv::daemon
