#include "handlers/handlers.hpp"

#include "global/global.hpp"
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

WorkerPtr findWorker(std::string_view name, const global::CLI& cli) {
    WorkerPtr w;
    std::vector<std::string> names;
    {
        std::lock_guard lk(workers::registryMutex);
        w = workers::FindByNameLocked(name);
        if (!w) w = workers::FindByIDLocked(name);
        if (!w)
            for (const auto& x : workers::workerRegistry) {
                std::lock_guard wl(x->workerMutex);
                names.push_back(x->Name);
            }
    }
    if (w) return w;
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
    return nullptr;
}

std::pair<bool, std::string> CallerMayManage(std::string_view target, std::string_view user) {
    if (auto h = target.find('#'); h != std::string_view::npos && h > 0) target = target.substr(0, h);
    WorkerPtr w;
    {
        std::lock_guard lk(workers::registryMutex);
        w = workers::FindByNameLocked(target);
    }
    if (!w) return {true, ""};
    const std::string owner = w->EffectiveUser();
    return {!owner.empty() && owner == user, owner};
}

} // namespace kiv::handlers

namespace kiv::handlers {

std::string notAvailable(std::string_view word) {
    return "ç196-✗çR- ç11-kiv " + std::string(word) + "çR- is not available in this build\n";
}

} // namespace kiv::handlers
