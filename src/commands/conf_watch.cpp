/*
 * Polls configuration files for changes and works out which running workers a restart would lose.
 * reconcileConfWatchers compares the files named by the registry snapshot with the confWatchers
 * map, then starts or stops Pollers to match. A Poller arms a one-shot timer, compares the file's
 * stamp with the last one seen, runs the reload on a difference and arms itself again. Separately,
 * bootWorkerNames parses the root files, ephemeralWorkers subtracts those names from the registry,
 * and EphemeralWarning turns the remainder into text for the user.
 */
#include "commands/conf_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "commands/blocks.hpp"
#include "commands/reload.hpp"
#include "commands/waves.hpp"
#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "safeio/safeio.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

// ---- pollers ----

class Poller;

// Pollers are timers whose bodies may still run while the process ends, so what they touch
// is never destroyed.
std::mutex& confWatchersMu = sync::Immortal<std::mutex>();
// File → its poller; a path is here while its poller runs.
auto& confWatchers = sync::Immortal<std::unordered_map<std::string, std::shared_ptr<Poller>>>();

// Serialises whole reconciliations: two of them interleaving (one collecting before an
// unload, the other after it) could otherwise restart the poller the later one just stopped.
// Taken before registryMutex and before confWatchersMu.
std::mutex& confWatchSyncMu = sync::Immortal<std::mutex>();

// The settings object is replaced as a whole and not edited in place, so a poller that has loaded
// the pointer sees a matching interval and reload for as long as it holds it.
auto& watchSettings = sync::Immortal<std::atomic<std::shared_ptr<const ConfWatchSettings>>>(
    std::make_shared<const ConfWatchSettings>());

using safeio::FileStamp;

// Builds an internal request whose directory and sole parameter come from the changed file, so the
// reload runs the same path as a typed command.
void reloadChangedFile(const std::string& path, const ConfWatchSettings& settings) {
    global::Log("conf watcher: " + path + " changed, reloading");
    auto cli = std::make_shared<global::CLI>(global::InternalCLI(text::Dir(path), {path}));
    cli->ConfFile = path;
    global::Recovered("conf watcher reload of " + path, [&] {
        if (settings.reload)
            settings.reload(cli);
        else
            Cli_Reload(cli);
    });
}

// One file's poller: a timer per look on the blocking lane, where the look and the reload
// run. A file that cannot be read keeps the last stamp, so it is retried silently and
// reloaded once it comes back different.
class Poller : public std::enable_shared_from_this<Poller> {
public:
    // The stamp taken here marks the present contents as already loaded. A file that cannot be
    // read starts from a blank stamp instead, so its first differing readable stamp counts as a
    // change.
    explicit Poller(std::string path)
        : path_(std::move(path)), last_(safeio::StampOf(path_).value_or(FileStamp{})) {}

    // Checking stopped_ and storing timer_ under one lock leaves no gap for Stop: it either finds
    // the timer to cancel, or has set the flag that keeps a new one from starting.
    void Arm() {
        const auto settings = watchSettings.load();
        std::lock_guard lk(mu_);
        if (stopped_) return;
        timer_ = runtime::Timer::After(
            settings->interval,
            [weak = weak_from_this()] {
                // The weak pointer keeps a pending timer from prolonging the poller's life; once
                // the last owner is gone, the callback does nothing.
                if (auto self = weak.lock()) self->look();
            },
            runtime::Lane::Blocking, "conf watcher " + path_);
    }

    void Stop() {
        std::shared_ptr<runtime::Timer> t;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            t = std::exchange(timer_, nullptr);
        }
        // Cancelled after mu_ is released, so the lock is not held during a call into the timer
        // code.
        if (t) t->Cancel();
    }

private:
    bool stopped() {
        std::lock_guard lk(mu_);
        return stopped_;
    }

    void look() {
        if (stopped()) return;
        if (const auto now = safeio::StampOf(path_); now && *now != last_) {
            // Stored before the reload, so a file whose reload fails is not reloaded at every
            // tick, while an edit made during the reload still differs at the next look.
            last_ = *now;
            reloadChangedFile(path_, *watchSettings.load());
        }
        // Arming last means the interval counts from the end of the reload, and a slow reload
        // cannot overlap with this poller's next look. After Stop this call returns without a
        // timer.
        Arm();
    }

    const std::string path_;
    FileStamp last_; // touched by one look at a time: the next timer starts after it
    std::mutex mu_;  // stopped_, timer_
    bool stopped_ = false;
    std::shared_ptr<runtime::Timer> timer_;
};

// ---- boot configuration ----

constexpr std::string_view kDefaultConfDir = "/etc/kiv/kiv.conf.d";

// The directory part of the first include pattern of a root file's text, or "".
std::string includeDirOf(const std::string& rootFile, std::string_view content) {
    for (const auto& raw : text::Split(content, "\n")) {
        std::string_view line = text::TrimSpace(raw);
        if (!line.starts_with("include")) continue;
        std::string_view pattern = text::TrimSpace(line.substr(7));
        if (pattern.ends_with(';')) pattern.remove_suffix(1);
        constexpr std::string_view quotes = "\"'`";
        while (!pattern.empty() && quotes.find(pattern.front()) != std::string_view::npos)
            pattern.remove_prefix(1);
        while (!pattern.empty() && quotes.find(pattern.back()) != std::string_view::npos)
            pattern.remove_suffix(1);
        if (pattern.empty()) continue;
        return text::Dir(pattern.starts_with("/") ? std::string(pattern)
                                                  : text::JoinPath(text::Dir(rootFile), pattern));
    }
    return "";
}

} // namespace

