#include "daemon/daemon.hpp"

#include <iostream>

#include "global/global.hpp"

namespace kiv::daemon {

int Start() {
    global::Log("DAEMON Starting...");
    std::cout << "kiv daemon: the control socket is not available in this build yet" << std::endl;
    return 1;
}

} // namespace kiv::daemon
