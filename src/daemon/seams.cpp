/*
 * Supplies the single table of replaceable functions through which the daemon reaches its
 * neighbouring subsystems, together with the defaults it starts with. The table is built on first
 * use and handed out by mutable reference, so an entry replaced there takes effect for every later
 * caller. The default dispatcher answers a few commands itself and, for a root exit, drives
 * StopAll and ExitAfterReply.
 */
#include "daemon/seams.hpp"

#include "control/frames.hpp"
#include "daemon/daemon.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/version.hpp"

namespace kiv::daemon {

namespace {

void logLoader(std::string_view what, const global::CLI& cli) {
    global::Log(std::string("DAEMON ") + std::string(what) + " " +
                (cli.Params.empty() ? std::string() : cli.Params[0]) +
                ": configuration loading is not available in this build");
}

} // namespace

// Returns false on each path, meaning no command streams, and ends each answer with a write whose
// second argument is false, the final reply.
bool DefaultParseCommand(std::string_view payload, global::WriteFn write, sync::EventPtr, int uid,
                         int, int, bool) {
    auto req = control::SplitRequest(payload);
    if (!req) {
        write(control::kInvalidParameters, false);
        return false;
    }
    const std::string& cmd = req->Command;
    if (cmd.empty()) {
        write(std::string(style::kKivTag) + "Kivrunner v" + global::Version + "\n", false);
    } else if (cmd == "version") {
        write(std::string("Daemon v") + global::Version + "\n", false);
    } else if (cmd == "workercount") {
        write("0\n", false);
    } else if (cmd == "exit" && !req->Params.empty() && req->Params[0] == "daemon" && uid == 0) {
        // Marked as not final because another reply follows once the workers have stopped.
        write("Stopping all workers...\n", true);
        if (seams().StopAll) seams().StopAll();
        write("Daemon exiting\n", false);
        // Has to come after the final write above, since ExitAfterReply waits only for replies
        // already queued.
        ExitAfterReply("cli-exit");
    } else {
        write(std::string(global::kFailMark) + "command " + cmd +
                  " is not available in this build\n",
              false);
    }
    return false;
}

// Fills every member, because callers such as ensureGUI invoke theirs without checking, and an
// empty std::function throws when called.
Seams DefaultSeams() {
    Seams s;
    s.ParseCommand = DefaultParseCommand;
    s.Cli_Load = [](global::CLI& cli) { logLoader("load", cli); };
    s.Cli_Reload = [](global::CLI& cli) { logLoader("reload", cli); };
    s.ReloadConfigWorker = [](const std::string&) {};
    s.StopAll = [] {};
    s.RegisteredConfFiles = [] { return std::vector<std::string>{}; };
    s.EmitWorkerLog = [](std::string_view, std::string_view, int, int, std::string_view) {};
    s.PrepareCgroups = [] {};
    s.StartPingLoop = [](sync::EventPtr stop) {
        // Blocks like a real loop until stop fires; a null event returns at once.
        if (stop) stop->Wait();
    };
    s.SendShutdown = [](const std::string&) {};
    s.WorkerLog = [](std::string_view, std::string_view, int, int, std::string_view) {};
    // No dashboard in this build: a start must not report success.
    s.GuiStart = [](const std::string&) -> Result<void> {
        return Fail("the dashboard is not available in this build");
    };
    s.GuiStop = [] {};
    s.GuiIsRunning = [] { return false; };
    s.GuiBindSpec = [] { return std::string(); };
    s.GuiSetPassword = [](const std::string&) {};
    s.EnsureKIVNetwork = [] {};
    s.StopKIVNetwork = [] {};
    s.InstallHooks = [](const DaemonHooks&, const WorkerEventFn&) {};
    return s;
}

// The language makes the first initialisation thread-safe, but later access takes no lock, so
// entries must be replaced before other threads use them.
Seams& seams() {
    static Seams s = DefaultSeams();
    return s;
}

} // namespace kiv::daemon
