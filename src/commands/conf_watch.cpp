#include "commands/commands.hpp"

namespace kiv::commands {

std::string EphemeralWarning() { return ""; }

} // namespace kiv::commands
