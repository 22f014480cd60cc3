// reload and restart, the forced rebuild of one worker and the dashboard's reload of one
// worker. Blocks are applied through the per-block step and the waves; this file only picks
// the files and blocks, and words the replies.
#include "commands/reload.hpp"
#include "sync/immortal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "commands/reload_actions.hpp"
#include "commands/waves.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "global/recover.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

using global::kFailMark;
using global::kHintMark;
using global::kWarnMark;
using workers::WorkerPtr;

// Kept as an atomic shared pointer so that a reload on one thread can read the hook while another
// thread swaps it. A null pointer means that no hook is set.
std::atomic<std::shared_ptr<const RootConfigReloadedFn>>& rootConfigReloadedHook =
    sync::Immortal<std::atomic<std::shared_ptr<const RootConfigReloadedFn>>>();

// The loaded pointer is a counted reference, so a hook replaced during the call stays alive until
// the call returns. Both callers run this before they apply the file's blocks, so the hook hears
// of the new contents first. Paths that are not root files are dropped silently.
void notifyRootReloaded(const std::string& path, const Config& config) {
    if (!isRootConfFile(path)) return;
    auto hook = rootConfigReloadedHook.load();
    if (hook && *hook) (*hook)(path, config);
}

// Follows symbolic links and accepts a directory as well. A failing stat counts as absent whatever
// the cause, for example a parent directory that may not be searched.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Each part ends with its own newline, and an empty hint leaves out the whole hint line, so
// callers can append further lines directly.
std::string fail(std::string_view head, std::string_view hint = {}) {
    std::string out = std::string(kFailMark) + std::string(head) + "\n";
    if (!hint.empty()) out += std::string(kHintMark) + std::string(hint) + "\n";
    return out;
}

std::string notFound(std::string_view name) {
    return fail("Worker " + style::Worker(name) + " not found");
}

// Both strings are copied out of one settings snapshot, so they belong to the same version of the
// worker even when another thread changes its settings in between.
struct Origin {
    std::string name;
    std::string confFile;
};
Origin originOf(workers::Worker& w) {
    const auto cfg = w.Settings();
    return {cfg->Name, cfg->ConfFile};
}

// With duplicate names the earliest block wins. The result is a copy and does not depend on `file`
// staying alive.
std::optional<Config> firstBlockNamed(const Config& file, std::string_view name) {
    for (const auto& block : workerBlocks(file))
        if (blockName(block) == name) return block;
    return std::nullopt;
}

void broadcastLater() {
    global::Go("dashboard broadcast", [] { BroadcastDashConfigs(); });
}

// Runs after the blocks are applied, because applying them can change which file a worker is
// recorded under. The restart routes use only the broadcast half.
void finishApply() {
    syncConfWatchers();
    broadcastLater();
}

// Empty when nothing can run side by side: 5 blocks with a limit of 1 give no line, and so does 1
// block with a limit of 4, while 5 blocks with a limit of 2 do announce themselves.
std::string applyingLine(size_t count, int64_t limit) {
    if (count <= 1 || limit == 1) return "";
    return style::Dim("▸") + " Applying " + style::Value(std::to_string(count)) +
           " worker blocks in parallel" + concurrencyNote(limit, count) + "\n";
}

// Applies the blocks of one parsed file. `authorities` must come from the same load as `file`,
// since blockForFile judges each block by it. The callers print their closing lines and look for
// removed workers right after this returns, so they count on the blocks being finished by then.
void applyBlocks(const CLIPtr& record, const Config& file, const FileAuthorities& authorities,
                 bool force) {
    const auto blocks = workerBlocks(file);
    if (auto warnings = switchValueWarnings(blocks, record->ConfFile); !warnings.empty())
        record->Write(warnings, true);
    const int64_t limit = startConcurrency(&file);
    if (auto line = applyingLine(blocks.size(), limit); !line.empty()) record->Write(line, true);
    // The lambda borrows `authorities` and `force` by reference, so it must not outlive this call.
    // A block that blockForFile turns down is skipped alone; the others still reach reloadWorker.
    runWorkerBlocks(record, blocks, limit, [&](const CLIPtr& rec, const Config& block) {
        if (auto allowed = blockForFile(*rec, block, authorities))
            reloadWorker(rec, *allowed, force);
    });
}

