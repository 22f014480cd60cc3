// reload and restart: re-reading configuration files (or one worker's file) and applying their
// blocks with the fewest restarts, the forced rebuild of one worker, the dashboard's reload of
// one worker, and the root configuration files with the hook that hears of their reload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/authority.hpp"
#include "commands/commands.hpp"
#include "config_parser/config.hpp"
#include "text/result.hpp"
#include "workers/worker.hpp"

namespace kiv::commands {

// Told of every root file that a reload has read again, with its parsed contents. Set once
// by the daemon at start; unset, the call is skipped.
using RootConfigReloadedFn =
    std::function<void(const std::string& path, const config_parser::Config& config)>;
// rootConfigReloadedHook. Null clears it. Safe while reloads run.
void SetRootConfigReloadedHook(RootConfigReloadedFn fn);

// The per-user root file and then the system one, each only when it is named and exists.
std::vector<std::string> rootConfFiles();
// `path` is one of rootConfFiles() (both sides cleaned lexically).
bool isRootConfFile(std::string_view path);

// Re-reads the worker's ConfFile and applies only its block.
void reloadSingleWorker(const CLIPtr& cli, const workers::WorkerPtr& worker, bool force);
// Every root file, else every file that declared a registered worker.
void reloadAll(const CLIPtr& cli, bool force);

// `restart --force`: cli->Params holds the name only. `worker` and `resolved` as for
// Cli_Restart.
void Cli_RestartForce(const CLIPtr& cli, const workers::WorkerPtr& worker = nullptr,
                      bool resolved = false);

// A configuration file read for `cli`: errors that quote a file the caller cannot read are
// withheld from a caller who is not root (the daemon's own runs see everything). Every file
// read is judged into `authorities`, for blockForFile.
Result<config_parser::Config> loadConfFor(const global::CLI& cli, const std::string& path,
                                          FileAuthorities& authorities);

// The first block of the file (includes read) whose name is `name`; nullopt when none is.
Result<std::optional<config_parser::Config>> findWorkerBlock(const global::CLI& cli,
                                                             const std::string& path,
                                                             std::string_view name,
                                                             FileAuthorities& authorities);

} // namespace kiv::commands
