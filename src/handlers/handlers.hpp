// The daemon side of the client commands: the dispatcher, the authorisation of a caller, the
// worker lookup the handlers share, and the handlers themselves. Every handler reports only
// through its CLI's Write; a text containing the failure mark makes the reply a failure.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/cli.hpp"
#include "global/command_table.hpp"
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

// How a handler that acts on one worker gets it. For a non-root caller the dispatcher resolves
// the worker with the handler's own lookup rule, checks that the caller may manage it and
// hands it over: `resolved` is set and `worker` is that worker, or null when the lookup found
// none (the handler then only writes its not-found reply). Otherwise the handler looks the
// worker up itself. So the worker acted on is always the one that was authorised.
struct Target {
    bool resolved = false;
    WorkerPtr worker;
};

// The worker named `name`, else the one whose ID is `name`, without any reply.
WorkerPtr lookupWorker(std::string_view name);
// The final "not found" reply of findWorker, with a suggestion among the registered names.
void writeWorkerNotFound(std::string_view name, const global::CLI& cli);
// lookupWorker; when `target` is resolved, the worker found must be the authorised one. When
// there is none it writes the final "not found" reply (with a suggestion) and returns null.
WorkerPtr findWorker(std::string_view name, const global::CLI& cli, const Target& target = {});
// `found` when the dispatcher resolved nothing or resolved this very worker, else null: what
// a handler that does its own lookup may act on.
WorkerPtr authorisedOnly(const Target& target, WorkerPtr found);

// (allowed, owner): whether `user` may manage the worker `target` names (a "#" after the
// first character cuts the name); a name nobody holds is allowed with an empty owner.
std::pair<bool, std::string> CallerMayManage(std::string_view target, std::string_view user);
// The same test against a worker already found: allowed exactly when its user is known and
// is `user`.
std::pair<bool, std::string> CallerMayManageWorker(workers::Worker& worker, std::string_view user);

// The reply of a command whose handler this build does not have.
std::string notAvailable(std::string_view word);

// ---- one command at a time per worker (turn.cpp) ----

// Runs `body` once the commands before it on `w` have ended: here and now when none runs.
// Otherwise it says in one progress line that it waits, leaves the reply streaming and
// returns; `body` then runs on the blocking lane when its turn comes (not at all when the
// client has gone by then), and the reply is ended after it.
void RunInTurn(const WorkerPtr& w, const CLIPtr& cli, const std::function<void()>& body);

// ---- dispatcher, authorisation, signals, gui, exit (dispatch.cpp) ----

// Who may run a command word: 0 anyone, 1 the worker's owner (or root), 2 anyone but "-user"
// may name only the caller, 3 root only. Every word the daemon runs with its level, in the
// command table's order.
struct WordLevel {
    std::string_view word;
    int level = 1;
};
inline constexpr auto commandLevels = [] {
    std::array<WordLevel, global::DaemonWordCount()> out{};
    size_t i = 0;
    for (const auto& c : global::commandTable) {
        if (c.handler == global::Handler::None) continue;
        global::ForEachWord(c, [&](std::string_view w) {
            out[i++] = {w, static_cast<int>(c.level)};
        });
    }
    return out;
}();
// The level of `word`; 1 for a word not in the table (signal words, words naming nothing).
int commandLevel(std::string_view word);

// The daemon handler of a command entry, and of a command word; null for a command the daemon
// does not run.
using CommandHandler = void (*)(const CLIPtr& cli, const Target& target);
CommandHandler handlerOf(global::Handler id);
CommandHandler handlerFor(std::string_view word);

// Runs one request frame's text for the peer `uid`: builds the CLI record, authorises a
// non-root caller and calls the handler. Returns whether the command streams.
bool ParseCommand(std::string_view payload, global::WriteFn write, sync::EventPtr done, int uid,
                  int gid, int pid, bool known);

// The refusal of `word` for the caller of `cli` (empty when it may run; always empty for
// root). For a command whose handler acts on one worker, the worker is found with that
// handler's own lookup, the caller is checked against it, and `target` (when given) receives
// it, so the handler acts on exactly the worker that was checked.
std::string authorise(std::string_view word, const global::CLI& cli, Target* target = nullptr);

// (signal number, ok): a decimal number above 0, or a name with or without "SIG", any case.
std::pair<int, bool> ParseSignalName(std::string_view word);
// The signal names in alphabetical order (for hints).
extern const std::vector<std::string> signalNames;
// "terminated", "killed", ...; "signal N" for a number without a description.
std::string signalDescription(int signal);

// `kiv <SIGNAL> <worker>[#N]`: the signal to one child or to every running child.
void Cli_Signal(const CLIPtr& cli, int signal, const Target& target = {});

// The dashboard's listen address: "daemon:gui_bind" (default 127.0.0.1) and
// "daemon:gui_port"; "127.0.0.1:6789" while no port is set.
std::string guiAddr();
// What the gui reply shows of a running dashboard. The dashboard fills these in when it is
// built in; until then there are no addresses and no generated password.
struct GuiDetails {
    std::function<std::vector<std::string>()> URLs;
    std::function<std::string()> Password;
    std::function<bool()> PasswordGenerated;
};
GuiDetails& guiDetails();
void Cli_GUI(const CLIPtr& cli);
// `exit daemon [--warned]` stops every worker and ends the daemon once the final reply has
// reached the client; `exit <worker>` is `stop`.
void Cli_Exit(const CLIPtr& cli);

// ---- worker management (manage.cpp) ----

// The name `run` gives its worker: the executable word, or the value of the last "-name"
// option, trimmed, read the way the worker constructor reads the words.
std::string runWorkerName(const std::vector<std::string>& words);

void Cli_Run(const CLIPtr& cli);
void Cli_Stop(const CLIPtr& cli, const Target& target = {});
void Cli_StopAll(const CLIPtr& cli);
void Cli_Remove(const CLIPtr& cli, const Target& target = {});
void Cli_Start(const CLIPtr& cli, const Target& target = {});
void Cli_Rename(const CLIPtr& cli, const Target& target = {});
void Cli_Copy(const CLIPtr& cli, const Target& target = {});

// ---- wiring (install.cpp) ----

// Points the daemon's seams at the dispatcher, supervision and configuration loading. Called
// once, before the daemon starts.
void Install();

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
