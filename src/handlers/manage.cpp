// The worker management commands: run, stop, stopall, remove, start, rename and copy. They
// look workers up and change the registry under registryMutex, and leave starting and
// stopping to the worker's own lifecycle, which reports to the CLI record it is given.
#include <set>

#include "global/cli.hpp"
#include "global/ids.hpp"
#include "global/words.hpp"
#include "handlers/handlers.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"
#include "workers/runflags.hpp"
#include "workers/start_worker.hpp"

namespace kiv::handlers {

namespace {

using workers::Worker;

std::string fail(std::string_view text) {
    return std::string(global::kFailMark) + std::string(text);
}

// A copy of `cli` whose every line, final ones included, goes out as a progress line, so
// that several workers' lifecycles can report into one reply that the handler ends.
CLIPtr progressOnly(const CLIPtr& cli) {
    auto copy = std::make_shared<global::CLI>(*cli);
    copy->WriteFunc = [cli](std::string_view text, bool) { cli->Write(text, true); };
    return copy;
}

void setCLI(Worker& w, const CLIPtr& cli) {
    std::lock_guard lk(w.workerMutex);
    w.CLI = cli;
}

// Names of all registered workers, in registry order; the caller holds registryMutex.
std::vector<std::string> registeredNamesLocked() {
    std::vector<std::string> names;
    for (const auto& w : workers::workerRegistry) {
        std::lock_guard lk(w->workerMutex);
        names.push_back(w->Name);
    }
    return names;
}

// The settings of `src` in a new, stopped worker named `name` that belongs to no file. Runtime
// state, the firewall settings and the dashboard layout are not carried over. The caller
// holds src's workerMutex; the copy is not visible to anyone yet.
std::shared_ptr<Worker> copyOf(const Worker& src, const std::string& name) {
    auto w = std::make_shared<Worker>();
    w->Name = name;
    w->ID = global::RandomHash();
    w->Status = std::string(workers::StatusStopped);
    w->Prefix = src.Prefix == src.Name ? name : src.Prefix;
    w->Path = src.Path;
    w->User = src.User;
    w->Args = src.Args;
    w->Env = src.Env;
    w->Instances = src.Instances;
    w->Exec = src.Exec;
    w->LogFile = src.LogFile;
    w->ErrorLogFile = src.ErrorLogFile;
    w->LogTimeFormat = src.LogTimeFormat;
    w->LogMaxSize = src.LogMaxSize;
    w->LogMaxFiles = src.LogMaxFiles;
    w->RestartOnEnd = src.RestartOnEnd;
    w->MaxRestarts = src.MaxRestarts;
    w->DontRestartBefore = src.DontRestartBefore;
    w->RestartDelay = src.RestartDelay;
    w->RestartOnError = src.RestartOnError;
    w->MaxErrorRestarts = src.MaxErrorRestarts;
    w->ErrorRestartDelay = src.ErrorRestartDelay;
    w->ErrorGracePeriod = src.ErrorGracePeriod;
    w->StartupGrace = src.StartupGrace;
    w->AugurFullScan = src.AugurFullScan;
    w->RestartOnExitCodes = src.RestartOnExitCodes;
    w->ForceKillAfter = src.ForceKillAfter;
    w->KillMode = src.KillMode;
    w->DependsOn = src.DependsOn;
    w->DependsTimeout = src.DependsTimeout;
    w->DrainTimeout = src.DrainTimeout;
    w->Rolling = src.Rolling;
    w->RollingDelay = src.RollingDelay;
    w->Watch = src.Watch;
    w->WatchIgnore = src.WatchIgnore;
    w->WatchDelay = src.WatchDelay;
    w->WatchConf = src.WatchConf;
    w->EnvIndex = src.EnvIndex;
    w->EnvFile = src.EnvFile;
    w->StatsInterval = src.StatsInterval;
    w->ServerURLs = src.ServerURLs;
    w->LowercaseHdrs = src.LowercaseHdrs;
    w->TrustProxy = src.TrustProxy;
    w->RealIPHeader = src.RealIPHeader;
    w->TrustedProxies = src.TrustedProxies;
    w->KeepAlive = src.KeepAlive;
    w->DeadTimeout = src.DeadTimeout;
    w->PingInterval = src.PingInterval;
    w->PingTimeout = src.PingTimeout;
    w->PingMiss = src.PingMiss;
    w->MicroDedupe = src.MicroDedupe;
    w->MicroDedupeLog = src.MicroDedupeLog;
    w->MicroDedupeMax = src.MicroDedupeMax;
    w->TLS = src.TLS;
    w->TLSCert = src.TLSCert;
    w->TLSKey = src.TLSKey;
    w->TLSCa = src.TLSCa;
    w->MaxConns = src.MaxConns;
    w->Listen = src.Listen;
    w->IPCTimeout = src.IPCTimeout;
    w->KIVNetwork = src.KIVNetwork;
    w->SessionPersist = src.SessionPersist;
    w->SessionWait = src.SessionWait;
    w->TraceHeader = src.TraceHeader;
    w->MemoryLimit = src.MemoryLimit;
    w->HealthCheck = src.HealthCheck;
    w->HealthCheckInterval = src.HealthCheckInterval;
    w->HealthCheckTimeout = src.HealthCheckTimeout;
    w->HealthCheckThreshold = src.HealthCheckThreshold;
    w->StripAnsi = src.StripAnsi;
    w->SyslogURL = src.SyslogURL;
    w->SyslogTag = src.SyslogTag;
    if (src.StatsdCfg) w->StatsdCfg = std::make_shared<workers::StatsdConfig>(*src.StatsdCfg);
    if (src.CrashHookCfg)
        w->CrashHookCfg = std::make_shared<workers::CrashHookConfig>(*src.CrashHookCfg);
    return w;
}

// The refusal of a name that rename or copy would give a worker, empty for a good name.
std::string badName(std::string_view name) {
    if (auto ok = workers::ValidateWorkerName(name); !ok) return fail(ok.error() + "\n");
    return {};
}

// What rename and copy share: two words, a new name that is good and that nobody holds, and
// the source found by its exact name. `change` runs under registryMutex once all of that
// holds, and returns the success reply.
template <class Change>
void underFreeName(const CLIPtr& cli, const Target& target, std::string_view usage, Change change) {
    const auto& p = cli->Params;
    if (p.size() < 2) {
        cli->Write(fail("Arguments missing\n") +
                   style::Hint("Usage: " + style::Cmd("kiv " + std::string(usage)) + "\n"));
        return;
    }
    const std::string &from = p[0], &to = p[1];
    std::string reply = badName(to);
    if (reply.empty()) {
        std::lock_guard lk(workers::registryMutex);
        WorkerPtr w = authorisedOnly(target, workers::FindByNameLocked(from));
        if (!w)
            reply = fail("Worker " + style::Worker(from) + " not found\n");
        else if (workers::FindByNameLocked(to))
            reply = fail("Worker " + style::Worker(to) + " already exists\n");
        else if (workers::FindByIDLocked(to))
            reply =
                fail(style::Worker(to) + " is the id of another worker — pick a different name\n");
        else
            reply = change(*w, from, to);
    }
    cli->Write(reply);
}

} // namespace

std::string runWorkerName(const std::vector<std::string>& words) {
    return words.empty() ? std::string() : workers::RunWorkerName(words);
}

void Cli_Run(const CLIPtr& cli) {
    const auto& p = cli->Params;
    if (p.empty()) {
        cli->Write(
            fail("Executable is missing\n") +
            style::Hint("Usage: " + style::Cmd("kiv run <exec> [args] [-name <name>] [flags]") +
                        "\n") +
            style::Hint("Run " + style::Cmd("kiv --help --full") + " for all available flags\n"));
        return;
    }
    // The name the worker constructor will register, so that no existing worker (a stopped
    // one included) is ever taken over by `run`.
    const std::string name = runWorkerName(p);
    if (WorkerPtr w = workers::FindByName(name)) {
        const std::string status = w->GetStatus();
        std::string out = fail("Worker " + style::Worker(name) + " already exists (" +
                               statusDisplay(status).colour + status + "çR-)\n");
        if (name == p[0])
            out += style::Hint("Use " + style::Cmd("-name <name>") +
                               " to start with a different name\n");
        out += style::Hint("Use " + style::Cmd("kiv update " + name + " -name <newname>") +
                           " to rename the existing worker\n");
        out += style::Hint("Use " + style::Cmd("kiv list") + " to see all running workers\n");
        cli->Write(out);
        return;
    }
    workers::StartWorker(cli);
}

void Cli_Stop(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("stop"));
        return;
    }
    WorkerPtr w = findWorker(cli->Params[0], *cli, target);
    if (!w) return;
    setCLI(*w, cli);
    w->Stop();
}

