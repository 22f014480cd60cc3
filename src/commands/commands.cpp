// Start-up of the command package: the tables the loaders and handlers share.
#include "commands/commands.hpp"
#include "text/style.hpp"

namespace kiv::commands {

std::string notAvailable(std::string_view word) {
    return style::Fail(style::Cmd("kiv " + std::string(word)) +
                       " is not available in this build\n");
}

} // namespace kiv::commands
