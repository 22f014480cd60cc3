/*
 * Sorts the command line into work done in this process and work sent to the daemon. Checks run in
 * order, and the first match decides the exit status: version and help, then unknown commands and
 * refused options, then the commands with their own handler. Whatever is left goes to runRemote,
 * which starts a daemon if none answers.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>

#include "cli/client.hpp"
#include "cli/colors.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "cli/upgrade.hpp"
#include "global/version.hpp"
#include "global/words.hpp"
#include "healconf/healconf.hpp"
#include "workers/runflags.hpp"

namespace kiv::cli {

int Start(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "-v" || args[0] == "--version")) {
        writeLine(std::string("CLI    v") + global::Version);
        printDaemonVersion();
        return 0;
    }
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        printHelp(std::find(args.begin() + 1, args.end(), "--full") != args.end());
        return 0;
    }
    // With no words at all, command stays empty, passes the checks below and reaches runRemote as
    // an empty request.
    const std::string command = args.empty() ? std::string() : args[0];
    const std::vector<std::string> rest =
        args.empty() ? std::vector<std::string>()
                     : std::vector<std::string>(args.begin() + 1, args.end());
    // Tested before the command name is checked, so even an unknown word followed by a help
    // request gets here.
    if (global::WantsHelp(rest)) {
        printCommandHelp(command);
        return 0;
    }
    if (!args.empty() && !global::IsKnownCommand(command) && !global::LooksLikeSignal(command)) {
        writeLine("Error: unknown command '" + command + "'");
        auto [best, ok] = global::FuzzyMatch(command, global::KnownCommands);
        if (ok) writeLine("Did you mean 'kiv " + best + "'?");
        writeLine("Run 'kiv --help' to see all commands");
        return 1;
    }
    // Unknown options of run and update are refused before anything is sent.
    std::string refusal;
    if (command == "run" && !rest.empty())
        refusal = workers::RejectRunFlags(rest[0],
                                          std::vector<std::string>(rest.begin() + 1, rest.end()));
    // The first word after update is skipped: "update web --x" checks only "--x".
    if (command == "update" && !rest.empty())
        refusal =
            workers::RejectUpdateFlags(std::vector<std::string>(rest.begin() + 1, rest.end()));
    if (!refusal.empty()) {
        writeOut(parseColors(refusal));
        return 1;
    }
    if (command == "healconf" || command == "convert") {
        healconf::RunOptions options;
        options.Command = command;
        options.Args = rest;
        options.Interactive = stdinIsTerminal();
        options.In = &std::cin;
        options.Out = [](std::string_view text) { writeOut(text); };
        options.Colorize = [](std::string_view text) { return parseColors(text); };
        return healconf::Run(std::move(options));
    }
    if (command == "verify") return cliVerify(rest);
    if (command == "upgrade") return cliUpgrade(rest);
    if (command == "uninstall") return cliUninstall(rest);
    if (command == "shutdown") return cliShutdown(rest);
    // Without this test runRemote would start a daemon just to tell it to exit.
    if (command == "exit" && !rest.empty() && rest[0] == "daemon" && !daemonAnswering()) {
        writeLine("Daemon is not running.");
        return 0;
    }
    // Does not come back: runRemote ends the process with the status read from the daemon's
    // replies, or with 1 on failure.
    runRemote(args);
}

} // namespace kiv::cli