void Cli_StopAll(const CLIPtr& cli) {
    const auto list = workers::RegistrySnapshot();
    if (list.empty()) {
        cli->Write(style::Warn("No workers loaded\n"));
        return;
    }
    const CLIPtr relay = progressOnly(cli);
    workers::ForEachParallel(
        list.size(),
        [&](size_t i) {
            setCLI(*list[i], relay);
            list[i]->Stop();
        },
        0, "stopall");
    cli->Write(style::Ok("All workers stopped\n"));
}

void Cli_Remove(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("remove"));
        return;
    }
    const std::string& word = cli->Params[0];
    std::string reply;
    std::vector<std::string> names;
    bool found = false;
    {
        std::lock_guard lk(workers::registryMutex);
        WorkerPtr w = workers::FindByNameLocked(word);
        if (!w) w = workers::FindByIDLocked(word);
        w = authorisedOnly(target, w);
        if (w) {
            found = true;
            std::unique_lock wl(w->workerMutex);
            const bool stopping = w->Stopping;
            const std::string status = w->Status;
            const std::string name = w->Name;
            wl.unlock();
            if (stopping) {
                reply = style::Warn("Worker " + style::Worker(name) +
                                    " is currently stopping — wait and try again\n");
            } else if (status == workers::StatusStopped) {
                workers::UnregisterWorkerLocked(w);
                reply = style::Ok("Worker " + style::Worker(name) + " removed\n");
            } else {
                reply = fail("Worker " + style::Worker(name) + " is " +
                             statusDisplay(status).colour + status + "çR-\n") +
                        "  ç51-→çR- Run ç11-kiv stop " + name + "çR- first\n";
            }
        } else {
            names = registeredNamesLocked();
        }
    }
    if (!found) {
        reply = fail("Worker " + style::Worker(word) + " not found\n");
        if (auto [m, ok] = global::FuzzyMatch(word, names); ok)
            reply += style::Hint("Did you mean " + style::Worker(m) + "?\n");
        reply += style::Hint("Run " + style::Cmd("kiv list") + " to see all workers\n");
    }
    cli->Write(reply);
}

