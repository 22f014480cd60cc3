#include "front/front.hpp"
#include "front/listener.hpp"

namespace kiv::front {

void Install() {
    workers::FrontHooks h = *workers::GetFrontHooks();
    h.startServersLocked = startServersLocked;
    h.stopServersLocked = stopServersLocked;
    workers::SetFrontHooks(std::move(h));
}

} // namespace kiv::front
