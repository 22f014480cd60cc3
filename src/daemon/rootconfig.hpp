// The merged root configuration (DaemonConfig) and what follows from it: the dashboard, the
// relay client, the loads and reloads of configuration files, and the automatic reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "config_parser/config.hpp"

namespace kiv::daemon {

using config_parser::Config;
using config_parser::Value;

// The merge itself: later paths in `order` win, one level deep; "worker" and "_origin" are
// left out. Logs a line for each cross-file override.
Config mergeRootConfigs(const std::vector<std::string>& order,
                        const std::map<std::string, Config>& configs);
void setMergedKey(Config& target, const std::string& key, const Value& value,
                  const std::string& fullKey, const std::string& path,
                  std::map<std::string, std::string>& setBy);

// Stores one root file's configuration, keyed by the file's canonical path, and replaces
// DaemonConfig with the new merge.
void mergeRootConfig(const std::string& path, const Config& cfg);
// Forgets every stored root configuration (tests).
void resetRootConfigs();

// Starts, moves or re-passwords the dashboard to match DaemonConfig.
void ensureGUI();
// rootConfigReloadedHook: merge, then bring the dashboard and relay client in line.
void rootConfigReloaded(const std::string& path, const Config& cfg);

void daemonLoad(const std::string& path);
void daemonReload(const std::string& path);
void reloadAllConfigs();
void reloadWorker(const std::string& name);
// The loader task's body: per-user root file, system root file, then maybe the poller.
// `startPoller` runs the poller when "daemon:auto_reload" is "true".
void loadRootConfigs(const std::function<void()>& startPoller);

// The files the automatic reload watches: the declaring files of registered workers, then
// ConfigFile when not already listed.
std::vector<std::string> watchedConfigFiles();

// What the automatic reload remembers of the watched files.
class ConfigPoller {
public:
    struct fileState {
        int64_t mtime = 0; // nanoseconds
        int64_t size = 0;
    };
    using ListFn = std::function<std::vector<std::string>()>;
    using ReloadFn = std::function<void(const std::string& path)>;

    ConfigPoller(ListFn list, ReloadFn reload)
        : list_(std::move(list)), reload_(std::move(reload)) {}
    // Records the current state of every listed file.
    void Prime();
    // One poll: changed files are recorded, logged, announced and reloaded.
    void Tick();

private:
    ListFn list_;
    ReloadFn reload_;
    std::unordered_map<std::string, fileState> states_;
};

inline constexpr std::chrono::seconds kAutoReloadInterval{3};

} // namespace kiv::daemon
