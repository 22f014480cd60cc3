// Ending the process: flush what it printed and logged, and remove the daemon's own files.
#pragma once

namespace kiv::global {

// The daemon calls this once it has opened its own control socket: only then may Exit
// remove the pid file and the socket.
void MarkOwnsDaemonFiles();
[[noreturn]] void Exit(int code);

} // namespace kiv::global
