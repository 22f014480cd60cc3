#include "cli/help.hpp"

#include <algorithm>

#include "cli/output.hpp"
#include "global/global.hpp"
#include "global/version.hpp"
#include "workers/runflags.hpp"

namespace kiv::cli {

const std::vector<helpRow> helpRows = {
    {{"run"}, "run <exec> [args] [flags]  Create and start a worker from CLI"},
    {{"start"}, "start <name>               Start a registered (stopped) worker"},
    {{"stop"}, "stop <name>             Stop a process"},
    {{"restart"}, "restart <name>          Re-read config and restart a process"},
    {{}, "    --force             purge & recreate from the conf file"},
    {{}, "    --no-reload         restart without re-reading config"},
    {{"remove", "rm"}, "remove <name>           Remove a process  (alias: rm)"},
    {{"list", "ls", "status"}, "list [--origin]         List all processes  (aliases: ls, status)"},
    {{"load"}, "load <config>           Load a config file"},
    {{"unload"}, "unload <config>         Stop and remove all workers from a config file"},
    {{"reload"}, "reload [config|worker]  Apply config changes without a full restart"},
    {{"log"}, "log <name> [--err] [-n] Follow a worker's log (-n: print the tail and exit)"},
    {{"grep"}, "grep <name> <pattern>   Search a worker's log"},
    {{"gui"}, "gui                     Show GUI URL (starts if not running)"},
    {{}, "gui stop                Stop the GUI server"},
    {{"monitor"}, "monitor                 Live terminal dashboard (Ctrl+C to exit)"},
    {{"exit"}, "exit daemon             Stop the daemon and all processes"},
    {{"shutdown"}, "shutdown [--silent]     Graceful shutdown with confirmation"},
    {{"upgrade"}, "upgrade [--yes]         Update KIV to the latest release (stops all workers)"},
    {{}, "    --force             reinstall the same version"},
    {{"uninstall"}, "uninstall [--purge]     Remove KIV from the system"},
    {{"stopall"}, "stopall                 Stop all processes", true},
    {{"boot"}, "boot                    Reload /etc/kiv/kiv.conf at runtime", true},
    {{}, "reload -all             Re-read all root config files (re-expands includes)", true},
    {{"check"},
     "check <config>          Parse a config file and report problems, changing nothing",
     true},
    {{"convert"}, "convert <pm2 config>    Convert a PM2 config to KIV syntax", true},
    {{"healconf"},
     "healconf [file] [--yes]    Check a config, explain and fix what this version reads "
     "differently"},
    {{"verify"},
     "verify <file> <file.sig>  Check a release signature against the key built into this binary",
     true},
    {{"update"}, "update <name> [flags]   Update worker config and reload", true},
    {{}, "    --no-restart        (update only, do not reload)", true},
    {{"saveconf", "save"}, "saveconf                Save workers back to their conf files", true},
    {{}, "saveconf <worker> <file> Save a specific worker to a file", true},
    {{}, "log <name> [--grep <pat>]  Follow a worker's log with a filter", true},
    {{"env"}, "env <name>              Show effective environment", true},
    {{"info"}, "info <name>             Show worker config", true},
    {{"wait"}, "wait <name>             Wait for worker to be running", true},
    {{"rename"}, "rename <old> <new>      Rename a worker", true},
    {{"copy"}, "copy <name> <newname>   Clone worker config (stopped)", true},
    {{"ephemeral"},
     "ephemeral               List workers a daemon restart would NOT bring back",
     true},
    {{"workercount"},
     "workercount             Print the number of registered workers (for scripts)",
     true},
    {{"version"},
     "version                 Show the DAEMON's version (asks the daemon; -v shows both)",
     true},
};

namespace {

using Lines = std::vector<std::string>;

// The commands whose help is a usage line, a blank line and one sentence.
Lines brief(std::string usage, std::string sentence) {
    return {std::move(usage), "", std::move(sentence)};
}

std::unordered_map<std::string, Lines> buildCommandHelp() {
    const std::string listSentence =
        "Show every worker with state, instances, uptime, memory and connections.";
    const std::string removeSentence = "Stop a worker and remove it from the registry.";
    std::unordered_map<std::string, Lines> h;
    h["start"] =
        brief("Usage: kiv start <name>", "Start a registered worker that is currently stopped.");
    h["stop"] = brief("Usage: kiv stop <name>", "Stop a worker and its children.");
    h["stopall"] = brief("Usage: kiv stopall", "Stop every worker. The daemon keeps running.");
    h["remove"] = brief("Usage: kiv remove <name>   (alias: rm)", removeSentence);
    h["rm"] = brief("Usage: kiv rm <name>   (alias of remove)", removeSentence);
    h["ls"] = brief("Usage: kiv ls   (alias of list)", listSentence);
    h["status"] = brief("Usage: kiv status   (alias of list)", listSentence);
    h["boot"] = brief("Usage: kiv boot", "Load /etc/kiv/kiv.conf into the running daemon. Workers "
                                         "already running are left alone.");
    h["unload"] = brief("Usage: kiv unload <file.conf>",
                        "Stop and remove every worker that was loaded from this config file.");
    h["save"] =
        brief("Usage: kiv save   (alias of saveconf)", "Write workers back to their conf files.");
    h["grep"] = brief("Usage: kiv grep <name> <pattern>",
                      "Search a worker's log and print matching lines.");
    h["env"] = brief("Usage: kiv env <name>",
                     "Show the environment a worker's children actually run with. Values of "
                     "secret-looking keys are masked.");
    h["info"] = brief("Usage: kiv info <name>", "Show a worker's full effective configuration.");
    h["wait"] = brief("Usage: kiv wait <name>",
                      "Block until the worker reaches running state. Useful in scripts and "
                      "deploys.");
    h["rename"] = brief("Usage: kiv rename <old> <new>",
                        "Rename a worker in the running daemon. Update the conf file too, or the "
                        "old name returns on the next load.");
    h["copy"] = brief("Usage: kiv copy <name> <newname>",
                      "Clone a worker's configuration under a new name. The clone starts "
                      "stopped.");
    h["check"] = brief("Usage: kiv check <file.conf>",
                       "Parse a config file and report problems without loading it. Changes "
                       "nothing.");
    h["monitor"] = brief("Usage: kiv monitor", "Live terminal dashboard. Ctrl+C to exit.");
    h["version"] = brief("Usage: kiv version", "Print the daemon version. `kiv --version` prints "
                                               "both CLI and daemon.");
    h["workercount"] = brief("Usage: kiv workercount",
                             "Print the number of loaded workers. Intended for scripts.");

    h["upgrade"] = {
        "Usage: kiv upgrade [--yes] [--force] [--version X.Y.Z] [--allow-downgrade]",
        "",
        "Install the latest published release, or the one named by --version, after checking "
        "the signed manifest and the signed installer against the key built into this binary.",
        "",
        "  --yes, -y          do not ask for confirmation (stops the daemon and every worker "
        "for a few seconds)",
        "  --force            reinstall the same version",
        "  --version X.Y.Z    install that version (the last three releases stay published — "
        "your rollback)",
        "  --allow-downgrade  install an older version than the one running",
        "",
        "Exit status: 0 installed and the daemon is back; 1 nothing was installed; 2 installed "
        "but the daemon did not come back.",
        "After installing, the new binary runs `healconf --check` on /etc/kiv/kiv.conf.",
    };
    h["uninstall"] = {
        "Usage: kiv uninstall [--purge]",
        "",
        "Remove the KIV binary and ~/.kiv/.",
        "",
        "  --purge      also remove the init service, /etc/kiv and /var/log/kiv.log",
        "",
        "Stops the daemon and all workers. --purge deletes your worker configs.",
    };
    h["shutdown"] = {
        "Usage: kiv shutdown [--silent]",
        "",
        "Stop the daemon and every worker, with a confirmation prompt.",
        "",
        "  --silent     do not prompt, do not report the worker count",
    };
    h["exit"] = {
        "Usage: kiv exit daemon | kiv exit <worker>",
        "",
        "`exit daemon` stops the daemon and every worker it runs.",
        "`exit <worker>` is an alias for `kiv stop <worker>`.",
    };
    h["run"] = {
        "Usage: kiv run <exec> [args] [flags]",
        "",
        "Create and start a worker from the command line. The worker exists only",
        "in the running daemon — put it in a conf file under /etc/kiv/kiv.conf.d/",
        "if it should survive a daemon restart.",
    };
    h["restart"] = {
        "Usage: kiv restart <name> [--force] [--no-reload]",
        "",
        "Re-read the worker's config file, apply any changes, and restart it.",
        "",
        "  --force       purge the worker from the registry and recreate it from",
        "                the conf file (use after a rename, or when in doubt)",
        "  --no-reload   restart the running processes without re-reading config",
        "",
        "Workers started ad-hoc with `kiv run` have no conf file, so there is",
        "nothing to re-read and the restart is always a plain bounce.",
    };
    h["list"] = {
        "Usage: kiv list [--origin]   (aliases: ls, status)",
        "",
        listSentence,
        "",
        "  --origin   also show the conf file each worker was loaded from, or",
        "             that it came from `kiv run` and has no file to reload it",
        "             from. See `kiv ephemeral`.",
    };
    h["load"] = {
        "Usage: kiv load <file.conf>",
        "",
        "Start the workers declared in a config file. Workers already running are",
        "skipped, not restarted.",
        "",
        "This is NOT boot persistence: a worker loaded this way lives only in the",
        "running daemon and is gone after a daemon restart. Symlink the file into",
        "/etc/kiv/kiv.conf.d/ if it should come back.",
    };
    h["reload"] = {
        "Usage: kiv reload [file.conf | <worker>] [--force] [--all]",
        "",
        "Re-read config and apply only what changed. With no argument, re-reads",
        "every root config file and re-expands their includes.",
        "",
        "  --force      stop, purge and recreate rather than diffing",
        "  --all        same as passing no argument",
        "",
        "Changes that the running process snapshots at startup (exec, env, user,",
        "path) restart it; lighter changes (log paths, watcher, vanguard, statsd,",
        "listeners) are applied without touching the child processes.",
    };
    h["ephemeral"] = {
        "Usage: kiv ephemeral",
        "",
        "List the registered workers the boot config would not recreate: those",
        "started with `kiv run`, and those loaded from a conf file that",
        "/etc/kiv/kiv.conf does not include.",
        "",
        "They exist only in the running daemon. Stopping it — `kiv exit daemon`,",
        "`systemctl restart kiv`, `kiv upgrade` — does not stop them, it deletes",
        "them: they are not listed as stopped afterwards, they are simply gone.",
        "",
        "The same warning prints by itself before anything that stops the daemon.",
    };
    h["update"] = {
        "Usage: kiv update <name> [flags] [--no-restart]",
        "",
        "Change a running worker's settings and reload it.",
        "",
        "  --no-restart   apply the change but do not reload",
        "",
        "This edits the running daemon, not your conf file — use `kiv saveconf`",
        "to write it back.",
    };
    h["saveconf"] = {
        "Usage: kiv saveconf [<worker> <file.conf>]   (alias: save)",
        "",
        "Write workers back to their conf files. With a worker and a file, saves",
        "just that worker to that file.",
    };
    h["log"] = {
        "Usage: kiv log <name> [--err] [--grep <pattern>] [--no-follow]",
        "",
        "Follow a worker's log (a rotation is followed into the new file).",
        "",
        "  --err            follow the error log instead",
        "  --grep <pattern> only show matching lines",
        "  --no-follow, -n  print the recent tail and exit — use this in scripts and pipes",
    };
    h["convert"] = {
        "Usage: kiv convert <ecosystem.config.js|json> [output]",
        "",
        "Convert a PM2 config into KIV conf syntax and print it (or write it to output, then "
        "check it). A PM2 file in script form (.js, .cjs, .mjs) is evaluated on this machine "
        "with your own `node`. Same as `kiv healconf` on a PM2 file.",
    };
    h["verify"] = {
        "Usage: kiv verify <file> <file.sig>",
        "",
        "Check a detached ed25519 signature against the release key compiled into this binary.",
        "Every published release file (metadata.json, install.sh, the connectors) has one at "
        "<url>.sig;",
        "`kiv upgrade` checks them itself, the connectors' -update calls this, and you can check "
        "a",
        "downloaded binary by hand. Exit 0 when valid, 1 when not.",
        "",
        "Key fingerprint (SHA-256 of the public key): see `kiv --version` or the downloads page.",
    };
    h["healconf"] = {
        "Usage: kiv healconf [file] [--yes] [--check] [--output <file>]",
        "",
        "Check a config file and everything it includes; explain each problem and offer the fix.",
        "",
        "Finds: syntax the daemon rejects, unknown or misspelled keys (renamed on request), keys "
        "brought from",
        "other tools, booleans the daemon would read as false, paths/users/env files that do not "
        "exist,",
        "settings this version reads differently (a root-owned path without `user`, an "
        "error-restart limit",
        "without `err_grace`), listeners that trust X-Forwarded-For, secrets in a world-readable "
        "file.",
        "Runs as you, on your files — no daemon, no root needed to look. Edits are made in place "
        "with a",
        "backup beside the file.",
        "",
        "  (no file)        /etc/kiv/kiv.conf, else ~/.kiv/config.conf",
        "  --yes, -y        apply every safe fix without asking",
        "  --check, -n      report only; exit 1 if errors remain (CI, pre-reload)",
        "  --output <file>  for a PM2 file: write the converted config there",
        "",
        "A PM2 ecosystem file (.js/.cjs/.mjs/.json) is converted instead of checked.",
    };
    h["gui"] = {
        "Usage: kiv gui [stop]",
        "",
        "Print the web GUI URL, starting the GUI if it is not running.",
        "",
        "Never expose the GUI directly to the internet — put it behind a proxy.",
    };
    return h;
}

std::string versionTitle() {
    return std::string("KIV v") + global::Version + " — ";
}

int stdoutColumns() {
    return terminalSize().first;
}

} // namespace

const std::unordered_map<std::string, std::vector<std::string>> commandHelp = buildCommandHelp();

std::vector<std::string> hiddenCommands() {
    std::vector<std::string> out;
    for (const auto& r : helpRows)
        if (r.hidden && !r.names.empty()) out.push_back(r.names.front());
    return out;
}

std::vector<std::string> unknownFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (!a.empty() && a[0] == '-' &&
            std::find(allowed.begin(), allowed.end(), a) == allowed.end())
            out.push_back(a);
    return out;
}

