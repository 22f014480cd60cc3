/*
 * Keeps one stored configuration per root file, merges them in a fixed order and publishes the
 * result through global::SetDaemonConfig; the dashboard and relay client are then brought in line
 * with it. A load parses the file, merges it and hands the path to the load seam. A reload only
 * hands the path over and leaves merging to rootConfigReloaded. The stored configurations share
 * one mutex, while ConfigPoller keeps its own unlocked state and compares modification time and
 * size to decide what to reload.
 */
#include "daemon/rootconfig.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "daemon/seams.hpp"
#include "global/cli.hpp"
#include "global/config.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "text/text.hpp"

namespace kiv::daemon {

namespace {

std::mutex rootConfigMu;
std::map<std::string, Config> rootConfigs; // under rootConfigMu
// First-seen order, which is also the precedence: a later entry overrides an earlier one.
std::vector<std::string> rootConfigOrder;  // under rootConfigMu

// Two spellings of one file must not count as two root files, or the later spelling would
// win over both.
std::string canonicalPath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    // On an error or an empty result the cleaned spelling still serves as the key.
    if (ec || p.empty()) return text::CleanPath(path);
    return p.string();
}

// Keeps the first occurrence, so order survives: {"a", "", "b", "a"} gives {"a", "b"}.
std::vector<std::string> distinctNonEmpty(std::vector<std::string> in) {
    std::vector<std::string> out;
    for (auto& s : in)
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(std::move(s));
    return out;
}

std::vector<std::string> registeredConfFiles() {
    return seams().RegisteredConfFiles ? distinctNonEmpty(seams().RegisteredConfFiles())
                                       : std::vector<std::string>{};
}

bool statOK(const std::string& path, struct stat* st) {
    return ::stat(path.c_str(), st) == 0;
}

} // namespace

void setMergedKey(Config& target, const std::string& key, const Value& value,
                  const std::string& fullKey, const std::string& path,
                  std::map<std::string, std::string>& setBy) {
    // Must run before the write below, which replaces both the old value and its recorded file. A
    // line is logged only if another file set the key and the value differs: 8080 then 9090 logs,
    // 8080 twice does not.
    auto it = setBy.find(fullKey);
    if (it != setBy.end() && it->second != path) {
        const Value* now = target.Find(key);
        if (!now || !(*now == value))
            global::Log("DAEMON config: " + fullKey + " from " + path +
                        " overrides the value set in " + it->second);
    }
    setBy[fullKey] = path;
    target.Set(key, value);
}

// With A holding daemon { gui_port 8080, gui_bind X } and B, later in order, holding daemon {
// gui_port 9090 }, the result has gui_port 9090 and still gui_bind X. A block nested deeper is
// replaced whole.
Config mergeRootConfigs(const std::vector<std::string>& order,
                        const std::map<std::string, Config>& configs) {
    Config result;
    std::map<std::string, std::string> setBy;
    for (const auto& path : order) {
        auto found = configs.find(path);
        if (found == configs.end()) continue;
        for (const auto& entry : found->second) {
            const std::string& key = entry.key;
            if (key == "worker" || key == config_parser::kOriginKey) continue;
            const Value& value = entry.value;
            std::vector<const Config*> blocks;
            // A single block and a list of blocks are handled alike, merged in sequence; within
            // one file a repeated key takes the last value without a log line.
            if (const Config* b = value.block()) blocks.push_back(b);
            if (const auto* bs = value.blocks())
                for (const auto& b : *bs)
                    blocks.push_back(&b);
            if (value.block() || value.blocks()) {
                Value* existing = result.Find(key);
                if (!existing || !existing->block()) result.Set(key, Value(Config{}));
                // The reference stays valid through the loop, which writes inside target and adds
                // nothing to result.
                Config& target = *result.Find(key)->block();
                for (const Config* b : blocks)
                    for (const auto& inner : *b) {
                        if (inner.key == config_parser::kOriginKey) continue;
                        setMergedKey(target, inner.key, inner.value, key + ":" + inner.key, path,
                                     setBy);
                    }
            } else {
                setMergedKey(result, key, value, key, path, setBy);
            }
        }
    }
    return result;
}

void mergeRootConfig(const std::string& path, const Config& cfg) {
    std::string key = canonicalPath(path);
    // Held until the merge is published, so of two concurrent callers the one with the older merge
    // cannot publish last.
    std::lock_guard lk(rootConfigMu);
    // A file seen before keeps its place: with order A, B, reloading A still leaves B winning.
    if (!rootConfigs.count(key)) rootConfigOrder.push_back(key);
    rootConfigs[key] = cfg;
    global::SetDaemonConfig(mergeRootConfigs(rootConfigOrder, rootConfigs));
}

