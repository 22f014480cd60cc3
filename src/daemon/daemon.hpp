// The daemon process.
#pragma once

namespace kiv::daemon {

// Runs the daemon until it is told to stop; returns the exit status.
int Start();

} // namespace kiv::daemon
