// Configuration-file watchers (one poller per file that declared a registered worker with
// `watch_conf` on) and the workers a daemon restart would lose because the boot
// configuration does not declare them.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"

namespace kiv::commands {

// ---- configuration-file watchers ----
// Starts the poller of one file unless it already has one.
void startConfWatch(const std::string& path);
// Starts the missing pollers and stops the unneeded ones. This is what the SyncConfWatchers
// member of LoadHooks is meant to run: the daemon installs it at start.
void reconcileConfWatchers();
// The files that have a poller, sorted.
std::vector<std::string> watchedConfFiles();

// What a poller does: the time between two looks at the file and the reload it runs on a
// change (Cli_Reload). Tests shorten the one and replace the other; an empty reload keeps
// Cli_Reload. Pollers read the setting at every tick.
struct ConfWatchSettings {
    std::chrono::milliseconds interval{3000};
    std::function<void(const CLIPtr&)> reload;
};
void SetConfWatchSettings(ConfWatchSettings settings);

// ---- ephemeral workers ----
struct ephemeralWorker {
    std::string name;
    std::string confFile; // empty for a worker made by `run`
};

// The worker names the root files (with their includes) declare; false when there is no root
// file or one of them does not parse.
std::pair<std::set<std::string>, bool> bootWorkerNames();
// Registered workers, in registry order, that the root files do not declare; false as above.
std::pair<std::vector<ephemeralWorker>, bool> ephemeralWorkers();
// The directory from which the root configuration includes files.
std::string confDirHint();

} // namespace kiv::commands
