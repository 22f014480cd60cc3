// The dispatcher: one request frame becomes a CLI record whose identity comes from the peer's
// credentials, a non-root caller is checked against the command's level, and the command word
// picks its handler. Also the small commands that live here: banner, version, workercount,
// ephemeral, gui, exit and the signal words.
#include <algorithm>
#include <climits>
#include <iterator>

#include "commands/commands.hpp"
#include "commands/convert.hpp"
#include "control/frames.hpp"
#include "daemon/daemon.hpp"
#include "daemon/seams.hpp"
#include "global/cli.hpp"
#include "global/command_table.hpp"
#include "global/config.hpp"
#include "global/version.hpp"
#include "global/words.hpp"
#include "handlers/handlers.hpp"
#include "handlers/monitor.hpp"
#include "proc/process.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/launch.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

namespace kiv::handlers {

// As authorise reads the levels, 0 is open to everyone, 1 needs ownership of the worker, 2 only
// restricts -user, and 3 needs root. A word outside the table, such as a signal name, gets 1 and
// so goes through the ownership test.
int commandLevel(std::string_view word) {
    const global::CommandInfo* c = global::FindDaemonCommand(word);
    return c ? static_cast<int>(c->level) : 1;
}

// Alphabetical, as hints list them. A literal: the signal table of another module may not be
// built yet while this one is.
const std::vector<std::string> signalNames = {
    "SIGABRT", "SIGALRM", "SIGCONT", "SIGHUP",  "SIGINT",  "SIGKILL", "SIGPIPE",
    "SIGQUIT", "SIGSTOP", "SIGTERM", "SIGTSTP", "SIGUSR1", "SIGUSR2", "SIGWINCH",
};

namespace {

// ---- the worker a command acts on ----

// The word a handler looks its worker up by, and the worker that lookup finds now.
struct Resolution {
    // Kept as the caller typed it, because the refusal repeats it in the suggested sudo command;
    // for signals that includes the "#N".
    std::string word;
    WorkerPtr worker;
};
using Resolver = Resolution (*)(const std::vector<std::string>& params);

// "web#2" names child 2 of web; any other text names a worker and all its children.
struct SignalTarget {
    std::string name;
    int child = 0; // 1-based; 0: every child
};

// Splits at the last '#'. "web#2" gives web and 2, while "web#0" fails the range test and stays a
// whole name with child 0. The upper bound keeps the cast to int from overflowing.
SignalTarget splitSignalTarget(std::string_view target) {
    if (auto h = target.rfind('#'); h != std::string_view::npos) {
        auto n = text::ParseInt(target.substr(h + 1));
        if (n && *n >= 1 && *n <= INT_MAX)
            return {std::string(target.substr(0, h)), static_cast<int>(*n)};
    }
    return {std::string(target), 0};
}

// stop, start, update, remove: the first word, by name and then by ID.
Resolution firstWordNameOrID(const std::vector<std::string>& params) {
    if (params.empty()) return {};
    return {params[0], lookupWorker(params[0])};
}

// rename, copy: the first word, by name only.
Resolution firstWordName(const std::vector<std::string>& params) {
    if (params.empty()) return {};
    return {params[0], workers::FindByName(params[0])};
}

// restart: the first non-empty word that is not a flag, by name only.
Resolution restartName(const std::vector<std::string>& params) {
    for (const auto& p : params)
        if (!p.empty() && p[0] != '-') return {p, workers::FindByName(p)};
    return {};
}

// Signal words: the first word without its "#N", by name and then by ID.
Resolution signalWorker(const std::vector<std::string>& params) {
    if (params.empty()) return {};
    return {params[0], lookupWorker(splitSignalTarget(params[0]).name)};
}

// The lookup of each command whose handler acts on one worker.
Resolver resolverFor(std::string_view word) {
    // Ownership is tested on the worker this lookup finds, so it has to follow the same rule as
    // the handler's own lookup. If the two differ, the handler's result no longer equals the
    // resolved target and authorisedOnly drops it.
    if (const global::CommandInfo* c = global::FindDaemonCommand(word)) {
        switch (c->resolve) {
        case global::Resolve::None:
            return nullptr;
        case global::Resolve::FirstNameOrID:
            return firstWordNameOrID;
        case global::Resolve::FirstName:
            return firstWordName;
        case global::Resolve::RestartName:
            return restartName;
        }
        return nullptr;
    }
    // Reached only by words that are not in the command table, so a command wins over a signal of
    // the same name.
    if (ParseSignalName(word).second) return signalWorker;
    return nullptr;
}

std::string refusalFor(std::string_view word, std::string_view target, std::string_view user,
                       std::string_view owner) {
    std::string head = style::Fail("Worker " + style::Worker(target) + " ");
    // Two wordings, since a worker whose user could not be determined has no name to show; both
    // end in the same sudo hint.
    if (!owner.empty())
        head += "runs as " + style::Value(owner) + ", you are " + style::Value(user) +
                " — managing it needs root\n";
    else
        head += "does not run as you (its user is not known) — managing it needs root\n";
    return head +
           style::Hint("Run it with " +
                       style::Cmd("sudo kiv " + std::string(word) + " " + std::string(target)) +
                       "\n");
}

// ---- replies that live with the dispatcher ----

void writeEphemeral(const CLIPtr& cli) {
    std::string warning = commands::EphemeralWarning();
    // An empty warning means there is nothing to warn about, so the reply states that instead of
    // staying blank.
    if (warning.empty())
        warning = style::Ok("Every registered worker is in the boot config — a daemon restart "
                            "brings them all back\n");
    cli->Write(warning);
}

void writeWorkerCount(const CLIPtr& cli) {
    size_t n;
    {
        // The lock covers just the size; the write to the client happens after it is released.
        std::lock_guard lk(workers::registryMutex);
        n = workers::workerRegistry.size();
    }
    cli->Write(std::to_string(n) + "\n");
}

void writeUnknownWord(const CLIPtr& cli, const std::string& word) {
    std::string out;
    // The spelling decides which list the suggestion comes from: signal-like words are matched
    // against signalNames and get the full list, others are matched against the known commands.
    if (global::LooksLikeSignal(word)) {
        out = style::Fail("Unknown signal " + style::Value(word) + "\n");
        if (auto [m, ok] = global::FuzzyMatch(word, signalNames); ok)
            out += style::Hint("Did you mean " + style::Value(m) + "?\n");
        out += style::Hint("Usage: " + style::Cmd("kiv <SIGNAL> <worker>[#N]") + "\n");
        // The separator goes in front of each name except the first, so the line has no trailing
        // blanks.
        std::string all;
        for (const auto& n : signalNames)
            all += (all.empty() ? "" : "  ") + n;
        out += style::Hint("Available signals: " + style::Dim(all) + "\n");
    } else {
        out = style::Fail("Unknown command " + style::Value(word) + "\n");
        if (auto [m, ok] = global::FuzzyMatch(word, global::KnownCommands); ok)
            out += style::Hint("Did you mean " + style::Value(m) + "?\n");
        out += style::Hint("Run " + style::Cmd("kiv --help") + " to see all commands\n");
    }
    cli->Write(out);
}

// The result is the identity that ownership tests and the -user check compare with. A uid without
// a usable account name becomes, for example, "uid1234". A negative uid skips the lookup, because
// the cast to the unsigned uid_t would turn it into some large, unrelated ID.
std::string userName(int uid) {
    if (uid >= 0)
        if (auto u = workers::lookupUserByUid(static_cast<uid_t>(uid)); u && !u->name.empty())
            return u->name;
    return "uid" + std::to_string(uid);
}

// A running process of a child, or null.
std::shared_ptr<proc::Process> liveProcess(workers::Children& child, int32_t& pid) {
    // The pid and the process are read under one lock so that they belong together. The returned
    // shared pointer keeps the process object alive after the lock is released, even if the child
    // drops it. A reaped process counts as not running, since the system may already have given
    // its pid to another one.
    std::lock_guard lk(child.childrenMutex);
    pid = child.PID;
    if (!child.cmd || !child.cmd->proc || child.cmd->proc->Reaped()) return nullptr;
    return child.cmd->proc;
}

// The worker whose lifecycle the command acts on, for the commands that take their turn on
// it: start, stop, restart, update and exit with a worker name.
WorkerPtr turnWorker(std::string_view word, const std::vector<std::string>& params) {
    const global::CommandInfo* c = global::FindDaemonCommand(word);
    if (!c) return nullptr;
    // Start, stop, update and exit look up by name and then ID, restart by name only and past its
    // flags, just as the resolvers do. For exit, the word "daemon" means the daemon itself and
    // takes no worker's turn. Null tells dispatchWord to run the command at once.
    switch (c->handler) {
    case global::Handler::Start:
    case global::Handler::Stop:
    case global::Handler::Update:
        return firstWordNameOrID(params).worker;
    case global::Handler::Restart:
        return restartName(params).worker;
    case global::Handler::Exit:
        return !params.empty() && params[0] != "daemon" ? firstWordNameOrID(params).worker
                                                        : nullptr;
    default:
        return nullptr;
    }
}

// The command table is asked first, then the signal names, and whatever is left gets the
// unknown-word reply. A table entry without a handler also falls through to the later branches.
void runHandler(const CLIPtr& cli, const std::string& word, const Target& target) {
    if (CommandHandler handler = handlerFor(word))
        handler(cli, target);
    else if (auto [sig, ok] = ParseSignalName(word); ok)
        Cli_Signal(cli, sig, target);
    else
        writeUnknownWord(cli, word);
}

// Authorises the command and runs it, in its worker's turn when it takes one.
void dispatchWord(const CLIPtr& cli, const std::string& word) {
    // Filled by authorise, and only for a caller that is not root, with the worker that passed the
    // ownership test.
    Target target;
    if (!cli->Root) {
        if (auto refusal = authorise(word, *cli, &target); !refusal.empty()) {
            cli->Write(refusal);
            return;
        }
    }
    // This is a second lookup, made after authorisation, so it can find a different worker than
    // the one just checked.
    const WorkerPtr w = turnWorker(word, cli->Params);
    // Without a worker to queue on, or when the name has moved since authorisation, the handler
    // runs at once. It receives the target as it was authorised, so it can notice the mismatch
    // itself.
    if (!w || (target.resolved && target.worker != w)) {
        runHandler(cli, word, target);
        return;
    }
    // The captures are copies because the turn may come after this function has returned; they
    // keep the CLI record, the word and the worker alive until then.
    RunInTurn(w, cli, [cli, word, w] {
        // A worker rebuilt while this waited (a forced restart makes a new one) is not the one
        // the name gives now: the command starts over on that one, authorised again.
        if (turnWorker(word, cli->Params) != w) return dispatchWord(cli, word);
        // Passing w as a resolved target ties the handler to the worker whose turn this is, for
        // root as well, whose own target was not filled above.
        runHandler(cli, word, Target{true, w});
    });
}

} // namespace

// ---- dispatcher and authorisation ----

CommandHandler handlerOf(global::Handler id) {
    using global::Handler;
    // The lambdas adapt functions that take no target to the common handler signature. There is no
    // default case, so a compiler that checks enum switches can point out a new Handler value that
    // lacks one; the return at the end covers values outside the enum.
    switch (id) {
    case Handler::None:
        return nullptr;
    case Handler::Banner:
        return [](const CLIPtr& c, const Target&) {
            c->Write(std::string(style::kKivTag) + "Kivrunner v" + global::Version + "\n");
        };
    case Handler::Version:
        return [](const CLIPtr& c, const Target&) {
            c->Write(std::string("Daemon v") + global::Version + "\n");
        };
    case Handler::List:
        return [](const CLIPtr& c, const Target&) { Cli_List(c); };
    case Handler::Info:
        return Cli_Info;
    case Handler::Log:
        return Cli_Log;
    case Handler::Grep:
        return Cli_Grep;
    case Handler::Env:
        return Cli_Env;
    case Handler::Wait:
        return Cli_Wait;
    case Handler::Run:
        return [](const CLIPtr& c, const Target&) { Cli_Run(c); };
    case Handler::Start:
        return Cli_Start;
    case Handler::Stop:
        return Cli_Stop;
    case Handler::StopAll:
        return [](const CLIPtr& c, const Target&) { Cli_StopAll(c); };
    case Handler::Remove:
        return Cli_Remove;
    case Handler::Update:
        return Cli_Update;
    case Handler::Rename:
        return Cli_Rename;
    case Handler::Copy:
        return Cli_Copy;
    case Handler::Restart:
        // Restart takes the target in two parts, because a null worker alone could mean either
        // "not resolved" or "resolved to nothing".
        return [](const CLIPtr& c, const Target& t) {
            commands::Cli_Restart(c, t.worker, t.resolved);
        };
    case Handler::Reload:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Reload(c); };
    case Handler::Check:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Check(c); };
    case Handler::Load:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Load(c); };
    case Handler::Boot:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Boot(c); };
    case Handler::Unload:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Unload(c); };
    case Handler::SaveConf:
        return [](const CLIPtr& c, const Target&) { commands::Cli_SaveConf(c); };
    case Handler::Ephemeral:
        return [](const CLIPtr& c, const Target&) { writeEphemeral(c); };
    case Handler::WorkerCount:
        return [](const CLIPtr& c, const Target&) { writeWorkerCount(c); };
    case Handler::Gui:
        return [](const CLIPtr& c, const Target&) { Cli_GUI(c); };
    case Handler::Exit:
        return [](const CLIPtr& c, const Target&) { Cli_Exit(c); };
    case Handler::Convert:
        return [](const CLIPtr& c, const Target&) { commands::Cli_Convert(*c); };
    case Handler::Monitor:
        return [](const CLIPtr& c, const Target&) { Cli_Monitor(c); };
    }
    return nullptr;
}