// Measured on the steady clock, so a change of the system time during a reload cannot distort the
// result.
std::string sinceText(std::chrono::steady_clock::time_point t0) {
    return shortDuration(std::chrono::steady_clock::now() - t0);
}

// A record that belongs to no client: it reports through `write` on behalf of the file.
CLIPtr fileRecord(const std::string& confFile, global::WriteFn write) {
    // Path becomes the file's own directory, so for `/srv/app/kiv.conf` it is `/srv/app`.
    // Cli_RestartForce later reads it as the directory to assume for a block that has no `path`.
    auto c = std::make_shared<global::CLI>();
    c->Path = text::Dir(confFile);
    c->ConfFile = confFile;
    c->WriteFunc = std::move(write);
    return c;
}

// A caller who is not root may not hand a worker to another user by editing its block: the
// rule that `-user` follows at the dispatcher, applied to the user the block would run the
// worker as (its `user`, else the owner of its directory, which `path` may move; without
// `path` the directory is `pathIfUnset`). An empty answer lets the restart go on.
std::string userChangeRefusal(const global::CLI& cli, const Config& block,
                              const std::string& pathIfUnset, const std::string& name,
                              const std::string& confFile) {
    // Root may move a worker to any user, so nothing is looked up for it.
    if (cli.Root) return "";
    const std::string dir = blockPath(block);
    const std::string user =
        workers::EffectiveUserOf(block.GetString("user"), dir.empty() ? pathIfUnset : dir);
    // Example: the caller is `web` and the block has no `user`, but its `path` points to a
    // directory owned by `db`. The effective user is then `db`, which differs from `web`, and the
    // restart is refused. An effective user that cannot be told gives no refusal here.
    if (user.empty() || user == cli.User) return "";
    return fail("Worker " + style::Worker(name) + ": its block in " + style::Path(confFile) +
                    " runs it as " + style::Value(user) + ", you are " + style::Value(cli.User) +
                    " — changing its user needs root",
                "Run it with " + style::Cmd("sudo kiv restart " + name));
}

// A warning only: the rest of the block is still applied. The keys are joined into one line, as in
// `foo, bar`.
void warnUnknownKeys(const global::CLI& cli, const Config& block, const std::string& name) {
    const auto unknown = unknownConfigKeys(block);
    if (unknown.empty()) return;
    std::string keys;
    for (const auto& k : unknown)
        keys += (keys.empty() ? "" : ", ") + k;
    cli.Write(style::Warn("Unknown key(s) in " + style::Worker(name) + ": " + keys + " " +
                          style::Dim("(no reload action mapped)") + "\n"),
              true);
}

