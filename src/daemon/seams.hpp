// What the daemon calls in subsystems that are built on top of it or beside it: the command
// dispatcher and loaders, supervision, telemetry, the dashboard and the relay client. Each is
// a replaceable function with a harmless default; the modules that provide them fill these in
// before Start runs and leave them alone afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "sync/event.hpp"
#include "text/result.hpp"

namespace kiv::daemon {

// The daemon's own functions that lower subsystems reach through their hooks.
struct DaemonHooks {
    std::function<void()> reloadAll;                      // reloadAllHook
    std::function<void(const std::string&)> reloadWorker; // reloadWorkerHook
    // rootConfigReloadedHook
    std::function<void(const std::string&, const config_parser::Config&)> rootConfigReloaded;
};

using WorkerEventFn = std::function<void(std::string_view event, std::string_view worker, int index,
                                         int pid, std::string_view detail)>;

struct Seams {
    // ---- dispatcher and configuration loading ----
    // Runs one request; returns whether the command streams.
    std::function<bool(std::string_view payload, global::WriteFn write, sync::EventPtr done,
                       int uid, int gid, int pid, bool known)>
        ParseCommand;
    std::function<void(global::CLI&)> Cli_Load;
    std::function<void(global::CLI&)> Cli_Reload;
    std::function<void(const std::string& name)> ReloadConfigWorker;

    // ---- supervision ----
    // Stops every registered worker in parallel; returns when all have stopped.
    std::function<void()> StopAll;
    // The distinct non-empty ConfFile values of the registered workers, in registry order,
    // copied under registryMutex.
    std::function<std::vector<std::string>()> RegisteredConfFiles;
    WorkerEventFn EmitWorkerLog;
    // Prepares the daemon's cgroup for the children's leaves and ends what an earlier run
    // left in its leaves; called once at start, before any worker starts.
    std::function<void()> PrepareCgroups;

    // ---- telemetry ----
    std::function<void(sync::EventPtr stop)> StartPingLoop; // returns once stop fires
    std::function<void(const std::string& reason)> SendShutdown;
    WorkerEventFn WorkerLog;

    // ---- dashboard ----
    std::function<Result<void>(const std::string& bind)> GuiStart;
    std::function<void()> GuiStop;
    std::function<bool()> GuiIsRunning;
    std::function<std::string()> GuiBindSpec;
    std::function<void(const std::string& password)> GuiSetPassword;

    // ---- relay client ----
    std::function<void()> EnsureKIVNetwork;
    std::function<void()> StopKIVNetwork;

    // Installs reloadAllHook, reloadWorkerHook, rootConfigReloadedHook and
    // eventHook = workerLog in the modules that declare them.
    std::function<void(const DaemonHooks& hooks, const WorkerEventFn& workerLog)> InstallHooks;
};

// The seams in use; starts out holding the defaults below.
Seams& seams();
// The defaults: ParseCommand answers "version", "workercount" (0), the empty command (the
// banner) and "exit daemon" for root, and fails anything else; the loaders only log; every
// other seam does nothing.
Seams DefaultSeams();

// The default dispatcher, for tests and for the real one to fall back on.
bool DefaultParseCommand(std::string_view payload, global::WriteFn write, sync::EventPtr done,
                         int uid, int gid, int pid, bool known);

} // namespace kiv::daemon
