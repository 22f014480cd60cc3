// Fills the daemon's seams with the dispatcher, supervision, configuration loading and the
// traffic front, which sit above the daemon in the module order.
#include <algorithm>

#include "augur/augur.hpp"
#include "commands/blocks.hpp"
#include "commands/commands.hpp"
#include "commands/conf_watch.hpp"
#include "commands/reload.hpp"
#include "daemon/seams.hpp"
#include "front/front.hpp"
#include "front/mesh.hpp"
#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "telemetry/telemetry.hpp"
#include "workers/cgroup.hpp"
#include "workers/crash_hook.hpp"
#include "workers/registry.hpp"
#include "workers/worker.hpp"

namespace kiv::handlers {

namespace {

// The distinct non-empty declaring files of the registered workers, in registry order.
std::vector<std::string> registeredConfFiles() {
    std::vector<std::string> files;
    std::lock_guard lk(workers::registryMutex);
    for (const auto& w : workers::workerRegistry) {
        std::string f;
        { f = w->Settings()->ConfFile; }
        if (!f.empty() && std::find(files.begin(), files.end(), f) == files.end())
            files.push_back(std::move(f));
    }
    return files;
}

// The loaders take a shared record; the daemon hands one it owns, so they get a copy that
// writes where the original does.
std::function<void(global::CLI&)> shared(void (*fn)(const commands::CLIPtr&)) {
    return [fn](global::CLI& cli) { fn(std::make_shared<global::CLI>(cli)); };
}

} // namespace

void Install() {
    workers::InstallCrashHooks();
    front::Install();
    augur::CompilePatterns();
    workers::SetDiagnoseHook(augur::Diagnose);
    {
        commands::LoadHooks load = commands::GetLoadHooks();
        load.SyncConfWatchers = commands::reconcileConfWatchers;
        commands::SetLoadHooks(std::move(load));
    }
    SetKIVNetworkStatus([] {
        const auto st = front::KIVNetworkStatus();
        return NetworkStatus{st.enabled, st.connected, st.url, st.channels};
    });
    auto& s = daemon::seams();
    s.EnsureKIVNetwork = front::EnsureKIVNetwork;
    s.StopKIVNetwork = front::StopKIVNetwork;
    s.ParseCommand = ParseCommand;
    s.StopAll = workers::StopAll;
    s.RegisteredConfFiles = registeredConfFiles;
    s.EmitWorkerLog = workers::EmitWorkerLog;
    s.PrepareCgroups = [] { (void)workers::daemonCgroups().ensure(); };
    s.Cli_Load = shared(commands::Cli_Load);
    s.Cli_Reload = shared(commands::Cli_Reload);
    s.ReloadConfigWorker = commands::ReloadConfigWorker;
    s.StartPingLoop = [](sync::EventPtr stop) { telemetry::StartPingLoop(std::move(stop)); };
    s.SendShutdown = telemetry::SendShutdown;
    s.WorkerLog = telemetry::WorkerLog;
    s.InstallHooks = [](const daemon::DaemonHooks& hooks, const daemon::WorkerEventFn& workerLog) {
        commands::SetRootConfigReloadedHook(hooks.rootConfigReloaded);
        workers::SetEventHook(workerLog);
    };
}

} // namespace kiv::handlers
