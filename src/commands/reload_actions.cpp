#include "commands/reload_actions.hpp"

#include <mutex>

#include "commands/load_internal.hpp"
#include "commands/sig_text.hpp"
#include "global/global.hpp"
#include "workers/front.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

using workers::Worker;

std::unordered_map<std::string, ReloadAction> buildActionTable() {
    const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
        {"restart",
         {"exec", "params", "path", "user", "env", "env_index", "env_file", "memory_limit",
          "lowercase_hdrs", "trust_proxy", "real_ip_header", "trusted_proxies", "keep_alive",
          "max_conns", "trace_header", "listen", "session_persist", "health_check"}},
        {"noop",
         {"restart",
          "restart_delay",
          "max_restarts",
          "restart_err",
          "err_delay",
          "max_err_restarts",
          "err_grace",
          "startup_grace",
          "augur_full_scan",
          "restart_on_exit_codes",
          "depends_on",
          "depends_timeout",
          "drain_timeout",
          "kill_timeout",
          "kill_mode",
          "rolling",
          "rolling_delay",
          "stats_interval",
          "watch_conf",
          "log_max_size",
          "log_max_files",
          "ipc_timeout",
          "session_wait",
          "dead_timeout",
          "ping_interval",
          "ping_timeout",
          "ping_miss",
          "micro_dedupe",
          "micro_dedupe_log",
          "micro_dedupe_max",
          "health_check_interval",
          "health_check_timeout",
          "health_check_threshold",
          "on_crash",
          "dashboard"}},
        {"scale", {"instances"}},
        {"loggers",
         {"log", "err_log", "prefix", "log_time_format", "strip_ansi", "syslog", "syslog_tag"}},
        {"watcher", {"watch", "watch_ignore", "watch_delay"}},
        {"servers", {"server", "tls", "tls_cert", "tls_key", "tls_ca"}},
        {"kivnet", {"kiv_network"}},
        {"statsd", {"statsd"}},
        {"vanguard", {"vanguard"}},
    };
    std::unordered_map<std::string, ReloadAction> m;
    for (const auto& [action, keys] : groups)
        for (auto k : keys)
            m.emplace(std::string(k), std::string(action));
    return m;
}

bool isLive(std::string_view st) {
    return st == workers::StatusRunning || st == workers::StatusRestarting;
}

} // namespace

const std::unordered_map<std::string, ReloadAction> reloadActionByKey = buildActionTable();

const std::vector<ReloadAction> allReloadActions = {"scale",   "loggers", "statsd", "vanguard",
                                                    "servers", "watcher", "kivnet", "restart"};

std::string actionSig(Worker& w, std::string_view action) {
    using namespace sig;
    std::lock_guard lk(w.workerMutex);
    if (action == "scale") return num(int64_t{w.Instances});
    if (action == "loggers")
        return join({str(w.LogFile), str(w.ErrorLogFile), str(w.LogTimeFormat), str(w.Prefix),
                     flag(w.StripAnsi), str(w.SyslogURL), str(w.SyslogTag)});
    if (action == "statsd") {
        if (!w.StatsdCfg) return "";
        const auto& s = *w.StatsdCfg;
        return join({str(s.Host), str(s.Prefix), num(int64_t{s.Interval})});
    }
    if (action == "vanguard") return w.VanguardCfg ? VanguardSig(*w.VanguardCfg) : "";
    if (action == "servers")
        return join({list(w.ServerURLs), flag(w.TLS), str(w.TLSCert), str(w.TLSKey), str(w.TLSCa)});
    if (action == "watcher")
        return join({str(w.Watch), str(w.WatchIgnore), num(int64_t{w.WatchDelay})});
    if (action == "kivnet") return str(w.KIVNetwork);
    if (action == "restart")
        return join({str(w.Exec), list(w.Args), str(w.Path), str(w.User), list(w.Env),
                     str(w.EnvIndex), str(w.EnvFile), flag(w.LowercaseHdrs),
                     num(int64_t{w.KeepAlive}), flag(w.TrustProxy), num(w.MaxConns),
                     str(w.TraceHeader), flag(w.SessionPersist), num(w.MemoryLimit),
                     str(w.HealthCheck), str(w.Listen)});
    return "";
}

SignatureSet snapActionSigs(Worker& w) {
    SignatureSet s;
    for (const auto& a : allReloadActions)
        s[a] = actionSig(w, a);
    return s;
}