std::string helpText(bool full) {
    std::string out =
        versionTitle() + "Kivrunner\n\nUsage:\n  kiv [command] [options]\n\nCommands:\n";
    for (const auto& r : helpRows)
        if (full || !r.hidden) out += "  " + r.text + "\n";
    out += "\nFlags:\n";
    out += "  -v, --version           Show version\n";
    out += "  -h, --help              Show this help; after any command, that command's help\n";
    if (!full) {
        auto hidden = hiddenCommands();
        std::string names;
        for (size_t i = 0; i < hidden.size() && i < 5; ++i) {
            if (i) names += ", ";
            names += hidden[i];
        }
        if (hidden.size() >= 6) names += ", …";
        out += "      --full              Show all commands (" + std::to_string(hidden.size()) +
               " more: " + names + ")\n";
    }
    return out;
}

std::string flagListText(const std::vector<std::string>& names, int columns) {
    if (names.empty()) return {};
    const size_t width = columns < 40 ? 80 : static_cast<size_t>(columns);
    std::string out = "\n  Flags (" + std::to_string(names.size()) + "):\n";
    std::string line = "   ";
    for (const auto& n : names) {
        if (width - 2 < line.size() + n.size() + 1) {
            out += line + "\n";
            line = "   ";
        }
        line += " " + n;
    }
    if (line.find_first_not_of(' ') != std::string::npos) out += line + "\n";
    out += "\n  A flag not in this list is refused, not ignored.\n";
    return out;
}