// Null stands both for a word outside the table and for an entry marked None; runHandler then goes
// on to try the word as a signal.
CommandHandler handlerFor(std::string_view word) {
    const global::CommandInfo* c = global::FindDaemonCommand(word);
    return c ? handlerOf(c->handler) : nullptr;
}

// An empty result means allowed, anything else is the refusal to send. The checks run from broad
// to narrow: root, open commands, root-only commands, the -user option, and last the ownership of
// one worker. The target may be null when the caller only wants the verdict.
std::string authorise(std::string_view word, const global::CLI& cli, Target* target) {
    if (cli.Root) return {};
    const int level = commandLevel(word);
    if (level == 0) return {};
    if (level == 3)
        return style::Fail(style::Cmd("kiv " + std::string(word)) + " needs root\n") +
               style::Hint("Run it with " + style::Cmd("sudo kiv " + std::string(word) + " …") +
                           "\n");
    const auto& p = cli.Params;
    // Looks at each adjacent pair of words, so the option is found at any position. For user ann,
    // "-user bob" is refused and "-user ann" passes. The i + 1 bound also keeps an empty list from
    // being read. It comes before the level 2 return, so those commands are held to it too.
    for (size_t i = 0; i + 1 < p.size(); ++i)
        if (p[i] == "-user" && p[i + 1] != cli.User)
            return style::Fail(style::Cmd("-user " + p[i + 1]) +
                               " needs root — your workers run as " + style::Value(cli.User) +
                               "\n");
    if (level == 2) return {};

    if (Resolver resolve = resolverFor(word)) {
        Resolution r = resolve(p);
        // Stored before the ownership test, and also when no worker was found. A worker that takes
        // the name later then differs from the resolved null, and authorisedOnly drops it instead
        // of letting it through unchecked.
        if (target) *target = Target{true, r.worker};
        // Nothing is owned when nothing was found, so the command goes on and its handler gives
        // the not-found reply.
        if (!r.worker) return {};
        auto [allowed, owner] = CallerMayManageWorker(*r.worker, cli.User);
        return allowed ? std::string() : refusalFor(word, r.word, cli.User, owner);
    }
    // A word that names nothing: no worker is acted on, and the reply says so; the ownership
    // test only decides which of the two refusals comes first.
    auto it = std::find_if(p.begin(), p.end(),
                           [](const std::string& s) { return s.empty() || s[0] != '-'; });
    // The search stops at the first word that is empty or not a flag; if there is none, or it is
    // empty, no name is left to test.
    if (it == p.end() || it->empty()) return {};
    auto [allowed, owner] = CallerMayManage(*it, cli.User);
    return allowed ? std::string() : refusalFor(word, *it, cli.User, owner);
}

