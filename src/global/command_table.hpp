// Every command of the client and the daemon, one entry each: its words, who may run it, how the
// worker it acts on is found, which daemon handler runs it, and its help. The dispatcher, the
// level check, the general help, each command's own help, the client's list of command words and
// the "Did you mean" hints all read this table, so a command or an alias added to its entry is
// known everywhere at once. A new command the daemon runs also needs a `Handler` value, bound to
// its function in handlers::handlerOf.
//
// The table is constant data: nothing is built at start, so a client that only prints its
// version pays nothing for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::global {

// Who may run a command when the caller is not root.
enum class Level : uint8_t {
    Anyone = 0,
    Owner = 1,   // the owner of the worker it acts on
    OwnUser = 2, // anyone, but "-user" may name only the caller
    Root = 3,
};

// How the dispatcher finds the worker a command acts on, so that the worker it authorises is
// the one the handler gets.
enum class Resolve : uint8_t {
    None,
    FirstNameOrID, // the first word, by name and then by ID
    FirstName,     // the first word, by name only
    RestartName,   // the first non-empty word that is not a flag, by name only
};

// The daemon handler of a command; None for a command the client runs itself.
enum class Handler : uint8_t {
    None,
    Banner,
    Version,
    List,
    Info,
    Log,
    Grep,
    Env,
    Wait,
    Run,
    Start,
    Stop,
    StopAll,
    Remove,
    Update,
    Rename,
    Copy,
    Restart,
    Reload,
    Check,
    Load,
    Boot,
    Unload,
    SaveConf,
    Ephemeral,
    WorkerCount,
    Gui,
    Exit,
    Convert,
    Monitor,
};

// One line of the general help.
struct HelpRow {
    int page = 0; // its place on the page, in ascending order; 0: right after the row before it
    std::string_view text = {};
    bool hidden = false; // shown only with "--full"
};

struct CommandInfo {
    std::string_view name = {};  // empty: the bare `kiv` call, which is not a command word
    const char* aliases[2] = {}; // null after the last one
    Level level = Level::Owner;
    Resolve resolve = Resolve::None;
    Handler handler = Handler::None;
    // The command's own help: "Usage: <usage>", the aliases, a blank line, then each line of
    // `help` (every one ends in a line feed; an empty one is a blank line).
    std::string_view usage = {};
    std::string_view help = {};
    // Its rows of the general help; the first one is the row that names the command.
    HelpRow rows[3] = {};
    // An alias's own help: "Usage: kiv <alias><aliasArgs>   (alias of <name>)", a blank line
    // and `aliasHelp`.
    std::string_view aliasArgs = {};
    std::string_view aliasHelp = {};
};

