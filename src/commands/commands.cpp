// Start-up of the command package: the tables the loaders and handlers share.
#include "commands/commands.hpp"

namespace kiv::commands {

std::string notAvailable(std::string_view word) {
    return "ç196-✗çR- ç11-kiv " + std::string(word) + "çR- is not available in this build\n";
}

} // namespace kiv::commands