// restart of a worker whose block was found: the block is applied in place, the actions it
// calls for are carried out, and the worker restarts child by child unless an action already
// restarted it. Every line is progress; the connection ends the reply.
void restartFromBlock(const CLIPtr& cli, const WorkerPtr& w, const Config& written,
                      const FileAuthorities& authorities, const std::string& name,
                      const std::string& confFile) {
    // ConfFile is set before perBlockCLI derives the block's record, so that record starts out
    // from the file being read and not from what the client's request carried.
    auto ctx = progressOnly(*cli);
    ctx->ConfFile = confFile;
    ctx = perBlockCLI(*ctx, written);
    const auto allowed = blockForFile(*ctx, written, authorities);
    if (!allowed) return;
    const Config& block = *allowed;
    // The directory is read before the block is applied, since it is what a block without `path`
    // will keep. The inner scope copies the string and lets go of the settings snapshot at once.
    std::string pathNow;
    { pathNow = w->Settings()->Path; }
    // Checked against `cli`, the real caller, and before the worker is touched, so a refusal
    // leaves its settings and its processes as they were.
    if (auto refusal = userChangeRefusal(*cli, block, pathNow, name, confFile); !refusal.empty()) {
        cli->Write(refusal);
        return;
    }
    if (auto dir = blockPath(block); !dir.empty()) ctx->Path = dir;
    warnUnknownKeys(*cli, block, name);

    // applyConfigToWorker edits the worker in place, so the old signatures have to be taken first;
    // afterwards there would be nothing to compare with.
    const auto before = snapActionSigs(*w);
    // A refusal here is reported as progress and does not end the restart: the steps below go on
    // with whatever settings the worker holds now.
    if (auto refusal = applyConfigToWorker(w, block); !refusal.empty()) cli->Write(refusal, true);
    w->SyncInstances();
    const auto changed = diffActions(before, snapActionSigs(*w));
    if (!changed.empty())
        cli->Write(style::Dim("▸") + " Applied config from " + style::Path(confFile) + " ç244-(" +
                       style::Value(actionList(changed)) + style::Dim(")") + "\n",
                   true);
    else
        cli->Write(style::Dim("▸") + " Config unchanged in " + style::Path(confFile) + "\n", true);
    // An empty change set returns from this at once, which leaves the restart below as the only
    // effect.
    runReloadActions(ctx, w, changed, name);
    // When `restart` is among the changes, runReloadActions has already reloaded the worker in
    // full, and a second restart would interrupt it again for nothing.
    if (!changed.contains("restart")) w->Restart(ctx);
    broadcastLater();
}

} // namespace

// An empty function is stored as a null pointer, so notifyRootReloaded skips it rather than
// calling an empty std::function, which would throw.
void SetRootConfigReloadedHook(RootConfigReloadedFn fn) {
    rootConfigReloadedHook.store(fn ? std::make_shared<const RootConfigReloadedFn>(std::move(fn))
                                    : nullptr);
}

// The order counts: reloadAll reads and applies the files in this sequence. The disk is checked on
// each call, so a root file created after the daemon's start is picked up.
std::vector<std::string> rootConfFiles() {
    std::vector<std::string> files;
    for (const std::string& f : {global::ConfigFile, std::string(global::SystemConfigFile)})
        if (!f.empty() && exists(f)) files.push_back(f);
    return files;
}

// `/etc/kiv/../kiv/a.conf` matches `/etc/kiv/a.conf`, but a symbolic link to a root file does not
// match, since links are not resolved. With no root file on disk the answer is false for any path.
bool isRootConfFile(std::string_view path) {
    const std::string clean = text::CleanPath(path);
    const auto roots = rootConfFiles();
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& r) { return text::CleanPath(r) == clean; });
}

Result<Config> loadConfFor(const global::CLI& cli, const std::string& path,
                           FileAuthorities& authorities) {
    // Filled by the loader with facts about the files it reads, and turned into `authorities`
    // below.
    config_parser::FileFactsMap read;
    config_parser::LoadOptions options;
    options.files = &read;
    // Without a viewer the load is unrestricted; that is kept for root, known by the flag or by
    // user id 0.
    if (!cli.Root && cli.UID != 0) {
        // The credentials are looked up by name but used only if their user id equals the
        // caller's. A name that is missing or belongs to another id falls back to the bare id with
        // no group memberships of its own, so it cannot gain rights through the name.
        auto creds = safeio::CredentialsOf(cli.User);
        if (creds && creds->uid == static_cast<uid_t>(cli.UID))
            options.viewer = std::move(*creds);
        else // no entry of her own: she sees what any user may
            options.viewer =
                safeio::Credentials{static_cast<uid_t>(cli.UID), 65534, {gid_t{65534}}};
    }
    auto parsed = config_parser::Load(path, options);
    // Has to follow Load, which fills `read`. It also runs when parsing failed, so the caller's
    // `authorities` is replaced in either case.
    authorities = judgeFiles(read);
    return parsed;
}

