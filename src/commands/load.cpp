// The commands that take a configuration file as a whole: load, boot, check and unload.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "commands/authority.hpp"
#include "commands/commands.hpp"
#include "commands/reload.hpp"
#include "commands/reload_actions.hpp"
#include "commands/waves.hpp"
#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "global/paths.hpp"
#include "global/recover.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

namespace kiv::commands {

namespace {

using global::kFailMark;
using global::kHintMark;
using global::kOkMark;
using global::kWarnMark;

std::string missingPath(std::string_view command) {
    return style::Fail("Config file path is missing\n") +
           style::Hint("Usage: " + style::Cmd("kiv " + std::string(command) + " <file.conf>") +
                       "\n");
}

// The file's identity: an absolute argument as given, a relative one joined with the
// client's working directory and cleaned.
std::string resolveConfPath(const global::CLI& cli) {
    // The parameter list must not be empty here. Both callers, readConfFile and Cli_Unload, test
    // for that first. The resulting string also matters to Cli_Unload, which compares it with ==
    // against the file recorded for each worker.
    const std::string& p = cli.Params.front();
    if (p.starts_with("/")) return p;
    return text::JoinPath(cli.Path, p);
}

std::string parseFailure(const std::string& error) {
    return std::string(kFailMark) + error + "\n" + std::string(kHintMark) +
           "Check the file path and syntax\n";
}

// Tests existence alone, following links. A path that cannot be reached for lack of permission
// gives false as well.
bool statOK(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The executable found in the daemon's search path, or "".
std::string lookPath(const std::string& exec) {
    const char* env = std::getenv("PATH");
    // An empty entry in the search path stands for the current directory, so it is searched as
    // ".".
    for (const auto& dir : text::Split(env ? env : "", ":")) {
        const std::string candidate = text::JoinPath(dir.empty() ? "." : dir, exec);
        struct stat st {};
        // The regular-file test is needed because directories usually carry the execute bit too
        // and would pass access().
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Where a load would look for the block's program; "" when there is nothing to check.
std::string programCandidate(const Config& block) {
    // With blockPath "/srv/app", the exec "bin/run" gives "/srv/app/bin/run". A bare "node" gives
    // the search path's match if there is one, else "/srv/app/node". An absolute exec is returned
    // unchanged.
    const std::string exec = block.GetString("exec");
    const std::string dir = blockPath(block);
    if (exec.empty() || exec.starts_with("/")) return exec;
    if (exec.find('/') == std::string::npos) {
        if (auto found = lookPath(exec); !found.empty()) return found;
        // A bare name that is not in the search path and has no directory to join gives "", so
        // Cli_Check prints no warning for it.
        return dir.empty() ? "" : text::JoinPath(dir, exec);
    }
    return dir.empty() ? exec : text::JoinPath(dir, exec);
}

struct ConfFile {
    std::string path;
    Config config;
    FileAuthorities authorities;
};

// The file named by the first parameter, parsed; nothing after the final failure line.
std::optional<ConfFile> readConfFile(const global::CLI& cli, std::string_view command) {
    // On each failure the final line is already written before nullopt is returned, so callers
    // just return and write nothing more.
    if (cli.Params.empty()) {
        cli.Write(missingPath(command));
        return std::nullopt;
    }
    ConfFile f{resolveConfPath(cli), {}, {}};
    // The authorities go in empty next to the path and stay with the parsed file, because Cli_Load
    // hands them to blockForFile for each block.
    auto parsed = loadConfFor(cli, f.path, f.authorities);
    if (!parsed) {
        cli.Write(parseFailure(parsed.error()));
        return std::nullopt;
    }
    f.config = std::move(*parsed);
    return f;
}

} // namespace

// Parses the file, runs its worker blocks through runWorkerBlocks and ends with one summary line.
// Cli_Boot comes through here too, with its own path in Params.
void Cli_Load(const CLIPtr& cli) {
    auto conf = readConfFile(*cli, "load");
    if (!conf) return;
    const std::string& path = conf->path;
    const Config* file = &conf->config;
    cli->ConfFile = path;
    workers::EmitWorkerLog("load", "", -1, 0, path);
    cli->Write(style::Dim("▸") + " Config loaded: " + style::Path(path) + "\n", true);
    // A file without worker blocks ends here with a warning as its final line, before the watcher
    // sync and the dashboard broadcast.
    if (!file->Has("worker")) {
        cli->Write(
            style::Warn("No " + style::Value("worker { }") + " blocks found in " +
                        style::Path(path) + "\n") +
            style::Hint("Add a " + style::Value("worker { }") + " block to define a process\n"));
        return;
    }
    // Everything the blocks write is progress; the summary is the only final line.
    const auto blocksCLI = progressOnly(*cli);
    const auto blocks = workerBlocks(*file);
    if (auto warnings = switchValueWarnings(blocks, path); !warnings.empty())
        cli->Write(warnings, true);
    const int64_t limit = startConcurrency(file);
    // The note appears when blocks can really overlap: 3 blocks under a limit of 1 start without
    // it, as does a single block under any limit.
    if (blocks.size() > 1 && limit != 1)
        cli->Write(style::Dim("▸") + " Starting " + style::Value(std::to_string(blocks.size())) +
                       " workers in parallel" + concurrencyNote(limit, blocks.size()) + "\n",
                   true);
    // The steady clock keeps the reported duration right even if the system time is changed during
    // the load.
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcomes =
        runWorkerBlocks(blocksCLI, blocks, limit, [&](const CLIPtr& record, const Config& block) {
            // When blockForFile yields nothing, this block is not reloaded, and the lambda returns
            // without stopping the other blocks.
            if (auto allowed = blockForFile(*record, block, conf->authorities))
                reloadWorker(record, *allowed, false);
        });
    cli->Write(style::Dim("▸") + " All workers loaded — " +
               startSummary(outcomes, std::chrono::steady_clock::now() - t0) + "\n");
    syncConfWatchers();
    // The task captures nothing, so it does not depend on this command's locals or client still
    // being alive.
    global::Go("dashboard broadcast", [] { BroadcastDashConfigs(); });
}

void Cli_Boot(const CLIPtr& cli) {
    const std::string path(global::SystemConfigFile);
    // A missing system file is a warning and a normal return, not a failed load.
    if (!statOK(path)) {
        cli->Write(style::Warn("No config at " + style::Path(path) + "\n"));
        return;
    }
    cli->Params = {path};
    Cli_Load(cli);
}

// Reads the file the way Cli_Load does, but reports what a load would do with each block and
// starts nothing.
void Cli_Check(const CLIPtr& cli) {
    auto conf = readConfFile(*cli, "check");
    if (!conf) return;
    const std::string& path = conf->path;
    const Config* file = &conf->config;
    if (!file->Has("worker")) {
        cli->Write(style::Warn("No " + style::Value("worker { }") + " blocks found in " +
                               style::Path(path) + "\n"));
        return;
    }
    const auto blocks = workerBlocks(*file);
    if (auto warnings = switchValueWarnings(blocks, path); !warnings.empty())
        cli->Write(warnings, true);
    for (const auto& block : blocks) {
        const std::string name = blockName(block);
        std::string report;
        // The name is validated before the registry lookup, so an invalid one is reported with its
        // reason and not as a new worker.
        if (auto bad = workers::ValidateWorkerName(name); !bad) {
            report = std::string(kFailMark) + bad.error() + " — a load skips this block";
        } else if (workers::FindByName(name)) {
            report = style::Dim("=") + " " + style::Worker(name) + " — exists (would reload)";
        } else {
            report = style::Good("+") + " " + style::Worker(name) + " — new worker";
        }
        // The origin is shown when a block records one that differs from the file being checked.
        if (const auto origin = block.GetString(config_parser::kOriginKey);
            !origin.empty() && origin != path)
            report += " " + style::Dim("(from " + origin + ")");
        if (auto candidate = programCandidate(block); !candidate.empty() && !statOK(candidate))
            report += " " + std::string(kWarnMark) + "exec not found at " + candidate;
        cli->Write("  " + report + "\n", true);
    }
    // The count covers every block, including those reported above as skipped for a bad name.
    cli->Write(style::Dim("▸") + " Config " + style::Path(path) + " — syntax OK, " +
               std::to_string(blocks.size()) + " worker(s)\n");
}

// Works from the registry and does not read the file, so workers can be unloaded after their file
// was deleted or no longer parses.
void Cli_Unload(const CLIPtr& cli) {
    if (cli->Params.empty()) {
        cli->Write(missingPath("unload"));
        return;
    }
    const std::string path = resolveConfPath(*cli);
    workers::EmitWorkerLog("unload", "", -1, 0, path);
    std::vector<workers::WorkerPtr> declared;
    for (const auto& w : workers::RegistrySnapshot()) {
        if (w->Settings()->ConfFile == path) declared.push_back(w);
    }
    if (declared.empty()) {
        cli->Write(style::Warn("No workers loaded from " + style::Dim(path) + "\n"));
        return;
    }
    const auto record = progressOnly(*cli);
    // Workers are stopped before they are unregistered and outside registryMutex, so a slow stop
    // does not hold up others who need the registry.
    workers::ForEachParallel(
        declared.size(), [&](size_t i) { declared[i]->Stop(record); }, 0, "unload stop of worker");
    std::string names;
    {
        // One lock spans the whole loop, so anyone else taking the mutex sees either all of these
        // workers or none of them.
        std::lock_guard lk(workers::registryMutex);
        for (const auto& w : declared)
            workers::UnregisterWorkerLocked(w);
    }
    for (const auto& w : declared) {
        // The separator closes and reopens the style markers that the final line puts around the
        // list: names a and b become "[ç6-açR-, ç6-bçR-]", leaving the comma unstyled.
        names += (names.empty() ? "" : "çR-, ç6-") + w->Settings()->Name;
    }
    cli->Write(style::Ok("[ç6-" + names + "çR-] unloaded from " + style::Dim(path) + "\n"));
    syncConfWatchers();
}

} // namespace kiv::commands
