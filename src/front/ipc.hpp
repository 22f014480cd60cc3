// Messaging between children inside the front: the channel lookups, the delivery of one frame
// to a child (directly or through its mesh outbox) and the relay senders, shared by the
// request/message code and the streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "workers/worker.hpp"

namespace kiv::workers {

// One message waiting in a child's mesh outbox.
struct MeshFrame {
    boost::json::object header;
    std::string data;
    bool writing = false; // taken by the writer: it leaves the queue once written
};

} // namespace kiv::workers

namespace kiv::front {

// The outbox bounds: frames and payload bytes per child.
inline constexpr size_t kMeshOutboxFrames = 256;
inline constexpr int64_t kMeshOutboxBytes = int64_t{64} << 20;
// Bytes a delivery made on the I/O lane may leave waiting for a child's pipe before later
// deliveries go through the outbox and its bounds.
inline constexpr size_t kDirectTailBytes = size_t{1} << 20;
// Pending requests a child may hold, relayed requests waiting for an answer, streams one
// child may mediate and relayed streams at once.
inline constexpr size_t kMaxPendingPerChild = 4096;
inline constexpr size_t kMaxRemotePending = 4096;
inline constexpr size_t kMaxStreamsPerMediator = 1024;
inline constexpr size_t kMaxRelayedStreams = 1024;

// The relay senders as messaging calls them. Tests stand in for the relay client here; the
// members left empty are the client's own.
struct MeshNet {
    std::function<void(const boost::json::object& header, std::string_view payload)> send;
    std::function<bool(std::string_view channel)> hasRemote;
    std::function<std::string()> daemonID;
    std::function<void(std::vector<std::string> names)> announce;
};
void SetMeshNet(MeshNet net);

void netSend(const boost::json::object& header, std::string_view payload = {});
bool netHasRemote(std::string_view channel);
std::string netDaemonID();

// The uid a child's run was started as (-1 before its first run). A child's messages,
// requests, answers and streams reach only children of the same uid, root's included; what
// comes through the relay is the daemon owner's and reaches every subscriber.
int64_t ipcUserOf(const workers::ChildPtr& child);

// Running children with a stdin pipe of the channel, in registry order: in the listen registry
// those that run as `user`, in the network registry all.
std::vector<workers::ChildPtr> ipcGetRunningChildren(std::string_view channel, int64_t user);
std::vector<workers::ChildPtr> ipcNetGetRunningChildren(std::string_view channel);
bool ipcChildListensOn(const workers::ChildPtr& child, std::string_view channel);
// Milliseconds: below 1 gives 500, above 3600000 gives 3600000, else the integer part.
int64_t clampIPCTimeout(double ms);

// Queues one frame for the child; full: the oldest frames give way.
void meshDeliver(const workers::ChildPtr& child, boost::json::object header,
                 std::string_view payload = {});
// One frame to a child: dropped at once when its stdin is stalled; through the outbox when
// asked or when the caller is the I/O lane (which never waits on a child), else written now.
void deliver(const workers::ChildPtr& child, const boost::json::object& header,
             std::string_view payload = {}, bool viaOutbox = false);

// One channel message or stream data frame to a child, dropped at once when its stdin is
// stalled. Carried out by its sender's stdout reader on the I/O lane, what the pipe cannot take
// without waiting becomes a held write of that reader (workers::HeldWrite); elsewhere as
// `deliver`.
void deliverHolding(const workers::ChildPtr& child, const boost::json::object& header,
                    std::string_view payload = {});
// The same frame, its data partly in `have` and partly in its sender's pipe, for a receiver
// that can take it now: false (nothing taken) when the receiver is stalled, has frames
// waiting ahead of it or its pipe is busy, for the ordinary delivery to decide.
bool deliverPiped(const workers::ChildPtr& child, const boost::json::object& header,
                  std::string_view have, workers::PipedData& rest);

// Changes a once-only flag from 0 to 1; true for the one caller that did.
inline bool claimOnce(std::atomic<int32_t>& flag) {
    int32_t expected = 0;
    return flag.compare_exchange_strong(expected, 1);
}

// Text of a header field, "" when absent or not text.
std::string_view textOf(const boost::json::object& h, std::string_view key);
// The `timeout` field when it is a number above 0, clamped; else `fallback`.
int64_t timeoutOf(const boost::json::object& h, int64_t fallback);

// The stream commands of a child (streams.cpp).
void IPCStreamOpen(const workers::ChildPtr& child, const boost::json::object& header);
void IPCStreamAccept(const workers::ChildPtr& child, const boost::json::object& header);
void IPCStreamData(const workers::ChildPtr& child, const boost::json::object& header,
                   std::string_view payload);
// IPCStreamData for one local receiver, the data's end still in the sender's pipe; false
// with nothing taken in every other case.
bool IPCStreamDataPiped(const workers::ChildPtr& child, const boost::json::object& header,
                        std::string_view have, workers::PipedData& rest);
void IPCStreamClose(const workers::ChildPtr& child, const boost::json::object& header);

// The stream steps of the clean-ups (streams.cpp).
void ipcStreamsCleanupChild(const workers::ChildPtr& child);
void ipcStreamsCleanupVia(uint64_t via);

} // namespace kiv::front
