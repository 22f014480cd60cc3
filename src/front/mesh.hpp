// Messaging between children and the relay client meet here: the relay client hands inbound
// messages to the messaging side, which sends its relayed forms back through the client.
// `via` names one relay session (a process-wide number, never reused), so that the end of a
// session clears only the relayed requests and streams that came through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "workers/front.hpp"

namespace kiv::front {

// ---- relay client (relay.cpp) ----

// Sends one relay message; dropped silently while no relay session is up.
void kivNetSendFrame(const boost::json::object& header, std::string_view payload);
// Whether another daemon subscribes to `channel`.
bool kivNetHasRemote(std::string_view channel);
// This daemon's relay id, "" without a client.
std::string kivNetDaemonID();
// Announces the local kiv_network channel names (sent only when the sorted list changed).
void kivNetAnnounce(std::vector<std::string> names);
// Starts, keeps, replaces or stops the client from the daemon keys; stops it.
void EnsureKIVNetwork();
void StopKIVNetwork();
// What the reports show of the client; all zero while none runs.
struct RelayStatus {
    bool enabled = false;
    bool connected = false;
    std::string url;
    int64_t channels = 0; // channels the relay reported subscribers for
};
RelayStatus KIVNetworkStatus();

// ---- messaging side, called on the relay client's task (ipc.cpp, streams.cpp) ----

void ipcInjectSend(uint64_t via, std::string_view channel, const boost::json::value& data,
                   std::string_view payload);
void ipcInjectRequest(uint64_t via, std::string_view origin, std::string_view channel,
                      std::string_view rid, const boost::json::value& data,
                      std::string_view payload);
void ipcInjectStreamOpen(uint64_t via, std::string_view origin, std::string_view channel,
                         std::string_view sid, const std::optional<boost::json::object>& header);
void ipcNetStreamAccept(uint64_t via, std::string_view sid, std::string_view peer,
                        std::string_view origin, const std::optional<boost::json::object>& header);
void ipcNetStreamData(uint64_t via, std::string_view sid, std::string_view origin,
                      std::string_view peer, const boost::json::value& dataType,
                      std::string_view payload);
void ipcNetStreamClose(uint64_t via, std::string_view sid, std::string_view origin,
                       std::string_view peer);
// The relay session `via` ended.
void ipcNetCleanupOnDisconnect(uint64_t via);

// Fills the messaging members of the supervision's front hooks.
void InstallMessaging(workers::FrontHooks& hooks);

} // namespace kiv::front