std::string commandHelpText(std::string_view command, int columns) {
    auto it = commandHelp.find(std::string(command));
    if (it == commandHelp.end()) {
        if (global::LooksLikeSignal(command))
            return "Usage: kiv <SIGNAL> <worker>[#N]\n\n"
                   "Send a signal to a worker's children, or to one instance with #N.\n"
                   "Example: kiv SIGHUP myworker      kiv SIGUSR1 myworker#2\n";
        return helpText(true);
    }
    std::string out = versionTitle() + it->first + "\n\n";
    for (const auto& l : it->second)
        out += l.empty() ? "\n" : "  " + l + "\n";
    if (command == "run") out += flagListText(workers::runFlagNames, columns);
    if (command == "update") out += flagListText(workers::updateFlagNames, columns);
    return out;
}

std::string refusalText(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed, int columns) {
    auto unknown = unknownFlags(args, allowed);
    if (unknown.empty()) return {};
    std::string out = "Error: unknown flag ";
    for (size_t i = 0; i < unknown.size(); ++i)
        out += (i ? ", " : "") + unknown[i];
    out += " for 'kiv ";
    out.append(command).append("'\n\n");
    return out + commandHelpText(command, columns);
}

void printHelp(bool full) {
    writeOut(helpText(full));
}

void printCommandHelp(std::string_view command) {
    writeOut(commandHelpText(command, stdoutColumns()));
}

void printFlagList(const std::vector<std::string>& names) {
    writeOut(flagListText(names, stdoutColumns()));
}

bool rejectUnknownFlags(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed) {
    std::string text = refusalText(command, args, allowed, stdoutColumns());
    if (text.empty()) return true;
    writeOut(text);
    return false;
}

} // namespace kiv::cli
