// The worker management commands: run, stop, stopall, remove, start, rename and copy. They
// look workers up and change the registry under registryMutex, and leave starting and
// stopping to the worker's own lifecycle, which reports to the CLI record it is given.
#include <set>

#include "global/cli.hpp"
#include "global/ids.hpp"
#include "global/words.hpp"
#include "handlers/handlers.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"
#include "workers/runflags.hpp"
#include "workers/start_worker.hpp"

namespace kiv::handlers {

namespace {

using workers::Worker;

std::string fail(std::string_view text) {
    return std::string(global::kFailMark) + std::string(text);
}

// A copy of `cli` whose every line, final ones included, goes out as a progress line, so
// that several workers' lifecycles can report into one reply that the handler ends.
CLIPtr progressOnly(const CLIPtr& cli) {
    auto copy = std::make_shared<global::CLI>(*cli);
    copy->WriteFunc = [cli](std::string_view text, bool) { cli->Write(text, true); };
    return copy;
}

// Names of all registered workers, in registry order; the caller holds registryMutex.
std::vector<std::string> registeredNamesLocked() {
    std::vector<std::string> names;
    for (const auto& w : workers::workerRegistry)
        names.push_back(w->Settings()->Name);
    return names;
}

// The settings of `src` in a new, stopped worker named `name` that belongs to no file. Runtime
// state, the firewall settings and the dashboard layout are not carried over.
std::shared_ptr<Worker> copyOf(const Worker& src, const std::string& name) {
    auto w = std::make_shared<Worker>();
    w->ID = global::RandomHash();
    w->Status = std::string(workers::StatusStopped);
    // Every setting but those named here; the statsd and crash-hook records are the copy's own.
    workers::WorkerSettings n = *src.Settings();
    if (n.Prefix == n.Name) n.Prefix = name;
    n.Name = name;
    n.VanguardCfg.reset();
    n.Dashboard.reset();
    n.ConfFile.clear();
    n.OwnerUID = -1;
    if (n.StatsdCfg) n.StatsdCfg = std::make_shared<workers::StatsdConfig>(*n.StatsdCfg);
    if (n.CrashHookCfg)
        n.CrashHookCfg = std::make_shared<workers::CrashHookConfig>(*n.CrashHookCfg);
    // Not visible to anyone yet.
    w->ReplaceSettingsLocked(std::make_shared<const workers::WorkerSettings>(std::move(n)));
    return w;
}

// The refusal of a name that rename or copy would give a worker, empty for a good name.
std::string badName(std::string_view name) {
    if (auto ok = workers::ValidateWorkerName(name); !ok) return fail(ok.error() + "\n");
    return {};
}

// What rename and copy share: two words, a new name that is good and that nobody holds, and
// the source found by its exact name. `change` runs under registryMutex once all of that
// holds, and returns the success reply.
template <class Change>
void underFreeName(const CLIPtr& cli, const Target& target, std::string_view usage, Change change) {
    const auto& p = cli->Params;
    if (p.size() < 2) {
        cli->Write(fail("Arguments missing\n") +
                   style::Hint("Usage: " + style::Cmd("kiv " + std::string(usage)) + "\n"));
        return;
    }
    const std::string &from = p[0], &to = p[1];
    std::string reply = badName(to);
    if (reply.empty()) {
        std::lock_guard lk(workers::registryMutex);
        WorkerPtr w = authorisedOnly(target, workers::FindByNameLocked(from));
        if (!w)
            reply = fail("Worker " + style::Worker(from) + " not found\n");
        else if (workers::FindByNameLocked(to))
            reply = fail("Worker " + style::Worker(to) + " already exists\n");
        else if (workers::FindByIDLocked(to))
            reply =
                fail(style::Worker(to) + " is the id of another worker — pick a different name\n");
        else
            reply = change(*w, from, to);
    }
    cli->Write(reply);
}

} // namespace

std::string runWorkerName(const std::vector<std::string>& words) {
    return words.empty() ? std::string() : workers::RunWorkerName(words);
}

void Cli_Run(const CLIPtr& cli) {
    const auto& p = cli->Params;
    if (p.empty()) {
        cli->Write(
            fail("Executable is missing\n") +
            style::Hint("Usage: " + style::Cmd("kiv run <exec> [args] [-name <name>] [flags]") +
                        "\n") +
            style::Hint("Run " + style::Cmd("kiv --help --full") + " for all available flags\n"));
        return;
    }
    // The name the worker constructor will register, so that no existing worker (a stopped
    // one included) is ever taken over by `run`.
    const std::string name = runWorkerName(p);
    if (WorkerPtr w = workers::FindByName(name)) {
        const std::string status = w->GetStatus();
        std::string out = fail("Worker " + style::Worker(name) + " already exists (" +
                               statusDisplay(status).colour + status + "çR-)\n");
        if (name == p[0])
            out += style::Hint("Use " + style::Cmd("-name <name>") +
                               " to start with a different name\n");
        out += style::Hint("Use " + style::Cmd("kiv update " + name + " -name <newname>") +
                           " to rename the existing worker\n");
        out += style::Hint("Use " + style::Cmd("kiv list") + " to see all running workers\n");
        cli->Write(out);
        return;
    }
    workers::StartWorker(cli);
}

void Cli_Stop(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("stop"));
        return;
    }
    WorkerPtr w = findWorker(cli->Params[0], *cli, target);
    if (!w) return;
    w->Stop(cli);
}

