#include "handlers/handlers.hpp"

namespace kiv::handlers {

void Cli_Log(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("log")); }
void Cli_Grep(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("grep")); }
void Cli_Env(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("env")); }
void Cli_Wait(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("wait")); }

} // namespace kiv::handlers