// The result has two levels: an error means the file could not be loaded, while an empty optional
// means it loaded without such a block. Cli_Restart words a different warning for each, so callers
// must test both.
Result<std::optional<Config>> findWorkerBlock(const global::CLI& cli, const std::string& path,
                                              std::string_view name, FileAuthorities& authorities) {
    auto file = loadConfFor(cli, path, authorities);
    if (!file) return Fail(file.error());
    return firstBlockNamed(*file, name);
}

// ---- reload ----

void Cli_Reload(const CLIPtr& cli) {
    // The first argument that is not a known flag becomes the target and later ones are ignored.
    // `reload -force` has no target and so reloads all files with force, and `-all` wins over a
    // target that is also given.
    bool all = false, force = false;
    std::string target;
    for (const auto& p : cli->Params) {
        if (p == "-all" || p == "--all")
            all = true;
        else if (p == "-force" || p == "--force")
            force = true;
        else if (!p.empty() && target.empty())
            target = p;
    }
    all = all || target.empty();
    workers::EmitWorkerLog("reload", "", -1, 0,
                           "target=" + target + " all=" + (all ? "true" : "false") +
                               " force=" + (force ? "true" : "false"));
    if (all) {
        reloadAll(cli, force);
        return;
    }

    // A registered worker name is tried before a file path, so a file with the same name as a
    // worker must be given as a path, such as `./web`. A worker without a file of origin ends here
    // and is not retried as a path.
    if (auto w = workers::FindByName(target)) {
        if (!originOf(*w).confFile.empty()) {
            reloadSingleWorker(cli, w, force);
            return;
        }
        cli->Write(fail(
            "Worker " + style::Worker(target) + " has no origin conf file (started ad-hoc via " +
                style::Cmd("kiv run") + ")",
            "Use " + style::Cmd("kiv restart " + target) + " to re-launch with current settings"));
        return;
    }

    // A relative target is resolved against the caller's directory: `app.conf` sent from `/srv`
    // becomes `/srv/app.conf`.
    const std::string path = target.starts_with("/") ? target : text::JoinPath(cli->Path, target);
    FileAuthorities authorities;
    auto file = loadConfFor(*cli, path, authorities);
    if (!file) {
        cli->Write(fail(file.error(), "Check the file path and syntax, or pass a worker name "
                                      "instead"));
        return;
    }
    // Must be set before progressOnly copies the record below, because reloadWorker stores the
    // record's ConfFile in the worker, and the removal step finds a file's workers by that value.
    cli->ConfFile = path;
    cli->Write(style::Dim("▸") + " Config loaded, applying changes...\n", true);
    // Comes before the check for worker blocks, so the hook also hears of a root file that
    // declares none.
    notifyRootReloaded(path, *file);
    // This returns ahead of the removal step, so a file without a single worker block stops no
    // workers.
    if (!file->Has("worker")) {
        cli->Write(style::Warn("No " + style::Value("worker { }") + " blocks found in " +
                               style::Path(path) + "\n"));
        return;
    }
    // Collected from all blocks of the file, including those that blockForFile later turns down,
    // so a refused block does not make its running worker look removed.
    std::set<std::string> names;
    for (const auto& block : workerBlocks(*file))
        names.insert(blockName(block));

    const auto t0 = std::chrono::steady_clock::now();
    const auto record = progressOnly(*cli);
    applyBlocks(record, *file, authorities, force);

    // Workers that came from this very file (not from one it includes) whose block is gone.
    std::vector<std::pair<WorkerPtr, std::string>> removed;
    {
        // Only the search runs under the registry lock. The matches are copied out and stopped
        // after it is released, so other users of the registry do not wait while workers shut
        // down.
        std::lock_guard lk(workers::registryMutex);
        const std::string clean = text::CleanPath(path);
        for (const auto& w : workers::workerRegistry) {
            auto o = originOf(*w);
            // A worker started ad hoc has an empty file of origin and is never taken as removed.
            // Both paths are cleaned first, so a different spelling of the same path still
            // matches.
            if (!names.contains(o.name) && !o.confFile.empty() &&
                text::CleanPath(o.confFile) == clean)
                removed.emplace_back(w, std::move(o.name));
        }
    }
    for (const auto& [w, name] : removed) {
        cli->Write("Worker " + style::Worker(name) + " removed from config, stopping\n", true);
        w->Stop(record);
    }
    cli->Write(style::Dim("▸") + " Reload complete — " + sinceText(t0) + "\n");
    finishApply();
}

