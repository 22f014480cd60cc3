#include "front/front.hpp"
#include "front/listener.hpp"
#include "front/vanguard.hpp"

namespace kiv::front {

void Install() {
    workers::FrontHooks h = *workers::GetFrontHooks();
    h.startServersLocked = startServersLocked;
    h.stopServersLocked = stopServersLocked;
    InstallVanguard(h);
    workers::SetFrontHooks(std::move(h));
}

} // namespace kiv::front
