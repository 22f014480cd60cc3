/*
 * Holds the worker lookups, ownership tests and stock replies that command handlers share. A
 * handler's lookup goes by name, then by ID, and its result is compared with the worker that
 * authorisation resolved, so the handler gets that same worker or none. A failed lookup writes its
 * own reply, which leaves the caller only to return on null.
 */
#include "handlers/handlers.hpp"

#include "global/cli.hpp"
#include "global/words.hpp"
#include "text/style.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {

StatusLook statusDisplay(std::string_view status) {
    if (status == workers::StatusNew || status == workers::StatusInit)
        return {"ç63-", "◆ starting"};
    if (status == workers::StatusRunning) return {"ç2-", "● running"};
    if (status == workers::StatusRestarting) return {"ç11-", "↺ restarting"};
    if (status == workers::StatusClosing) return {"ç214-", "■ closing"};
    if (status == workers::StatusStopped) return {"ç244-", "○ stopped"};
    return {"ç196-", "? " + std::string(status)};
}

std::string errMissingName(std::string_view command) {
    return style::Fail("Worker name or ID is missing\n") +
           style::Hint("Usage: " + style::Cmd("kiv " + std::string(command) + " <name>") + "\n");
}

WorkerPtr lookupWorker(std::string_view name) {
    // One lock spans both searches, so the registry cannot change between them; a name wins over
    // an equal ID.
    std::lock_guard lk(workers::registryMutex);
    if (auto w = workers::FindByNameLocked(name)) return w;
    return workers::FindByIDLocked(name);
}

void writeWorkerNotFound(std::string_view name, const global::CLI& cli) {
    std::vector<std::string> names;
    {
        // Names are copied under the lock so that the fuzzy match and the write run without
        // holding it.
        std::lock_guard lk(workers::registryMutex);
        for (const auto& x : workers::workerRegistry) {
            names.push_back(x->Settings()->Name);
        }
    }
    std::string out = style::Fail("Worker " + style::Worker(name) + " not found\n");
    if (!names.empty()) {
        if (auto [m, ok] = global::FuzzyMatch(name, names); ok)
            out += style::Hint("Did you mean " + style::Worker(m) + "?\n");
        out += style::Hint("Run " + style::Cmd("kiv list") + " to see all workers\n");
    } else {
        out += style::Hint("No workers are loaded — use " + style::Cmd("kiv run <exec>") + " or " +
                           style::Cmd("kiv load <conf>") + "\n");
    }
    cli.Write(out);
}

WorkerPtr authorisedOnly(const Target& target, WorkerPtr found) {
    // A name may pass to another worker after the ownership test; a result that differs from the
    // resolved one, even a resolved null, becomes null.
    if (target.resolved && found != target.worker) return nullptr;
    return found;
}

WorkerPtr findWorker(std::string_view name, const global::CLI& cli, const Target& target) {
    WorkerPtr w = authorisedOnly(target, lookupWorker(name));
    if (!w) writeWorkerNotFound(name, cli);
    return w;
}

std::pair<bool, std::string> CallerMayManageWorker(workers::Worker& worker, std::string_view user) {
    std::string owner = worker.EffectiveUser();
    // An empty owner means the user is not known, and that never counts as a match.
    const bool allowed = !owner.empty() && owner == user;
    return {allowed, std::move(owner)};
}

std::pair<bool, std::string> CallerMayManage(std::string_view target, std::string_view user) {
    // "web#2" is tested as "web"; a leading '#' is kept as part of the name.
    if (auto h = target.find('#'); h != std::string_view::npos && h > 0)
        target = target.substr(0, h);
    WorkerPtr w = workers::FindByName(target);
    if (!w) return {true, ""};
    return CallerMayManageWorker(*w, user);
}

std::string notAvailable(std::string_view word) {
    return style::Fail(style::Cmd("kiv " + std::string(word)) +
                       " is not available in this build\n");
}

} // namespace kiv::handlers