// ---- pollers ----

void SetConfWatchSettings(ConfWatchSettings settings) {
    // A timer that is already armed keeps its old interval; the new one applies from the next Arm.
    watchSettings.store(std::make_shared<const ConfWatchSettings>(std::move(settings)));
}

void startConfWatch(const std::string& path) {
    auto poller = std::make_shared<Poller>(path);
    {
        std::lock_guard lk(confWatchersMu);
        // emplace leaves an existing entry alone, so a duplicate poller is dropped here without
        // having been armed.
        if (!confWatchers.emplace(path, poller).second) return;
    }
    poller->Arm();
}

void reconcileConfWatchers() {
    std::lock_guard sync(confWatchSyncMu);
    std::set<std::string> wanted;
    for (const auto& w : workers::RegistrySnapshot()) {
        const auto cfg = w->Settings();
        // A set, because several workers can come from one file and it needs a single poller.
        if (cfg->WatchConf && !cfg->ConfFile.empty()) wanted.insert(cfg->ConfFile);
    }
    for (const auto& path : wanted)
        startConfWatch(path);
    std::lock_guard lk(confWatchersMu);
    for (auto it = confWatchers.begin(); it != confWatchers.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // Erasing alone would only drop the map's reference; a look in progress holds its own and
        // would arm again without the stop flag.
        it->second->Stop();
        it = confWatchers.erase(it);
    }
}

std::vector<std::string> watchedConfFiles() {
    std::vector<std::string> out;
    {
        std::lock_guard lk(confWatchersMu);
        for (const auto& [path, poller] : confWatchers)
            out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- ephemeral workers ----

std::pair<std::set<std::string>, bool> bootWorkerNames() {
    const auto roots = rootConfFiles();
    if (roots.empty()) return {{}, false};
    std::set<std::string> names;
    for (const auto& file : roots) {
        auto parsed = config_parser::Load(file);
        // One unreadable root file voids the whole answer: with a partial list, the workers it
        // declares would be reported as lost.
        if (!parsed) return {{}, false};
        for (const auto& block : workerBlocks(*parsed))
            if (auto name = blockName(block); !name.empty()) names.insert(std::move(name));
    }
    return {std::move(names), true};
}

std::pair<std::vector<ephemeralWorker>, bool> ephemeralWorkers() {
    auto [names, ok] = bootWorkerNames();
    if (!ok) return {{}, false};
    std::vector<ephemeralWorker> out;
    for (const auto& w : workers::RegistrySnapshot()) {
        const auto cfg = w->Settings();
        // The comparison is by name alone, so a worker loaded from another file counts as declared
        // if a root file has a block of that name.
        if (!names.contains(cfg->Name)) out.push_back({cfg->Name, cfg->ConfFile});
    }
    return {std::move(out), true};
}

std::string confDirHint() {
    // The first root file with a usable include line decides; files that fail to resolve or read
    // are passed over, and the default directory is the last resort.
    for (const auto& file : rootConfFiles()) {
        auto resolved = safeio::ResolveTrusted(file);
        if (!resolved) continue;
        auto content = safeio::ReadNoFollow(*resolved, config_parser::kMaxFileBytes);
        if (!content) continue;
        if (auto dir = includeDirOf(file, *content); !dir.empty()) return dir;
    }
    return std::string(kDefaultConfDir);
}

// Three outcomes: an empty string when nothing would be lost, a list of the affected workers, or,
// when the boot names are unknown, a warning that depends on whether a root file exists at all.
std::string EphemeralWarning() {
    auto [listed, ok] = ephemeralWorkers();
    if (ok && listed.empty()) return "";
    if (ok) {
        std::string out = style::Warn(style::Value(std::to_string(listed.size())) +
                                      " worker(s) exist only in the running daemon and will " +
                                      style::Value("NOT") + " come back:\n");
        std::vector<std::string> files; // distinct, first met first
        for (const auto& w : listed) {
            if (w.confFile.empty()) {
                out += "    " + style::Worker(w.name) + " " +
                       style::Dim("(kiv run — no config file)") + "\n";
                continue;
            }
            out += "    " + style::Worker(w.name) + " " + style::Dim(w.confFile) + "\n";
            // Two workers from one file produce two worker lines but a single re-load hint.
            if (std::find(files.begin(), files.end(), w.confFile) == files.end())
                files.push_back(w.confFile);
        }
        for (const auto& f : files)
            out += style::Hint("Re-load with: " + style::Cmd("kiv load " + f) + "\n");
        if (!files.empty())
            out += style::Hint("To make them survive, include them from " +
                               style::Value(confDirHint()) + "\n");
        return out;
    }
    if (const auto roots = rootConfFiles(); !roots.empty())
        return style::Warn(
                   "The boot config could not be read, so what survives a restart is unknown\n") +
               style::Hint("Check it with: " + style::Cmd("kiv check " + roots.front()) + "\n");
    return style::Warn("No root config found — everything running was loaded ad-hoc and " +
                       style::Value("none") + " of it will come back\n") +
           style::Hint("Run " + style::Cmd("kiv list") + " to see what is running\n");
}

} // namespace kiv::commands
