#include "handlers/handlers.hpp"

namespace kiv::handlers {

void Cli_Info(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("info")); }

} // namespace kiv::handlers