void Cli_Start(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("start"));
        return;
    }
    WorkerPtr w = findWorker(cli->Params[0], *cli, target);
    if (!w) return;
    std::unique_lock wl(w->workerMutex);
    if (w->Status == workers::StatusStopped) {
        w->CLI = cli;
        wl.unlock();
        w->Start();
        return;
    }
    const std::string status = w->Status;
    const std::string name = w->Name;
    wl.unlock();
    cli->Write(style::Warn("Worker " + style::Worker(name) + " is already " +
                           statusDisplay(status).colour + status + "çR-\n") +
               style::Hint("Use " + style::Cmd("kiv restart " + name) + " to restart it\n"));
}

void Cli_Rename(const CLIPtr& cli, const Target& target) {
    underFreeName(cli, target, "rename <old> <new>",
                  [](Worker& w, const std::string& from, const std::string& to) {
                      {
                          std::lock_guard wl(w.workerMutex);
                          if (w.Prefix == w.Name) w.Prefix = to;
                          w.Name = to;
                      }
                      workers::NotifyStateChange(); // a start may wait for this name
                      return style::Ok("Renamed " + style::Worker(from) + " → " +
                                       style::Worker(to) + "\n");
                  });
}

void Cli_Copy(const CLIPtr& cli, const Target& target) {
    underFreeName(cli, target, "copy <name> <newname>",
                  [](Worker& src, const std::string& from, const std::string& to) {
                      std::shared_ptr<Worker> copy;
                      {
                          std::lock_guard wl(src.workerMutex);
                          copy = copyOf(src, to);
                      }
                      // Not visible to anyone yet, so its members are read without its lock.
                      const workers::Holding after{workers::EffectiveUserOf(copy->User, copy->Path),
                                                   copy->Instances};
                      if (auto refusal =
                              workers::UserLimitRefusalLocked(copy.get(), std::nullopt, after);
                          !refusal.empty())
                          return refusal;
                      workers::RegisterWorkerLocked(copy);
                      return style::Ok("Copied " + style::Worker(from) + " → " + style::Worker(to) +
                                       " (stopped)\n") +
                             style::Hint("Run " + style::Cmd("kiv start " + to) + " to start it\n");
                  });
}

} // namespace kiv::handlers
