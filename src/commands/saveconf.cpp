#include "commands/commands.hpp"

namespace kiv::commands {

void Cli_SaveConf(const CLIPtr& cli) { cli->Write(notAvailable("saveconf")); }

} // namespace kiv::commands