// In the order the client's command words are listed, aliases after their command: a "Did you
// mean" between two words equally close picks the earlier one.
// clang-format off
inline constexpr CommandInfo commandTable[] = {
    {.name = "", .level = Level::Anyone, .handler = Handler::Banner},
    {
        .name = "run", .level = Level::OwnUser, .handler = Handler::Run,
        .usage = "kiv run <exec> [args] [flags]",
        .help =
            "Create and start a worker from the command line. The worker exists only\n"
            "in the running daemon — put it in a conf file under /etc/kiv/kiv.conf.d/\n"
            "if it should survive a daemon restart.\n",
        .rows = {{10, "run <exec> [args] [flags]  Create and start a worker from CLI"}},
    },
    {
        .name = "start", .resolve = Resolve::FirstNameOrID, .handler = Handler::Start,
        .usage = "kiv start <name>",
        .help = "Start a registered worker that is currently stopped.\n",
        .rows = {{20, "start <name>               Start a registered (stopped) worker"}},
    },
    {
        .name = "stop", .resolve = Resolve::FirstNameOrID, .handler = Handler::Stop,
        .usage = "kiv stop <name>",
        .help = "Stop a worker and its children.\n",
        .rows = {{30, "stop <name>             Stop a process"}},
    },
    {
        .name = "stopall", .level = Level::Root, .handler = Handler::StopAll,
        .usage = "kiv stopall",
        .help = "Stop every worker. The daemon keeps running.\n",
        .rows = {{180, "stopall                 Stop all processes", true}},
    },
    {
        .name = "restart", .resolve = Resolve::RestartName, .handler = Handler::Restart,
        .usage = "kiv restart <name> [--force] [--no-reload]",
        .help =
            "Re-read the worker's config file, apply any changes, and restart it.\n"
            "\n"
            "  --force       purge the worker from the registry and recreate it from\n"
            "                the conf file (use after a rename, or when in doubt)\n"
            "  --no-reload   restart the running processes without re-reading config\n"
            "\n"
            "Workers started ad-hoc with `kiv run` have no conf file, so there is\n"
            "nothing to re-read and the restart is always a plain bounce.\n",
        .rows = {{40, "restart <name>          Re-read config and restart a process"},
                 {0, "    --force             purge & recreate from the conf file"},
                 {0, "    --no-reload         restart without re-reading config"}},
    },
    {
        .name = "remove", .aliases = {"rm"}, .resolve = Resolve::FirstNameOrID,
        .handler = Handler::Remove,
        .usage = "kiv remove <name>",
        .help = "Stop a worker and remove it from the registry.\n",
        .rows = {{50, "remove <name>           Remove a process  (alias: rm)"}},
        .aliasArgs = " <name>",
        .aliasHelp = "Stop a worker and remove it from the registry.\n",
    },
    {
        .name = "list", .aliases = {"ls", "status"}, .level = Level::Anyone,
        .handler = Handler::List,
        .usage = "kiv list [--origin]",
        .help =
            "Show every worker with state, instances, uptime, memory and connections.\n"
            "\n"
            "  --origin   also show the conf file each worker was loaded from, or\n"
            "             that it came from `kiv run` and has no file to reload it\n"
            "             from. See `kiv ephemeral`.\n",
        .rows = {{60, "list [--origin]         List all processes  (aliases: ls, status)"}},
        .aliasHelp = "Show every worker with state, instances, uptime, memory and connections.\n",
    },
    {
        .name = "log", .level = Level::Anyone, .handler = Handler::Log,
        .usage = "kiv log <name> [--err] [--grep <pattern>] [--no-follow]",
        .help =
            "Follow a worker's log (a rotation is followed into the new file).\n"
            "\n"
            "  --err            follow the error log instead\n"
            "  --grep <pattern> only show matching lines\n"
            "  --no-follow, -n  print the recent tail and exit — use this in scripts and pipes\n",
        .rows = {{100, "log <name> [--err] [-n] Follow a worker's log (-n: print the tail and exit)"},
                 {270, "log <name> [--grep <pat>]  Follow a worker's log with a filter", true}},
    },
    {
        .name = "info", .level = Level::Anyone, .handler = Handler::Info,
        .usage = "kiv info <name>",
        .help = "Show a worker's full effective configuration.\n",
        .rows = {{290, "info <name>             Show worker config", true}},
    },
    {
        .name = "boot", .level = Level::Root, .handler = Handler::Boot,
        .usage = "kiv boot",
        .help = "Load /etc/kiv/kiv.conf into the running daemon. Workers already running are "
                "left alone.\n",
        .rows = {{190, "boot                    Reload /etc/kiv/kiv.conf at runtime", true}},
    },
    {
        .name = "load", .level = Level::Root, .handler = Handler::Load,
        .usage = "kiv load <file.conf>",
        .help =
            "Start the workers declared in a config file. Workers already running are\n"
            "skipped, not restarted.\n"
            "\n"
            "This is NOT boot persistence: a worker loaded this way lives only in the\n"
            "running daemon and is gone after a daemon restart. Symlink the file into\n"
            "/etc/kiv/kiv.conf.d/ if it should come back.\n",
        .rows = {{70, "load <config>           Load a config file"}},
    },
    {
        .name = "unload", .level = Level::Root, .handler = Handler::Unload,
        .usage = "kiv unload <file.conf>",
        .help = "Stop and remove every worker that was loaded from this config file.\n",
        .rows = {{80, "unload <config>         Stop and remove all workers from a config file"}},
    },
    {
        .name = "reload", .level = Level::Root, .handler = Handler::Reload,
        .usage = "kiv reload [file.conf | <worker>] [--force] [--all]",
        .help =
            "Re-read config and apply only what changed. With no argument, re-reads\n"
            "every root config file and re-expands their includes.\n"
            "\n"
            "  --force      stop, purge and recreate rather than diffing\n"
            "  --all        same as passing no argument\n"
            "\n"
            "Changes that the running process snapshots at startup (exec, env, user,\n"
            "path) restart it; lighter changes (log paths, watcher, vanguard, statsd,\n"
            "listeners) are applied without touching the child processes.\n",
        .rows = {{90, "reload [config|worker]  Apply config changes without a full restart"},
                 {200, "reload -all             Re-read all root config files (re-expands "
                       "includes)", true}},
    },
    {
        .name = "saveconf", .aliases = {"save"}, .level = Level::Root,
        .handler = Handler::SaveConf,
        .usage = "kiv saveconf [<worker> <file.conf>]",
        .help =
            "Write workers back to their conf files. With a worker and a file, saves\n"
            "just that worker to that file.\n",
        .rows = {{260, "saveconf                Save workers back to their conf files", true},
                 {0, "saveconf <worker> <file> Save a specific worker to a file", true}},
        .aliasHelp = "Write workers back to their conf files.\n",
    },
    {
        .name = "update", .resolve = Resolve::FirstNameOrID, .handler = Handler::Update,
        .usage = "kiv update <name> [flags] [--no-restart]",
        .help =
            "Change a running worker's settings and reload it.\n"
            "\n"
            "  --no-restart   apply the change but do not reload\n"
            "\n"
            "This edits the running daemon, not your conf file — use `kiv saveconf`\n"
            "to write it back.\n",
        .rows = {{250, "update <name> [flags]   Update worker config and reload", true},
                 {0, "    --no-restart        (update only, do not reload)", true}},
    },
    {
        .name = "gui", .level = Level::Root, .handler = Handler::Gui,
        .usage = "kiv gui [stop]",
        .help =
            "Print the web GUI URL, starting the GUI if it is not running.\n"
            "\n"
            "Never expose the GUI directly to the internet — put it behind a proxy.\n",
        .rows = {{120, "gui                     Show GUI URL (starts if not running)"},
                 {0, "gui stop                Stop the GUI server"}},
    },
    {
        .name = "monitor", .level = Level::Anyone, .handler = Handler::Monitor,
        .usage = "kiv monitor",
        .help = "Live terminal dashboard. Ctrl+C to exit.\n",
        .rows = {{130, "monitor                 Live terminal dashboard (Ctrl+C to exit)"}},
    },
    {
        .name = "exit", .level = Level::Root, .handler = Handler::Exit,
        .usage = "kiv exit daemon | kiv exit <worker>",
        .help =
            "`exit daemon` stops the daemon and every worker it runs.\n"
            "`exit <worker>` is an alias for `kiv stop <worker>`.\n",
        .rows = {{140, "exit daemon             Stop the daemon and all processes"}},
    },
    {
        .name = "version", .level = Level::Anyone, .handler = Handler::Version,
        .usage = "kiv version",
        .help = "Print the daemon version. `kiv --version` prints both CLI and daemon.\n",
        .rows = {{350, "version                 Show the DAEMON's version (asks the daemon; -v "
                       "shows both)", true}},
    },
    {
        .name = "grep", .level = Level::Anyone, .handler = Handler::Grep,
        .usage = "kiv grep <name> <pattern>",
        .help = "Search a worker's log and print matching lines.\n",
        .rows = {{110, "grep <name> <pattern>   Search a worker's log"}},
    },
    {
        .name = "env", .level = Level::Anyone, .handler = Handler::Env,
        .usage = "kiv env <name>",
        .help = "Show the environment a worker's children actually run with. Values of "
                "secret-looking keys are masked.\n",
        .rows = {{280, "env <name>              Show effective environment", true}},
    },
    {
        .name = "wait", .level = Level::Anyone, .handler = Handler::Wait,
        .usage = "kiv wait <name>",
        .help = "Block until the worker reaches running state. Useful in scripts and deploys.\n",
        .rows = {{300, "wait <name>             Wait for worker to be running", true}},
    },
    {
        .name = "rename", .resolve = Resolve::FirstName, .handler = Handler::Rename,
        .usage = "kiv rename <old> <new>",
        .help = "Rename a worker in the running daemon. Update the conf file too, or the old "
                "name returns on the next load.\n",
        .rows = {{310, "rename <old> <new>      Rename a worker", true}},
    },
    {
        .name = "copy", .resolve = Resolve::FirstName, .handler = Handler::Copy,
        .usage = "kiv copy <name> <newname>",
        .help = "Clone a worker's configuration under a new name. The clone starts stopped.\n",
        .rows = {{320, "copy <name> <newname>   Clone worker config (stopped)", true}},
    },
    {
        .name = "check", .level = Level::Root, .handler = Handler::Check,
        .usage = "kiv check <file.conf>",
        .help = "Parse a config file and report problems without loading it. Changes nothing.\n",
        .rows = {{210, "check <config>          Parse a config file and report problems, "
                       "changing nothing", true}},
    },
    {
        // The client converts by itself; the daemon's handler serves callers that ask it.
        .name = "convert", .level = Level::Root, .handler = Handler::Convert,
        .usage = "kiv convert <ecosystem.config.js|json> [output]",
        .help =
            "Convert a PM2 config into KIV conf syntax and print it (or write it to output, "
            "then check it). A PM2 file in script form (.js, .cjs, .mjs) is evaluated on this "
            "machine with your own `node`. Same as `kiv healconf` on a PM2 file.\n",
        .rows = {{220, "convert <pm2 config>    Convert a PM2 config to KIV syntax", true}},
    },
    {
        .name = "healconf",
        .usage = "kiv healconf [file] [--yes] [--check] [--output <file>]",
        .help =
            "Check a config file and everything it includes; explain each problem and offer "
            "the fix.\n"
            "\n"
            "Finds: syntax the daemon rejects, unknown or misspelled keys (renamed on request), "
            "keys brought from\n"
            "other tools, booleans the daemon would read as false, paths/users/env files that do "
            "not exist,\n"
            "settings this version reads differently (a root-owned path without `user`, an "
            "error-restart limit\n"
            "without `err_grace`), listeners that trust X-Forwarded-For, secrets in a "
            "world-readable file.\n"
            "Runs as you, on your files — no daemon, no root needed to look. Edits are made in "
            "place with a\n"
            "backup beside the file.\n"
            "\n"
            "  (no file)        /etc/kiv/kiv.conf, else ~/.kiv/config.conf\n"
            "  --yes, -y        apply every safe fix without asking\n"
            "  --check, -n      report only; exit 1 if errors remain (CI, pre-reload)\n"
            "  --output <file>  for a PM2 file: write the converted config there\n"
            "\n"
            "A PM2 ecosystem file (.js/.cjs/.mjs/.json) is converted instead of checked.\n",
        .rows = {{230, "healconf [file] [--yes]    Check a config, explain and fix what this "
                       "version reads differently"}},
    },
    {
        .name = "verify",
        .usage = "kiv verify <file> <file.sig>",
        .help =
            "Check a detached ed25519 signature against the release key compiled into this "
            "binary.\n"
            "Every published release file (metadata.json, install.sh, the connectors) has one at "
            "<url>.sig;\n"
            "`kiv upgrade` checks them itself, the connectors' -update calls this, and you can "
            "check a\n"
            "downloaded binary by hand. Exit 0 when valid, 1 when not.\n"
            "\n"
            "Key fingerprint (SHA-256 of the public key): see `kiv --version` or the downloads "
            "page.\n",
        .rows = {{240, "verify <file> <file.sig>  Check a release signature against the key "
                       "built into this binary", true}},
    },
    {
        .name = "upgrade",
        .usage = "kiv upgrade [--yes] [--force] [--version X.Y.Z] [--allow-downgrade]",
        .help =
            "Install the latest published release, or the one named by --version, after "
            "checking the signed manifest and the signed installer against the key built into "
            "this binary.\n"
            "\n"
            "  --yes, -y          do not ask for confirmation (stops the daemon and every "
            "worker for a few seconds)\n"
            "  --force            reinstall the same version\n"
            "  --version X.Y.Z    install that version (the last three releases stay "
            "published — your rollback)\n"
            "  --allow-downgrade  install an older version than the one running\n"
            "\n"
            "Exit status: 0 installed and the daemon is back; 1 nothing was installed; 2 "
            "installed but the daemon did not come back.\n"
            "After installing, the new binary runs `healconf --check` on /etc/kiv/kiv.conf.\n",
        .rows = {{160, "upgrade [--yes]         Update KIV to the latest release (stops all "
                       "workers)"},
                 {0, "    --force             reinstall the same version"}},
    },
    {
        .name = "uninstall",
        .usage = "kiv uninstall [--purge]",
        .help =
            "Remove the KIV binary and ~/.kiv/.\n"
            "\n"
            "  --purge      also remove the init service, /etc/kiv and /var/log/kiv.log\n"
            "\n"
            "Stops the daemon and all workers. --purge deletes your worker configs.\n",
        .rows = {{170, "uninstall [--purge]     Remove KIV from the system"}},
    },
    {
        .name = "shutdown",
        .usage = "kiv shutdown [--silent]",
        .help =
            "Stop the daemon and every worker, with a confirmation prompt.\n"
            "\n"
            "  --silent     do not prompt, do not report the worker count\n",
        .rows = {{150, "shutdown [--silent]     Graceful shutdown with confirmation"}},
    },
    {
        .name = "workercount", .level = Level::Anyone, .handler = Handler::WorkerCount,
        .usage = "kiv workercount",
        .help = "Print the number of loaded workers. Intended for scripts.\n",
        .rows = {{340, "workercount             Print the number of registered workers (for "
                       "scripts)", true}},
    },
    {
        .name = "ephemeral", .level = Level::Anyone, .handler = Handler::Ephemeral,
        .usage = "kiv ephemeral",
        .help =
            "List the registered workers the boot config would not recreate: those\n"
            "started with `kiv run`, and those loaded from a conf file that\n"
            "/etc/kiv/kiv.conf does not include.\n"
            "\n"
            "They exist only in the running daemon. Stopping it — `kiv exit daemon`,\n"
            "`systemctl restart kiv`, `kiv upgrade` — does not stop them, it deletes\n"
            "them: they are not listed as stopped afterwards, they are simply gone.\n"
            "\n"
            "The same warning prints by itself before anything that stops the daemon.\n",
        .rows = {{330, "ephemeral               List workers a daemon restart would NOT bring "
                       "back", true}},
    },
};
// clang-format on

// Calls `f` with each word of `c`: its name, then its aliases.
template <class F> constexpr void ForEachWord(const CommandInfo& c, F&& f) {
    f(c.name);
    for (const char* a : c.aliases)
        if (a) f(std::string_view(a));
}

// The entry whose name or alias is `word`; the bare call's entry for an empty word.
constexpr const CommandInfo* FindCommand(std::string_view word) {
    for (const auto& c : commandTable) {
        bool match = false;
        ForEachWord(c, [&](std::string_view w) { match = match || w == word; });
        if (match) return &c;
    }
    return nullptr;
}

// The same, only for a command the daemon runs.
constexpr const CommandInfo* FindDaemonCommand(std::string_view word) {
    const CommandInfo* c = FindCommand(word);
    return c && c->handler != Handler::None ? c : nullptr;
}

// The number of words (names and aliases) of the commands the daemon runs.
constexpr size_t DaemonWordCount() {
    size_t n = 0;
    for (const auto& c : commandTable)
        if (c.handler != Handler::None) ForEachWord(c, [&](std::string_view) { ++n; });
    return n;
}

} // namespace kiv::global