// Sibling blocks in the file are read but not applied. The name and path come from the worker's
// own settings, not from what the client typed.
void reloadSingleWorker(const CLIPtr& cli, const WorkerPtr& worker, bool force) {
    const auto [name, path] = originOf(*worker);
    FileAuthorities authorities;
    auto file = loadConfFor(*cli, path, authorities);
    if (!file) {
        cli->Write(fail(file.error(), "Origin file " + style::Path(path) + " could not be loaded"));
        return;
    }
    if (!file->Has("worker")) {
        cli->Write(
            fail("No " + style::Value("worker { }") + " blocks found in " + style::Path(path)));
        return;
    }
    auto block = firstBlockNamed(*file, name);
    // A missing block is an error and the worker keeps running: stopping removed workers is left
    // to the reload of the whole file.
    if (!block) {
        cli->Write(
            fail("Worker " + style::Worker(name) + " is no longer present in " + style::Path(path),
                 "If you renamed or removed it, use " + style::Cmd("kiv reload " + path) +
                     " to apply both the removal and any sibling changes"));
        return;
    }
    // Set before the record is copied below, so that the worker is stored with this file as its
    // origin.
    cli->ConfFile = path;
    cli->Write(style::Dim("▸") + " Reloading " + style::Worker(name) + " from " +
                   style::Path(path) + "\n",
               true);
    // The single block is passed as a list of length one, so it goes through the same check as a
    // whole file.
    if (auto warnings = switchValueWarnings({&*block, 1}, path); !warnings.empty())
        cli->Write(warnings, true);
    const auto record = perBlockCLI(*progressOnly(*cli), *block);
    if (auto allowed = blockForFile(*record, *block, authorities))
        reloadWorker(record, *allowed, force);
    cli->Write(style::Dim("▸") + " Reload complete\n");
    finishApply();
}

// The files of registered workers are used only when no root file exists. They are compared by
// exact text, so ten workers from one file give one entry.
void reloadAll(const CLIPtr& cli, bool force) {
    auto files = rootConfFiles();
    if (files.empty()) {
        for (const auto& w : workers::RegistrySnapshot())
            if (auto f = originOf(*w).confFile;
                !f.empty() && std::find(files.begin(), files.end(), f) == files.end())
                files.push_back(std::move(f));
    }
    if (files.empty()) {
        cli->Write(style::Warn("No config files to reload\n") +
                   style::Hint("Load one with " + style::Cmd("kiv load <file.conf>") +
                               " (workers started ad-hoc via " + style::Cmd("kiv run") +
                               " can't be reloaded; use " + style::Cmd("kiv restart <name>") +
                               ")\n"));
        return;
    }
    // The count covers files that loaded. If one of two files has a syntax error, its message is
    // written, the other is still applied, and the closing line reports 1.
    const auto t0 = std::chrono::steady_clock::now();
    size_t reloaded = 0;
    for (const auto& path : files) {
        FileAuthorities authorities;
        auto file = loadConfFor(*cli, path, authorities);
        if (!file) {
            cli->Write(style::Fail("reload " + style::Path(path) + ": " + file.error() + "\n"),
                       true);
            continue;
        }
        cli->Write(style::Dim("▸") + " Reloading " + style::Path(path) + " (with includes)\n",
                   true);
        notifyRootReloaded(path, *file);
        auto record = progressOnly(*cli);
        // Set on the copy, because each file in the loop needs its own value and `cli` is shared
        // by all of them.
        record->ConfFile = path;
        applyBlocks(record, *file, authorities, force);
        ++reloaded;
    }
    finishApply();
    cli->Write(style::Dim("▸") + " Reload complete (" + style::Value(std::to_string(reloaded)) +
               " root file(s) + includes) — " + sinceText(t0) + "\n");
}

