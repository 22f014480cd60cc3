// Placeholder until messaging lands: relayed messages go nowhere.
#include "front/mesh.hpp"

namespace kiv::front {

void ipcInjectSend(uint64_t, std::string_view, const boost::json::value&, std::string_view) {}
void ipcInjectRequest(uint64_t, std::string_view, std::string_view, std::string_view,
                      const boost::json::value&, std::string_view) {}
void ipcInjectStreamOpen(uint64_t, std::string_view, std::string_view, std::string_view,
                         const std::optional<boost::json::object>&) {}
void ipcNetStreamAccept(uint64_t, std::string_view, std::string_view, std::string_view,
                        const std::optional<boost::json::object>&) {}
void ipcNetStreamData(uint64_t, std::string_view, std::string_view, std::string_view,
                      const boost::json::value&, std::string_view) {}
void ipcNetStreamClose(uint64_t, std::string_view, std::string_view, std::string_view) {}
void ipcNetCleanupOnDisconnect(uint64_t) {}
void InstallMessaging(workers::FrontHooks&) {}

} // namespace kiv::front
