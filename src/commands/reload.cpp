#include "commands/commands.hpp"

namespace kiv::commands {

void Cli_Reload(const CLIPtr& cli) { cli->Write(notAvailable("reload")); }
void Cli_Restart(const CLIPtr& cli, const workers::WorkerPtr&, bool) {
    cli->Write(notAvailable("restart"));
}
void ReloadConfigWorker(const std::string&) {}

} // namespace kiv::commands