ChangedSet diffActions(const SignatureSet& before, const SignatureSet& after) {
    ChangedSet changed;
    for (const auto& [action, text] : after) {
        auto it = before.find(action);
        if (it == before.end() || it->second != text) changed.insert(action);
    }
    for (const auto& [action, text] : before)
        if (!after.contains(action)) changed.insert(action);
    return changed;
}

std::string actionList(const ChangedSet& changed) {
    std::string out;
    for (const auto& a : allReloadActions)
        if (changed.contains(a)) out += (out.empty() ? "" : ", ") + a;
    return out;
}

std::vector<std::string> unknownConfigKeys(const Config& block) {
    std::vector<std::string> out;
    for (const auto& e : block)
        if (e.key != config_parser::kOriginKey && e.key != "name" &&
            !reloadActionByKey.contains(e.key))
            out.push_back(e.key);
    return out;
}

void runReloadActions(const global::CLI& cli, const workers::WorkerPtr& worker,
                      const ChangedSet& changed, std::string_view nameView) {
    if (changed.empty()) return;
    const std::string name(nameView);
    auto line = [&](std::string_view what) {
        cli.Write("ç244-↺çR- " + std::string(what) + " ç6-" + name + "çR-\n", true);
    };
    if (changed.contains("restart")) {
        // A fresh start builds everything else from the stored settings.
        worker->Reload(true);
        return;
    }
    const bool live = isLive(worker->GetStatus());
    if (changed.contains("scale")) {
        int32_t n = 0;
        {
            std::lock_guard lk(worker->workerMutex);
            n = worker->Instances;
        }
        if (live) {
            cli.Write("ç244-↺çR- Scaling instances to ç11-" + std::to_string(n) + "çR- for ç6-" +
                          name + "çR-\n",
                      true);
            worker->ScaleInstances(n);
        } else {
            worker->SyncInstances();
        }
    }
    // Rebuilt only while children run; a later start builds them from the stored settings.
    const struct {
        std::string_view action;
        void (Worker::*rebuild)();
        std::string_view done;
    } rebuilds[] = {
        {"loggers", &Worker::RebuildLoggers, "Loggers rebuilt for"},
        {"statsd", &Worker::RebuildStatsd, "StatsD sender rebuilt for"},
        {"vanguard", &Worker::RebuildVanguard, "Vanguard rules rebuilt for"},
        {"servers", &Worker::RebindServers, "Server listeners rebound for"},
    };
    for (const auto& r : rebuilds)
        if (live && changed.contains(std::string(r.action))) {
            ((*worker).*r.rebuild)();
            line(r.done);
        }
    if (changed.contains("watcher")) worker->ReopenWatcher();
    if (changed.contains("kivnet")) workers::RebuildIPCRegistry();
}

void reloadWorker(const CLIPtr& cli, const Config& block, bool force) {
    const std::string name = blockName(block);
    if (!detail::validBlockName(*cli, name)) return;
    auto held = detail::lockWorkerName(name);

    auto w = workers::FindByName(name);
    if (!w) {
        detail::addWorkerChecked(cli, block, name);
        return;
    }
    if (detail::refuseForeignWorker(*cli, *w, name)) return;

    if (force) {
        cli->Write("ç244-↺çR- Force-reloading ç6-" + name + "çR- (purge + recreate)\n", true);
        {
            std::lock_guard lk(w->workerMutex);
            w->CLI = cli;
        }
        w->Stop();
        {
            std::lock_guard lk(workers::registryMutex);
            workers::UnregisterWorkerLocked(w); // removes nothing when it is gone already
        }
        detail::addWorkerChecked(cli, block, name);
        return;
    }

    if (auto unknown = unknownConfigKeys(block); !unknown.empty()) {
        std::string keys;
        for (const auto& k : unknown)
            keys += (keys.empty() ? "" : ", ") + k;
        cli->Write(std::string(global::kWarnMark) + "Unknown key(s) in ç6-" + name +
                       "çR-: " + keys + " ç244-(no reload action mapped)çR-\n",
                   true);
    }
    auto own = std::make_shared<global::CLI>(*cli);
    if (auto p = blockPath(block); !p.empty()) own->Path = p;
    {
        std::lock_guard lk(w->workerMutex);
        w->CLI = own;
        w->OwnerUID = cli->UID;
        w->ConfFile = cli->ConfFile;
    }
    const auto before = snapActionSigs(*w);
    if (auto refusal = applyConfigToWorker(w, block); !refusal.empty()) cli->Write(refusal, true);
    w->SyncInstances();
    runReloadActions(*cli, w, diffActions(before, snapActionSigs(*w)), name);
}

} // namespace kiv::commands