void Cli_StopAll(const CLIPtr& cli) {
    const auto list = workers::RegistrySnapshot();
    if (list.empty()) {
        cli->Write(style::Warn("No workers loaded\n"));
        return;
    }
    const CLIPtr relay = progressOnly(cli);
    workers::ForEachParallel(
        list.size(), [&](size_t i) { list[i]->Stop(relay); }, 0, "stopall");
    cli->Write(style::Ok("All workers stopped\n"));
}

void Cli_Remove(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("remove"));
        return;
    }
    const std::string& word = cli->Params[0];
    std::string reply;
    std::vector<std::string> names;
    bool found = false;
    {
        std::lock_guard lk(workers::registryMutex);
        WorkerPtr w = workers::FindByNameLocked(word);
        if (!w) w = workers::FindByIDLocked(word);
        w = authorisedOnly(target, w);
        if (w) {
            found = true;
            std::unique_lock wl(w->workerMutex);
            const bool stopping = w->Stopping;
            const std::string status = w->Status;
            const std::string name = w->Settings()->Name;
            wl.unlock();
            if (stopping) {
                reply = style::Warn("Worker " + style::Worker(name) +
                                    " is currently stopping — wait and try again\n");
            } else if (status == workers::StatusStopped) {
                workers::UnregisterWorkerLocked(w);
                reply = style::Ok("Worker " + style::Worker(name) + " removed\n");
            } else {
                reply = fail("Worker " + style::Worker(name) + " is " +
                             statusDisplay(status).colour + status + "çR-\n") +
                        "  ç51-→çR- Run ç11-kiv stop " + name + "çR- first\n";
            }
        } else {
            names = registeredNamesLocked();
        }
    }
    if (!found) {
        reply = fail("Worker " + style::Worker(word) + " not found\n");
        if (auto [m, ok] = global::FuzzyMatch(word, names); ok)
            reply += style::Hint("Did you mean " + style::Worker(m) + "?\n");
        reply += style::Hint("Run " + style::Cmd("kiv list") + " to see all workers\n");
    }
    cli->Write(reply);
}

void Cli_Start(const CLIPtr& cli, const Target& target) {
    if (cli->Params.empty()) {
        cli->Write(errMissingName("start"));
        return;
    }
    WorkerPtr w = findWorker(cli->Params[0], *cli, target);
    if (!w) return;
    std::unique_lock wl(w->workerMutex);
    if (w->Status == workers::StatusStopped) {
        wl.unlock();
        w->Start(cli);
        return;
    }
    const std::string status = w->Status;
    const std::string name = w->Settings()->Name;
    wl.unlock();
    cli->Write(style::Warn("Worker " + style::Worker(name) + " is already " +
                           statusDisplay(status).colour + status + "çR-\n") +
               style::Hint("Use " + style::Cmd("kiv restart " + name) + " to restart it\n"));
}

void Cli_Rename(const CLIPtr& cli, const Target& target) {
    underFreeName(cli, target, "rename <old> <new>",
                  [](Worker& w, const std::string& from, const std::string& to) {
                      {
                          auto edit = w.Edit();
                          if (edit->Prefix == edit->Name) edit->Prefix = to;
                          edit->Name = to;
                      }
                      workers::NotifyStateChange(); // a start may wait for this name
                      return style::Ok("Renamed " + style::Worker(from) + " → " +
                                       style::Worker(to) + "\n");
                  });
}

void Cli_Copy(const CLIPtr& cli, const Target& target) {
    underFreeName(
        cli, target, "copy <name> <newname>",
        [](Worker& src, const std::string& from, const std::string& to) {
            const std::shared_ptr<Worker> copy = copyOf(src, to);
            const auto settings = copy->Settings();
            const workers::Holding after{workers::EffectiveUserOf(settings->User, settings->Path),
                                         settings->Instances};
            if (auto refusal = workers::UserLimitRefusalLocked(copy.get(), std::nullopt, after);
                !refusal.empty())
                return refusal;
            workers::RegisterWorkerLocked(copy);
            return style::Ok("Copied " + style::Worker(from) + " → " + style::Worker(to) +
                             " (stopped)\n") +
                   style::Hint("Run " + style::Cmd("kiv start " + to) + " to start it\n");
        });
}

} // namespace kiv::handlers
