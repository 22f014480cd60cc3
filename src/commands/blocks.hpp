// A `worker { }` block and the worker it describes: the key vocabulary, the two routes by
// which a block reaches the registry (a new worker through StartWorker, or the light route
// that writes the keys into a registered worker), the records built from the sub-blocks and
// the seams into the traffic front and the dashboard that configuration loading calls.
//
// Both routes read every key through one reading, so a worker made from a block and a worker
// that later gets the unchanged block applied in place end with the same settings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "workers/vanguard_patterns.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// One tile of a custom dashboard.
struct DashModule {
    int64_t ID = 0;
    std::string Type;
    std::string Name;
    std::string Source;
    int64_t X = 0, Y = 0, W = 0, H = 0; // grid cells
    std::string Unit;
    double Min = 0, Max = 0;
    std::string Color;
    std::string BaseColor;
};

// A worker's custom dashboard layout.
struct DashConfig {
    std::string Name;
    int64_t Cols = 0;
    int64_t Rows = 0;
    std::vector<DashModule> Modules; // block order
};

} // namespace kiv::workers

namespace kiv::commands {

using config_parser::Config;

// What a `vanguard { }` block says, before its entries are parsed.
struct VanguardSpec {
    std::vector<std::string> AllowIPs;
    std::vector<std::string> BanIPs;
    std::vector<std::string> BanPaths;
    std::vector<std::string> AllowMethods;
    std::vector<std::string> BanMethods;
    double RateLimit = 0; // requests a second
    double RateBurst = 0;
    int64_t BanTTL = 0;     // milliseconds
    int64_t BanPathTTL = 0; // seconds
    bool BanPathCI = false;
    std::string BanResponse;
    bool LogDisabled = false;
    int64_t LogSummary = 0; // seconds
};

// ---- seams: the traffic front, the dashboard and the configuration-file watchers ----
struct LoadHooks {
    // Builds the firewall settings of a VanguardSpec; null when it sets nothing usable.
    std::function<std::shared_ptr<workers::VanguardConfig>(VanguardSpec)> BuildVanguardConfig;
    // Fingerprint of firewall settings: equal settings, equal text.
    std::function<std::string(const workers::VanguardConfig&)> VanguardSig;
    // Brings the per-file configuration pollers in line with the registry.
    std::function<void()> SyncConfWatchers;
    // Pushes every worker's dashboard layout to the dashboard's clients.
    std::function<void()> BroadcastDashConfigs;
};
// Members left empty keep the built-in behaviour: the firewall builder and fingerprint below,
// no watchers, no broadcast. Safe while other threads call.
void SetLoadHooks(LoadHooks hooks);
// A copy of the hooks in force, for a module that changes one member and stores them back.
LoadHooks GetLoadHooks();

std::shared_ptr<workers::VanguardConfig> BuildVanguardConfig(VanguardSpec settings);
std::string VanguardSig(const workers::VanguardConfig& cfg);
void syncConfWatchers();
void BroadcastDashConfigs();

// The built-in firewall builder (the same conversions as the `run` options) and fingerprint.
std::shared_ptr<workers::VanguardConfig> defaultBuildVanguardConfig(const VanguardSpec& settings);
std::string defaultVanguardSig(const workers::VanguardConfig& cfg);

// ---- the key vocabulary ----
// Generated from the settings table (workers/worker_settings.def).
// Every key a worker block may hold (69 value keys and the sub-blocks vanguard, statsd,
// on_crash and dashboard).
extern const std::span<const std::string_view> workerBlockKeys;
// Key and `run` option, from `name` to `kiv_network`; an option with two dashes is a switch.
extern const std::span<const std::pair<std::string_view, std::string_view>> runFlagTable;
// The switches that also have a "--no_" form.
extern const std::span<const std::string_view> negatableRunFlags;

// ---- readings shared by every user of a block ----
// A non-empty single text; otherwise a list joined with ","; otherwise "".
std::string cfgString(const Config& block, std::string_view key);
// The name a block gives its worker: `name`, else `exec`, else "".
std::string blockName(const Config& block);
// The `path` text with $NAME and ${NAME} replaced from the daemon's environment.
std::string blockPath(const Config& block);
// The `depends_on` names as the worker gets them: every item split at ",", trimmed, empty
// ones dropped.
std::vector<std::string> blockDependsOn(const Config& block);

workers::DashConfig parseDashConfig(const Config& block, std::string_view name);
std::shared_ptr<workers::VanguardConfig> parseVanguardConfig(const Config& block);
VanguardSpec parseVanguardSpec(const Config& block);

// Warning lines for worker blocks whose switch keys hold a value that spells neither true
// nor false: each is read as false. One line per key (its first such block), naming the file
// (the block's `_origin`, else `file`), the line, the key and the value.
std::string switchValueWarnings(std::span<const Config> blocks, const std::string& file);

// ---- the two routes ----
// The light route: the block's keys written into a registered worker under its workerMutex.
// Nothing is started, stopped or rebuilt. More instances than its user's limit allows are
// refused: the count stays, the rest applies, and the refusal is returned ("" otherwise). The
// caller must not hold registryMutex.
std::string applyConfigToWorker(const workers::WorkerPtr& worker, const Config& block);
// The words of the `run` command that make the block's worker (executable first).
std::vector<std::string> blockRunWords(const Config& block);
// The new route: the block becomes a worker through StartWorker. Reports through cli.
void addWorker(const CLIPtr& cli, const Config& block);

// ---- command records ----
// A copy of `cli` whose ConfFile is the block's `_origin` when it has one.
CLIPtr perBlockCLI(const global::CLI& cli, const Config& block);
// A copy of `cli` whose Write passes every text on as a progress line.
CLIPtr progressOnly(const global::CLI& cli);

} // namespace kiv::commands
