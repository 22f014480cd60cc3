// The daemon side of the client commands: the dispatcher, the authorisation of a caller, the
// worker lookup the handlers share, and the handlers themselves. Every handler reports only
// through its CLI's Write; a text containing the failure mark makes the reply a failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "global/cli.hpp"
#include "workers/worker.hpp"

namespace kiv::handlers {

using CLIPtr = std::shared_ptr<global::CLI>;
using workers::WorkerPtr;

// ---- shared by every handler (common.cpp) ----

// Colour code and label of a worker or instance status ("ç2-", "● running", ...).
struct StatusLook {
    std::string colour;
    std::string label;
};
StatusLook statusDisplay(std::string_view status);

// "ç196-✗çR- Worker name or ID is missing\n  ç51-→çR- Usage: ç11-kiv <command> <name>çR-\n".
std::string errMissingName(std::string_view command);

// The worker named `name`, else the one whose ID is `name`. When there is none it writes the
// final "not found" reply (with a suggestion) and returns null.
WorkerPtr findWorker(std::string_view name, const global::CLI& cli);

// (allowed, owner): whether `user` may manage the worker `target` names (a "#" after the
// first character cuts the name); a name nobody holds is allowed with an empty owner.
std::pair<bool, std::string> CallerMayManage(std::string_view target, std::string_view user);

// How a handler that acts on one worker gets it. For a non-root caller the dispatcher resolves
// the worker with the handler's own lookup rule, checks that the caller may manage it and
// hands it over: `resolved` is set and `worker` is that worker, or null when the lookup found
// none (the handler then only writes its not-found reply). Otherwise the handler looks the
// worker up itself. So the worker acted on is always the one that was authorised.
struct Target {
    bool resolved = false;
    WorkerPtr worker;
};

// The reply of a command whose handler this build does not have.
std::string notAvailable(std::string_view word);

// ---- dispatcher, authorisation, signals, gui, exit (dispatch.cpp) ----
// (declared by the dispatcher code)

// ---- worker management (manage.cpp) ----
// (declared by the management code)

// ---- reports (list.cpp, info.cpp) ----
void Cli_List(const CLIPtr& cli);
void Cli_Info(const CLIPtr& cli, const Target& target = {});

// ---- log, grep, env, wait (logcmds.cpp) ----
void Cli_Log(const CLIPtr& cli, const Target& target = {});
void Cli_Grep(const CLIPtr& cli, const Target& target = {});
void Cli_Env(const CLIPtr& cli, const Target& target = {});
void Cli_Wait(const CLIPtr& cli, const Target& target = {});

// ---- update (update.cpp) ----
void Cli_Update(const CLIPtr& cli, const Target& target = {});

} // namespace kiv::handlers
