#include "handlers/handlers.hpp"

namespace kiv::handlers {

void Cli_Update(const CLIPtr& cli, const Target&) { cli->Write(notAvailable("update")); }

} // namespace kiv::handlers
