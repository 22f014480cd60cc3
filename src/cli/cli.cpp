#include "cli/cli.hpp"

#include <iostream>

#include "global/global.hpp"
#include "global/version.hpp"

namespace kiv::cli {

namespace {
// Until the control socket exists there is no daemon to ask.
void printDaemonVersion() { std::cout << "Daemon: not responding\n"; }
} // namespace

int Start(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "-v" || args[0] == "--version")) {
        std::cout << "CLI    v" << global::Version << "\n";
        printDaemonVersion();
        return 0;
    }
    if (!args.empty()) {
        const std::string& word = args[0];
        if (!global::IsKnownCommand(word) && !global::LooksLikeSignal(word)) {
            std::cout << "Unknown command: " << word << "\n";
            auto [best, ok] = global::FuzzyMatch(word, global::KnownCommands);
            if (ok) std::cout << "Did you mean: " << best << "?\n";
            return 1;
        }
    }
    std::cout << "kiv: the control plane is not available in this build yet\n";
    return 1;
}

} // namespace kiv::cli