// Turns one request payload into a CLI record, dispatches it and reports whether the reply keeps
// streaming. A payload that cannot be split is answered with the invalid-parameters text, if there
// is a writer, and counts as finished.
bool ParseCommand(std::string_view payload, global::WriteFn write, sync::EventPtr done, int uid,
                  int, int, bool) {
    auto req = control::SplitRequest(payload);
    if (!req) {
        if (write) write(control::kInvalidParameters, false);
        return false;
    }
    auto cli = std::make_shared<global::CLI>();
    cli->Cols = req->Cols;
    cli->Rows = req->Rows;
    cli->Path = req->Path;
    cli->UID = uid;
    // Root is decided by uid 0 alone and not by the name, so an account that merely resolves to a
    // similar name gains nothing.
    cli->Root = uid == 0;
    // Identity comes from the socket, never from the frame's user field.
    cli->User = userName(uid);
    // The parameters, the writer and the done event are moved into the record; from here on they
    // must be used through cli.
    cli->Params = std::move(req->Params);
    cli->WriteFunc = std::move(write);
    cli->Done = std::move(done);
    dispatchWord(cli, req->Command);
    // Asked only after dispatch, because the handler works on this same record and may have
    // changed its state.
    return cli->Streaming();
}

// ---- signals ----

std::pair<int, bool> ParseSignalName(std::string_view word) {
    // A number is taken as the signal itself: "9" gives 9, while "0" and "-1" are rejected without
    // being tried as names. The upper bound keeps the cast in range.
    if (auto n = text::ParseInt(word)) {
        if (*n > 0 && *n <= INT_MAX) return {static_cast<int>(*n), true};
        return {0, false};
    }
    // Names match in either case and with or without the prefix: "hup" is tried as "HUP" and then
    // as "SIGHUP".
    const std::string up = text::ToUpper(word);
    if (auto it = workers::signalsByName.find(up); it != workers::signalsByName.end())
        return {it->second, true};
    if (auto it = workers::signalsByName.find("SIG" + up); it != workers::signalsByName.end())
        return {it->second, true};
    return {0, false};
}

