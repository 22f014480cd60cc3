// The daemon process: start-up, the control socket, loading of the root configuration
// files, automatic reload and shutdown.
#pragma once

#include <string>

namespace kiv::daemon {

// Runs the daemon until it is told to stop; returns the exit status.
int Start();

// Ends the daemon after a command's final reply, which the command has written: returns at
// once, and the daemon then waits (bounded) until queued replies have reached their
// clients, sends the bounded shutdown report with `reason`, stops in order and exits with
// status 0. Outside a running daemon it is Exit(0).
void ExitAfterReply(const std::string& reason);

} // namespace kiv::daemon
