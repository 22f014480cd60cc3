/*
 * Brings one worker in line with its configuration block while disturbing it as little as the
 * change allows. The settings table is expanded twice, once to map each key to an action and once
 * to write the members behind an action as a signature text. reloadWorker takes the signatures,
 * applies the block, takes them again and hands the actions whose text differs to
 * runReloadActions. Unknown names go to the route for new workers, and a forced reload purges the
 * old worker first. The name's lock is held throughout, so two reloads of one worker cannot
 * interleave.
 */
#include "commands/reload_actions.hpp"

#include <mutex>

#include "commands/load_internal.hpp"
#include "commands/sig_text.hpp"
#include "global/cli.hpp"
#include "text/style.hpp"
#include "workers/front.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

using workers::Worker;

// Each row of the included table expands to one insert. A key whose action is `none` stays out, so
// unknownConfigKeys will list it when a block uses it. The macro is defined again further down
// with another body, which relies on the table file undefining it at its end.
std::unordered_map<std::string, ReloadAction> buildActionTable() {
    std::unordered_map<std::string, ReloadAction> m;
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    if (std::string_view(#ACTION) != "none") m.emplace(KEY, #ACTION);
#include "workers/worker_settings.def"
    return m;
}

// Signature texts of the member kinds.
std::string sigOf(const std::string& s) {
    return sig::str(s);
}
std::string sigOf(const std::vector<std::string>& items) {
    return sig::list(items);
}
std::string sigOf(bool b) {
    return sig::flag(b);
}
std::string sigOf(int32_t n) {
    return sig::num(int64_t{n});
}
std::string sigOf(int64_t n) {
    return sig::num(n);
}
std::string sigOf(const std::shared_ptr<const workers::StatsdConfig>& s) {
    // The pointer is empty when the worker has no such settings, and the fields below may not be
    // read then.
    if (!s) return "";
    return sig::join({sig::str(s->Host), sig::str(s->Prefix), sig::num(int64_t{s->Interval})});
}
std::string sigOf(const std::shared_ptr<const workers::VanguardConfig>& v) {
    return v ? VanguardSig(*v) : "";
}

// Adds the member's text to an action's signature when the table says it belongs there.
template <int Signed, class T> void addSig(std::vector<std::string>& fields, const T& member) {
    // The branch is dropped at compile time for other values of `Signed`, so a member left out of
    // the signatures needs no sigOf overload for its type.
    if constexpr (Signed == 1) fields.push_back(sigOf(member));
}

// Any other status counts as not live; runReloadActions then leaves the change in the stored
// settings for the next start.
bool isLive(std::string_view st) {
    return st == workers::StatusRunning || st == workers::StatusRestarting;
}

} // namespace

const std::unordered_map<std::string, ReloadAction> reloadActionByKey = buildActionTable();

// snapActionSigs walks this list, so an action used in the settings table but absent here would
// never be seen as changed. The order is also the one in which actionList names them.
const std::vector<ReloadAction> allReloadActions = {"scale",   "loggers", "statsd", "vanguard",
                                                    "servers", "watcher", "kivnet", "restart"};

namespace {

// The signature of `action` in one version of the settings.
std::string actionSigOf(const workers::WorkerSettings& w, std::string_view action) {
    // Fields are gathered in table order and joined with `|`, so two signed members `4` and `true`
    // give `4|true`. An action without signed members has an empty text and so never differs.
    std::vector<std::string> fields;
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    if (action == #ACTION) addSig<SIG>(fields, w.MEMBER);
#include "workers/worker_settings.def"
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? "|" : "") + fields[i];
    return out;
}

} // namespace

std::string actionSig(const Worker& w, std::string_view action) {
    return actionSigOf(*w.Settings(), action);
}

SignatureSet snapActionSigs(const Worker& w) {
    // One snapshot serves all actions, so the signatures describe a single version of the settings
    // even if another thread edits the worker meanwhile.
    const auto settings = w.Settings();
    SignatureSet s;
    for (const auto& a : allReloadActions)
        s[a] = actionSigOf(*settings, a);
    return s;
}

// Example: `scale` going from `2` to `4` while `servers` stays the same gives a set holding just
// `scale`. An action found on one side only counts as changed too, which is why `before` is walked
// as well.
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

// `name` and the origin key carry no action but are expected in a block, so they are not reported.
// The result keeps the order of the block.
std::vector<std::string> unknownConfigKeys(const Config& block) {
    std::vector<std::string> out;
    for (const auto& e : block)
        if (e.key != config_parser::kOriginKey && e.key != "name" &&
            !reloadActionByKey.contains(e.key))
            out.push_back(e.key);
    return out;
}

void runReloadActions(const std::shared_ptr<global::CLI>& cli, const workers::WorkerPtr& worker,
                      const ChangedSet& changed, std::string_view nameView) {
    if (changed.empty()) return;
    const std::string name(nameView);
    auto line = [&](std::string_view what) {
        cli->Write(style::Dim("↺") + " " + std::string(what) + " " + style::Worker(name) + "\n",
                   true);
    };
    if (changed.contains("restart")) {
        // A fresh start builds everything else from the stored settings.
        worker->Reload(true, cli);
        return;
    }
    // Read once, after the restart case has returned, so the steps below all decide on the same
    // status.
    const bool live = isLive(worker->GetStatus());
    // A live worker is scaled to the stored count right away; otherwise only its instance records
    // are synced and nothing is scaled.
    if (changed.contains("scale")) {
        const int32_t n = worker->Settings()->Instances;
        if (live) {
            cli->Write(style::Dim("↺") + " Scaling instances to " +
                           style::Value(std::to_string(n)) + " for " + style::Worker(name) + "\n",
                       true);
            worker->ScaleInstances(n, cli);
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
    // These two do not depend on the worker being live, unlike the rebuilds above.
    if (changed.contains("watcher")) worker->ReopenWatcher(cli);
    if (changed.contains("kivnet")) workers::RebuildIPCRegistry();
}

void reloadWorker(const CLIPtr& cli, const Config& block, bool force) {
    const std::string name = blockName(block);
    if (!detail::validBlockName(*cli, name)) return;
    // Taken before the lookup and held to the end: otherwise two callers could both find the name
    // free and both add a worker.
    auto held = detail::lockWorkerName(name);

    auto w = workers::FindByName(name);
    if (!w) {
        detail::addWorkerChecked(cli, block, name);
        return;
    }
    if (detail::refuseForeignWorker(*cli, *w, name)) return;

    if (force) {
        cli->Write(style::Dim("↺") + " Force-reloading " + style::Worker(name) +
                       " (purge + recreate)\n",
                   true);
        // The order matters: the old worker is stopped while still registered, then its entry is
        // removed, and only then is the name used again. The registry lock covers the removal
        // alone and is released before the new worker is added.
        w->Stop(cli);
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
        cli->Write(style::Warn("Unknown key(s) in " + style::Worker(name) + ": " + keys + " " +
                               style::Dim("(no reload action mapped)") + "\n"),
                   true);
    }
    // A copy, so that the block's directory applies to this worker's actions without changing the
    // caller's record.
    auto own = std::make_shared<global::CLI>(*cli);
    if (auto p = blockPath(block); !p.empty()) own->Path = p;
    {
        std::lock_guard lk(w->workerMutex);
        // Declared after the lock guard and therefore destroyed before it, so the edit ends while
        // the mutex is still held. It is made before the first snapshot, which keeps a new owner
        // or file of origin from counting as a change.
        auto edit = w->EditLocked();
        edit->OwnerUID = cli->UID;
        edit->ConfFile = cli->ConfFile;
    }
    const auto before = snapActionSigs(*w);
    // A refusal is reported as progress, and the actions still follow from whatever did change.
    if (auto refusal = applyConfigToWorker(w, block); !refusal.empty()) cli->Write(refusal, true);
    w->SyncInstances();
    runReloadActions(own, w, diffActions(before, snapActionSigs(*w)), name);
}

} // namespace kiv::commands