std::string signalDescription(int signal) {
    // The position is the signal number minus one, in the usual Linux numbering: 9 reads entry 8,
    // "killed", and 15 reads entry 14, "terminated". Inserting or reordering an entry would
    // mislabel those after it.
    static const char* const descriptions[] = {
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    constexpr int count = static_cast<int>(std::size(descriptions));
    // Numbers past the table, such as 34, are shown as "signal 34" rather than read out of bounds.
    if (signal >= 1 && signal <= count) return descriptions[signal - 1];
    return "signal " + std::to_string(signal);
}

// Sends to one child when the target carries "#N", and otherwise to each child that has a running
// process. The worker is looked up without the suffix, which is the same name that signalWorker
// resolved for the ownership test.
void Cli_Signal(const CLIPtr& cli, int signal, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(style::Fail("Worker name is missing\n") +
                   style::Hint("Usage: " + style::Cmd("kiv <SIGNAL> <worker>[#N]") + "\n"));
        return;
    }
    const SignalTarget st = splitSignalTarget(cli->Params[0]);
    WorkerPtr w = findWorker(st.name, *cli, target);
    // findWorker has already written the not-found reply, so nothing more is sent here.
    if (!w) return;
    const std::string desc = signalDescription(signal);

    if (st.child > 0) {
        const std::string shown = st.name + "#" + std::to_string(st.child);
        workers::ChildPtr child;
        {
            // The mutex is held only for the search. The copied pointer keeps the child usable
            // afterwards, so neither the signal nor the write happens under the lock.
            std::lock_guard lk(w->childrensMutex);
            // Index counts from 0 and the typed number from 1, so "web#2" matches the child with
            // Index 1.
            for (const auto& c : w->children)
                if (c->Index + 1 == st.child) {
                    child = c;
                    break;
                }
        }
        if (!child) {
            cli->Write(style::Fail("Child " + style::Worker(shown) + " not found\n"));
            return;
        }
        int32_t pid = 0;
        auto process = liveProcess(*child, pid);
        // Covers a child that has no process yet as well as one whose process has already been
        // reaped.
        if (!process) {
            cli->Write(style::Warn("Child " + style::Worker(shown) + " is not running\n"));
            return;
        }
        if (auto r = process->Signal(signal); !r) {
            cli->Write(style::Fail("Signal failed: " + r.error() + "\n"));
            return;
        }
        cli->Write(style::Ok("Sent " + style::Value(desc) + " to " + style::Worker(shown) +
                             " (pid " + style::Dim(std::to_string(pid)) + ")\n"));
        return;
    }

    const auto list = w->GetChildren();
    if (list.empty()) {
        cli->Write(style::Warn("Worker " + style::Worker(st.name) + " has no running children\n"));
        return;
    }
    int sent = 0;
    for (const auto& c : list) {
        int32_t pid = 0;
        auto process = liveProcess(*c, pid);
        // A child without a running process is passed over silently, since the request was for the
        // whole group and not for this child.
        if (!process) continue;
        const std::string shown = st.name + "#" + std::to_string(c->Index + 1);
        // One failed child does not end the loop; its error is written and the rest still get the
        // signal.
        if (auto r = process->Signal(signal); !r) {
            cli->Write(
                style::Fail("Signal to " + style::Worker(shown) + " failed: " + r.error() + "\n"),
                true);
            continue;
        }
        cli->Write(style::Dim("→") + " Sent " + style::Value(desc) + " to " + style::Worker(shown) +
                       " (pid " + style::Dim(std::to_string(pid)) + ")\n",
                   true);
        ++sent;
    }
    // Counts only successful sends: with three children, one not running and one failing, the
    // summary says 1.
    if (sent > 0)
        cli->Write(style::Ok("Signal " + style::Value(desc) + " sent to ç6-" +
                             std::to_string(sent) + "çR- child(ren) of " + style::Worker(st.name) +
                             "\n"));
}

