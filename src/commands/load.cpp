#include "commands/commands.hpp"

namespace kiv::commands {

void Cli_Load(const CLIPtr& cli) { cli->Write(notAvailable("load")); }
void Cli_Boot(const CLIPtr& cli) { cli->Write(notAvailable("boot")); }
void Cli_Check(const CLIPtr& cli) { cli->Write(notAvailable("check")); }
void Cli_Unload(const CLIPtr& cli) { cli->Write(notAvailable("unload")); }

} // namespace kiv::commands
