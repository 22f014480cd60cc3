// update: changes a registered worker's options in place, then reloads it unless told not to.
// The options mean what they mean for `run`; the walk over the words, the name check and
// what happens after the change are this command's own.
#include <limits>
#include <mutex>
#include <optional>

#include "handlers/handlers.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"
#include "workers/runflags.hpp"
#include "workers/start_worker.hpp"

namespace kiv::handlers {

namespace {

using global::kFailMark;
using global::kHintMark;
using global::kOkMark;
using global::kWarnMark;

// One option as it acts: a switch, or a value option with its trimmed, non-empty value.
struct Step {
    std::string option;
    std::string value;
};

// The option words in order. A value option takes the next word when that word, trimmed, is
// not empty (else the next word is read as an option again); a switch takes none; any other
// word is passed over.
std::vector<Step> walkOptions(const std::vector<std::string>& params) {
    std::vector<Step> steps;
    for (size_t i = 1; i < params.size(); ++i) {
        const std::string& word = params[i];
        if (!workers::updateFlagSet.contains(word)) continue;
        if (word.starts_with("--")) {
            steps.push_back({word, ""});
            continue;
        }
        if (i + 1 >= params.size()) continue;
        const std::string_view value = text::TrimSpace(params[i + 1]);
        if (value.empty()) continue;
        steps.push_back({word, std::string(value)});
        ++i;
    }
    return steps;
}

struct Outcome {
    bool changed = false;
    bool noRestart = false;
    std::optional<int32_t> instances; // the new instance count, when -instances was accepted
};

// Applies one step to the settings being edited; true when it counts as a change.
bool applyStep(workers::WorkerSettings& w, const Step& s, Outcome& out) {
    if (s.option == "--no-restart") {
        out.noRestart = true;
        return false;
    }
    if (s.option == "-exec") {
        w.Exec = s.value;
        return true;
    }
    if (s.option == "-name") {
        // The prefix follows the name only while it was the name.
        if (w.Prefix == w.Name) w.Prefix = s.value;
        w.Name = s.value;
        return true;
    }
    if (s.option == "-crash_hook_log_lines") {
        // Any whole number, also one below 1 (the hook then sends no log lines).
        const auto n = text::ParseInt(s.value);
        if (!n || *n < std::numeric_limits<int32_t>::min() ||
            *n > std::numeric_limits<int32_t>::max())
            return false;
        workers::Writable(w.CrashHookCfg).LogLines = static_cast<int32_t>(*n);
        return true;
    }
    // -env replaces the whole list, where `run` adds to it.
    if (s.option == "-env") w.Env.clear();
    const auto stored = workers::ApplyRunOption(w, s.option, s.value);
    if (!stored) throw std::logic_error("update option " + s.option + " is not a run option");
    if (*stored && s.option == "-instances") out.instances = w.Instances;
    return *stored;
}

// The value the walk finally gives `option`, when it has one at all.
std::optional<std::string> finalValue(const std::vector<Step>& steps, std::string_view option) {
    std::optional<std::string> value;
    for (const auto& s : steps)
        if (s.option == option) value = s.value;
    return value;
}

// The instance count the walk finally stores, when an -instances value is accepted.
std::optional<int32_t> finalInstances(const std::vector<Step>& steps) {
    std::optional<int32_t> n;
    for (const auto& s : steps)
        if (s.option == "-instances")
            if (auto v = workers::ParseInstances(s.value)) n = v;
    return n;
}

// The refusal when the walk's -instances or -user would take a user past a limit; the caller
// holds registryMutex and keeps it through the walk.
std::string limitRefusal(workers::Worker& w, const std::vector<Step>& steps) {
    const auto instances = finalInstances(steps);
    const auto user = finalValue(steps, "-user");
    const auto settings = w.Settings();
    const workers::Holding before{workers::EffectiveUserOf(settings->User, settings->Path),
                                  settings->Instances};
    const std::string& path = settings->Path;
    const workers::Holding after{user ? workers::EffectiveUserOf(*user, path) : before.owner,
                                 instances.value_or(before.instances)};
    return workers::UserLimitRefusalLocked(&w, before, after);
}

std::string currentName(const workers::Worker& w) {
    return w.Settings()->Name;
}

} // namespace

void Cli_Update(const CLIPtr& cli, const Target& target) {
    const auto& p = cli->Params;
    if (p.empty()) return cli->Write(errMissingName("update"));
    const WorkerPtr w = findWorker(p[0], *cli, target);
    if (!w) return;

    if (auto refusal = workers::RejectUpdateFlags({p.begin() + 1, p.end()}); !refusal.empty())
        return cli->Write(refusal);

    const std::vector<Step> steps = walkOptions(p);
    // The name the worker ends with is checked, whichever -name gives it, and registryMutex
    // stays held through the walk, so no other command can take that name in between.
    std::unique_lock<std::mutex> registryLock;
    if (const auto name = finalValue(steps, "-name")) {
        registryLock = std::unique_lock(workers::registryMutex);
        if (*name != currentName(*w)) {
            if (auto ok = workers::ValidateWorkerName(*name); !ok) {
                registryLock.unlock();
                return cli->Write(std::string(kFailMark) + ok.error() + "\n");
            }
            if (auto other = workers::FindByIDLocked(*name); other && other != w) {
                registryLock.unlock();
                return cli->Write(
                    style::Fail(style::Worker(*name) +
                                " is the id of another worker — pick a different name\n"));
            }
            if (auto other = workers::FindByNameLocked(*name); other && other != w) {
                registryLock.unlock();
                return cli->Write(
                    style::Fail("A worker named " + style::Worker(*name) + " already exists\n") +
                    style::Hint("Pick a different name or remove the existing worker first\n"));
            }
        }
    }

    // The user's limits are counted under the hold of registryMutex that the change is made
    // in, so concurrent updates cannot pass them together.
    if (finalInstances(steps) || finalValue(steps, "-user")) {
        if (!registryLock.owns_lock()) registryLock = std::unique_lock(workers::registryMutex);
        if (auto refusal = limitRefusal(*w, steps); !refusal.empty()) {
            registryLock.unlock();
            return cli->Write(refusal);
        }
    }

    Outcome out;
    std::string name;
    {
        std::lock_guard lk(w->workerMutex);
        auto edit = w->EditLocked();
        for (const auto& s : steps)
            out.changed = applyStep(*edit, s, out) || out.changed;
        if (out.changed) edit->OwnerUID = cli->UID;
        name = edit->Name;
    }
    if (registryLock.owns_lock()) registryLock.unlock();

    if (!out.changed)
        return cli->Write(
            style::Warn("No recognised flags provided\n") +
            style::Hint("Run " + style::Cmd("kiv --help --full") + " for all available flags\n"));
    if (out.instances) {
        {
            std::lock_guard lk(w->infoMutex);
            w->Info.TotalChildren = *out.instances;
        }
        if (w->GetStatus() == workers::StatusRunning) w->ScaleInstances(*out.instances, cli);
    }
    cli->Write(style::Ok("Worker " + style::Worker(name) + " updated\n"), true);
    if (out.noRestart) return;
    w->Reload(false, cli);
}

} // namespace kiv::handlers