// ---- restart ----

void Cli_Restart(const CLIPtr& cli, const WorkerPtr& resolvedWorker, bool resolved) {
    // Unknown flags are gathered and reported together before anything is done to the worker. The
    // first argument without a leading dash is the name, and further ones are ignored.
    bool force = false, noReload = false;
    std::string name;
    std::vector<std::string> unknown;
    for (const auto& p : cli->Params) {
        if (p == "-force" || p == "--force")
            force = true;
        else if (p == "-no-reload" || p == "--no-reload" || p == "--no_reload")
            noReload = true;
        else if (p.starts_with("-"))
            unknown.push_back(p);
        else if (!p.empty() && name.empty())
            name = p;
    }
    const std::string usage = "Usage: " + style::Cmd("kiv restart <name> [--force] [--no-reload]");
    if (!unknown.empty()) {
        std::string flags;
        for (const auto& f : unknown)
            flags += (flags.empty() ? "" : ", ") + f;
        cli->Write(fail("Unknown flag " + style::Value(flags) + " for " + style::Cmd("kiv restart"),
                        usage));
        return;
    }
    if (name.empty()) {
        cli->Write(fail("Worker name is missing", usage) +
                   style::Hint("See loaded workers with " + style::Cmd("kiv list") + "\n"));
        return;
    }
    // Cli_RestartForce takes the first parameter as the name, so the flags are stripped from a
    // copy and the caller's record stays as it was. `--no-reload` has no effect together with
    // `--force`.
    if (force) {
        auto forced = std::make_shared<global::CLI>(*cli);
        forced->Params = {name};
        Cli_RestartForce(forced, resolvedWorker, resolved);
        return;
    }

    // With `resolved` set, the given worker is final even when it is null: that means not found,
    // and no second lookup by name takes place.
    const WorkerPtr w = resolved ? resolvedWorker : workers::FindByName(name);
    if (!w) {
        cli->Write(notFound(name));
        return;
    }
    const std::string confFile = originOf(*w).confFile;
    if (!confFile.empty() && !noReload) {
        FileAuthorities authorities;
        auto found = findWorkerBlock(*cli, confFile, name, authorities);
        // restartFromBlock owns the rest of the reply, including the case where it refuses, so a
        // refusal does not fall through to the plain restart at the end.
        if (found && *found) {
            restartFromBlock(cli, w, **found, authorities, name, confFile);
            return;
        }
        // A file that cannot be read, or that no longer holds the block, costs only a warning: the
        // worker still restarts with the settings it has.
        if (!found)
            cli->Write(style::Warn("Could not re-read " + style::Path(confFile) + ": " +
                                   found.error() + "\n") +
                           style::Hint("Restarting with the currently loaded config\n"),
                       true);
        else
            cli->Write(style::Warn("Worker " + style::Worker(name) + " is no longer declared in " +
                                   style::Path(confFile) + "\n") +
                           style::Hint("Restarting with the currently loaded config — use " +
                                       style::Cmd("kiv reload " + confFile) +
                                       " to apply a removal or rename\n"),
                       true);
    } else if (confFile.empty() && !noReload) {
        cli->Write(style::Dim("▸") + " " + style::Worker(name) +
                       " has no conf file (started with " + style::Cmd("kiv run") +
                       ") — restarting with current settings\n",
                   true);
    }
    // Reached with `--no-reload`, for a worker without a file, and after the two warnings above.
    w->Restart(cli);
}

