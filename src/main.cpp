// One executable, two roles: the daemon when started as one, the client otherwise.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "collector/collector.hpp"
#include "daemon/daemon.hpp"
#include "global/exit.hpp"
#include "global/paths.hpp"
#include "gui/gui.hpp"
#include "handlers/handlers.hpp"
#include "telemetry/telemetry.hpp"

int main(int argc, char** argv) {
    // A client that went away must not kill the process that writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    kiv::global::StartUp(argc, argv);
    int code;
    if (kiv::global::DaemonMode) {
        // The blocking lane's threads come and go; with an allocator arena each, memory freed
        // by a finished load stays resident in arenas nobody uses again. As many arenas as the
        // I/O lane may have threads keeps its allocations apart without that growth.
        ::mallopt(M_ARENA_MAX, 4);
        // Daemon state only: a client starts no collector and reads no installation id.
        kiv::telemetry::Init();
        kiv::collector::StartDefaultCollector();
        kiv::handlers::Install();
        kiv::gui::Install(); // after the handlers: it wraps their InstallHooks
        code = kiv::daemon::Start();
    } else {
        std::vector<std::string> args(argv + 1, argv + argc);
        code = kiv::cli::Start(args);
    }
    kiv::global::Exit(code);
}
