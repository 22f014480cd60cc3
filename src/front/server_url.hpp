// The `server` URL of a worker: scheme "://" address, one listener each.
#pragma once

#include <string>
#include <string_view>

#include "text/result.hpp"
#include "workers/types.hpp"

namespace kiv::front {

// Parses one URL; a relative unix socket path is taken relative to `baseDir` (the worker's
// path). Errors: "missing :// in server URL: <url>" and
// "unsupported server type \"<scheme>\" (supported: http, ws, tcp, udp)".
Result<workers::ServerConfig> ParseServerURL(std::string_view raw, std::string_view baseDir);

} // namespace kiv::front