void resetRootConfigs() {
    std::lock_guard lk(rootConfigMu);
    rootConfigs.clear();
    rootConfigOrder.clear();
    global::SetDaemonConfig(Config{});
}

void ensureGUI() {
    auto cfg = global::GetDaemonConfig();
    if (!cfg) return;
    const Value* port = cfg->Get("daemon:gui_port");
    if (!port || !port->text() || port->text()->empty() || *port->text() == "0") return;
    std::string bind = cfg->GetString("daemon:gui_bind");
    if (bind.empty()) bind = "127.0.0.1";
    std::string addr = bind + ":" + *port->text();
    auto& s = seams();
    if (s.GuiIsRunning()) {
        std::string old = s.GuiBindSpec();
        if (old == addr) {
            s.GuiSetPassword(cfg->GetString("daemon:gui_password"));
            return;
        }
        global::Log("DAEMON GUI bind changed by config reload (" + old + " → " + addr +
                    "), restarting GUI");
        s.GuiStop();
    }
    auto r = s.GuiStart(addr);
    if (!r) global::LogError("GUI: " + r.error());
}

// The merge comes first because ensureGUI reads the published configuration, not cfg.
void rootConfigReloaded(const std::string& path, const Config& cfg) {
    mergeRootConfig(path, cfg);
    ensureGUI();
    seams().EnsureKIVNetwork();
}

void daemonLoad(const std::string& path) {
    struct stat st {};
    if (!statOK(path, &st)) return;
    auto cfg = config_parser::Load(path);
    // When parsing fails, what this file contributed earlier stays in the merge and the steps
    // below still run.
    if (cfg) mergeRootConfig(path, *cfg);
    ensureGUI();
    seams().EnsureKIVNetwork();
    global::CLI cli = global::InternalCLI(text::Dir(path), {path});
    seams().Cli_Load(cli);
}

void daemonReload(const std::string& path) {
    struct stat st {};
    if (!statOK(path, &st)) return;
    global::CLI cli = global::InternalCLI(text::Dir(path), {path});
    seams().Cli_Reload(cli);
}

// The list is taken once, before the first reload, so registrations that change meanwhile do not
// disturb the loop. ConfigFile is the fallback when no worker names a file.
void reloadAllConfigs() {
    auto files = registeredConfFiles();
    for (const auto& f : files)
        daemonReload(f);
    if (files.empty()) daemonReload(global::ConfigFile);
}

void reloadWorker(const std::string& name) {
    seams().ReloadConfigWorker(name);
}

void loadRootConfigs(const std::function<void()>& startPoller) {
    daemonLoad(global::ConfigFile);
    // Loaded second, so on a first load its values win over the per-user file's. auto_reload is
    // read after both, from the merge.
    daemonLoad(std::string(global::SystemConfigFile));
    auto cfg = global::GetDaemonConfig();
    if (cfg && cfg->GetBool("daemon:auto_reload") && startPoller) startPoller();
}

std::vector<std::string> watchedConfigFiles() {
    auto files = registeredConfFiles();
    if (!global::ConfigFile.empty() &&
        std::find(files.begin(), files.end(), global::ConfigFile) == files.end())
        files.push_back(global::ConfigFile);
    return files;
}

namespace {

std::optional<ConfigPoller::fileState> stateOf(const std::string& path) {
    struct stat st {};
    if (!statOK(path, &st)) return std::nullopt;
    // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
    return ConfigPoller::fileState{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                       st.st_mtim.tv_nsec,
                                   static_cast<int64_t>(st.st_size)};
}

} // namespace

// Sets the baseline for Tick. Nothing here locks states_, so the two must not run at the same
// time.
void ConfigPoller::Prime() {
    for (const auto& path : list_())
        if (auto s = stateOf(path)) states_[path] = *s;
}

void ConfigPoller::Tick() {
    for (const auto& path : list_()) {
        auto s = stateOf(path);
        // A file that is briefly gone keeps its remembered state, and is reloaded on return only
        // if its time or size differs.
        if (!s) continue;
        auto it = states_.find(path);
        if (it == states_.end()) {
            // A file first seen here is only recorded; reloading starts with its next change.
            states_[path] = *s;
            continue;
        }
        if (it->second.mtime == s->mtime && it->second.size == s->size) continue;
        // Stored before the reload, so a write during it is noticed on the next poll, and a failed
        // reload is not repeated until the file changes again.
        it->second = *s;
        global::Log("DAEMON auto-reloading config: " + path);
        seams().EmitWorkerLog("watch_reload", "", -1, 0, path);
        reload_(path);
    }
}

} // namespace kiv::daemon