void Cli_RestartForce(const CLIPtr& cli, const WorkerPtr& resolvedWorker, bool resolved) {
    const std::string name = cli->Params.empty() ? "" : cli->Params.front();
    const WorkerPtr w = resolved ? resolvedWorker : workers::FindByName(name);
    if (!w) {
        cli->Write(notFound(name));
        return;
    }
    const auto copy = progressOnly(*cli);
    // Rebuilds the same worker object from its stored settings, without the purge that
    // reloadWorker does. An empty reason leaves out the progress line.
    auto rebuildAsIs = [&](std::string_view why) {
        if (!why.empty())
            copy->Write(style::Dim("↺") + " Force-restarting " + style::Worker(name) + " (" +
                            std::string(why) + ")\n",
                        true);
        w->Reload(true, copy);
    };
    const std::string confFile = originOf(*w).confFile;
    if (confFile.empty()) {
        rebuildAsIs("no conf file, using current params");
        return;
    }
    FileAuthorities authorities;
    auto file = loadConfFor(*cli, confFile, authorities);
    // Stricter than a plain restart: a file that cannot be loaded ends the command and leaves the
    // worker untouched.
    if (!file) {
        cli->Write(fail(file.error(), "Check the file path and syntax"));
        return;
    }
    if (!file->Has("worker")) {
        rebuildAsIs("");
        return;
    }
    auto written = firstBlockNamed(*file, name);
    if (!written) {
        rebuildAsIs("not found in conf, using current params");
        broadcastLater();
        return;
    }
    // Built from the file and not from the client's request, so the directory the caller happens
    // to be in does not leak into the rebuilt worker. The progress lines still reach the client
    // through the copied WriteFunc.
    const auto base = fileRecord(confFile, copy->WriteFunc);
    const auto record = perBlockCLI(*base, *written);
    const auto block = blockForFile(*record, *written, authorities);
    if (!block) return;
    // The rebuilt worker starts in the directory a fresh load of the file would give it.
    if (auto refusal = userChangeRefusal(*cli, *block, base->Path, name, confFile);
        !refusal.empty()) {
        // The refusal has to come before reloadWorker, whose forced route stops and unregisters
        // the old worker first; a later one would leave the name without a worker.
        cli->Write(refusal);
        return;
    }
    // The purge below finds the worker by name; a resolved worker that has since been replaced
    // is not the caller's to rebuild.
    if (resolved && workers::FindByName(name) != w) {
        cli->Write(notFound(name));
        return;
    }
    reloadWorker(record, *block, true);
    broadcastLater();
}

// ---- the dashboard's reload of one worker ----

void ReloadConfigWorker(const std::string& name) {
    // There is no client to answer here, so an unknown name is ignored and other outcomes go to
    // the daemon's log.
    const WorkerPtr w = workers::FindByName(name);
    if (!w) return;
    const std::string confFile = originOf(*w).confFile;
    if (confFile.empty()) {
        w->Reload(true);
        return;
    }
    const auto base = fileRecord(confFile, global::logWrite);
    FileAuthorities authorities;
    auto file = loadConfFor(*base, confFile, authorities);
    // A file that fails to load leaves the worker running with its present settings.
    if (!file) {
        global::Log("reload_config worker " + name + ": " + file.error());
        return;
    }
    if (!file->Has("worker")) return;
    if (auto written = firstBlockNamed(*file, name)) {
        const auto record = perBlockCLI(*base, *written);
        if (auto block = blockForFile(*record, *written, authorities))
            reloadWorker(record, *block, true);
    } else {
        // The file still declares workers but not this one, so it is rebuilt from its stored
        // settings and not stopped.
        w->Reload(true);
    }
    broadcastLater();
}

} // namespace kiv::commands
