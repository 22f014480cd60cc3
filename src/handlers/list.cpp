#include "handlers/handlers.hpp"

namespace kiv::handlers {

void Cli_List(const CLIPtr& cli) { cli->Write(notAvailable("list")); }

} // namespace kiv::handlers
