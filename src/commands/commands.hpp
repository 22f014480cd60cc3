// Configuration loading and the commands built on it (load, boot, check, unload, reload,
// restart, saveconf), the reload actions, the parallel start in dependency waves, the
// configuration-file watchers and the block writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "global/cli.hpp"
#include "workers/worker.hpp"

namespace kiv::commands {

using CLIPtr = std::shared_ptr<global::CLI>;

// The reply of a command this build does not have.
std::string notAvailable(std::string_view word);

// ---- load, boot, check, unload (load.cpp) ----
void Cli_Load(const CLIPtr& cli);
void Cli_Boot(const CLIPtr& cli);
void Cli_Check(const CLIPtr& cli);
void Cli_Unload(const CLIPtr& cli);

// ---- reload and restart (reload.cpp) ----
void Cli_Reload(const CLIPtr& cli);
// `worker`, when set, is the worker the dispatcher resolved and authorised (see
// handlers::Target); null: look it up by name.
void Cli_Restart(const CLIPtr& cli, const workers::WorkerPtr& worker = nullptr,
                 bool resolved = false);
void ReloadConfigWorker(const std::string& name);

// ---- saveconf (saveconf.cpp) ----
void Cli_SaveConf(const CLIPtr& cli);

// ---- configuration-file watchers and ephemeral workers (conf_watch.cpp) ----
// Empty when every registered worker is in the boot configuration.
std::string EphemeralWarning();

} // namespace kiv::commands