// ---- gui ----

std::string guiAddr() {
    auto cfg = global::GetDaemonConfig();
    const std::string port = cfg ? cfg->GetString("daemon:gui_port") : std::string();
    if (port.empty() || port == "0") return "127.0.0.1:6789";
    std::string bind = cfg->GetString("daemon:gui_bind");
    if (bind.empty()) bind = "127.0.0.1";
    return bind + ":" + port;
}

GuiDetails& guiDetails() {
    // Built on the first call and returned by reference, so the functions can be replaced later.
    // The defaults make Cli_GUI work before that happens: no addresses are listed and no password
    // is shown.
    static GuiDetails d{
        [] { return std::vector<std::string>{}; },
        [] { return std::string(); },
        [] { return false; },
    };
    return d;
}

void Cli_GUI(const CLIPtr& cli) {
    auto& s = daemon::seams();
    // No word at all is treated like "start".
    const std::string sub = cli->Params.empty() ? std::string() : cli->Params[0];
    if (sub == "stop") {
        if (s.GuiIsRunning()) {
            s.GuiStop();
            cli->Write("GUI stopped\n");
        } else {
            cli->Write("GUI is not running\n");
        }
        return;
    }
    if (!sub.empty() && sub != "start") {
        cli->Write(style::Error("unknown gui subcommand " + style::Value(sub) + "\n"));
        return;
    }
    std::string head = "ç82-GUI is running çR-";
    // A GUI that already runs is not an error: only the headline differs, and the addresses are
    // listed again. The start has to succeed before any of that is written.
    if (!s.GuiIsRunning()) {
        if (auto r = s.GuiStart(guiAddr()); !r) {
            cli->Write(style::Error(r.error() + "\n"));
            return;
        }
        head = "ç82-GUI started çR-";
    }
    cli->Write(head + "— open in browser:\n\n", true);
    const auto& d = guiDetails();
    for (const auto& url : d.URLs())
        cli->Write("    " + style::Path(url) + "\n", true);
    // The password is printed only if it was generated, since its user could not know it
    // otherwise; one that was configured is not repeated here.
    if (d.PasswordGenerated())
        cli->Write(
            "\n    " + style::Dim("Password:") + "  ç6-" + d.Password() + "çR-  " +
                style::Dim("(generated — set gui_password in daemon {} to choose your own)") + "\n",
            true);
    cli->Write("\n  " + style::Dim("Stop with:") + "  " + style::Cmd("kiv gui stop") + "\n", true);
    cli->Write("  " + style::Value("Warning:") + "  " +
               style::Dim("Do not expose directly to the web — use a proxy (nginx, caddy, ...)") +
               "\n");
}

// ---- exit ----

void Cli_Exit(const CLIPtr& cli) {
    const auto& p = cli->Params;
    if (p.empty()) {
        cli->Write(
            style::Error("argument missing: " + style::Value("daemon") + " or worker name\n"));
        return;
    }
    // Any first word other than "daemon" is taken as a worker name and handled as a stop, with the
    // same parameters.
    if (p[0] != "daemon") {
        Cli_Stop(cli);
        return;
    }
    // A second word of "--warned" leaves the warning out. The size is tested first so that p[1] is
    // not read when there is just one word.
    if (!(p.size() > 1 && p[1] == "--warned"))
        if (auto warning = commands::EphemeralWarning(); !warning.empty())
            cli->Write(warning, true);
    // Written before StopAll so that the client sees progress while the workers are being stopped.
    cli->Write("Stopping all workers...\n", true);
    workers::StopAll();
    cli->Write("Daemon exiting\n");
    // Asks the daemon to stop once the reply above has reached the client.
    daemon::ExitAfterReply("cli-exit");
}

} // namespace kiv::handlers
