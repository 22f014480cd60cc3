/*
 * Connects the front's functions to the workers' hooks and sets the HTTP admit function.
 */
#include "front/front.hpp"
#include "front/http_forward.hpp"
#include "front/listener.hpp"
#include "front/mesh.hpp"
#include "front/vanguard.hpp"

namespace kiv::front {

// Edits a copy of the current hooks, so entries not replaced here keep their values when it is set
// back.
void Install() {
    workers::FrontHooks h = *workers::GetFrontHooks();
    h.startServersLocked = startServersLocked;
    h.stopServersLocked = stopServersLocked;
    InstallVanguard(h);
    InstallMessaging(h);
    workers::SetFrontHooks(std::move(h));
    SetHTTPAdmit(admitHTTP);
}

} // namespace kiv::front
