#include "handlers/handlers.hpp"

#include "global/cli.hpp"
#include "global/words.hpp"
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
    return "ç196-✗çR- Worker name or ID is missing\n  ç51-→çR- Usage: ç11-kiv " +
           std::string(command) + " <name>çR-\n";
}

WorkerPtr lookupWorker(std::string_view name) {
    std::lock_guard lk(workers::registryMutex);
    if (auto w = workers::FindByNameLocked(name)) return w;
    return workers::FindByIDLocked(name);
}

void writeWorkerNotFound(std::string_view name, const global::CLI& cli) {
    std::vector<std::string> names;
    {
        std::lock_guard lk(workers::registryMutex);
        for (const auto& x : workers::workerRegistry) {
            std::lock_guard wl(x->workerMutex);
            names.push_back(x->Name);
        }
    }
    std::string out = "ç196-✗çR- Worker ç6-" + std::string(name) + "çR- not found\n";
    if (!names.empty()) {
        if (auto [m, ok] = global::FuzzyMatch(name, names); ok)
            out += "  ç51-→çR- Did you mean ç6-" + m + "çR-?\n";
        out += "  ç51-→çR- Run ç11-kiv listçR- to see all workers\n";
    } else {
        out += "  ç51-→çR- No workers are loaded — use ç11-kiv run <exec>çR- or ç11-kiv load "
               "<conf>çR-\n";
    }
    cli.Write(out);
}

WorkerPtr authorisedOnly(const Target& target, WorkerPtr found) {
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
    const bool allowed = !owner.empty() && owner == user;
    return {allowed, std::move(owner)};
}

std::pair<bool, std::string> CallerMayManage(std::string_view target, std::string_view user) {
    if (auto h = target.find('#'); h != std::string_view::npos && h > 0)
        target = target.substr(0, h);
    WorkerPtr w = workers::FindByName(target);
    if (!w) return {true, ""};
    return CallerMayManageWorker(*w, user);
}

std::string notAvailable(std::string_view word) {
    return "ç196-✗çR- ç11-kiv " + std::string(word) + "çR- is not available in this build\n";
}

} // namespace kiv::handlers
