// Placeholder until the relay client lands: no client ever runs.
#include "front/mesh.hpp"

namespace kiv::front {

void kivNetSendFrame(const boost::json::object&, std::string_view) {}
bool kivNetHasRemote(std::string_view) { return false; }
std::string kivNetDaemonID() { return {}; }
void kivNetAnnounce(std::vector<std::string>) {}
void EnsureKIVNetwork() {}
void StopKIVNetwork() {}
RelayStatus KIVNetworkStatus() { return {}; }

} // namespace kiv::front
