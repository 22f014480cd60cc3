// Health checks of a worker: probing a URL, or a loopback server the children ping.
#pragma once

#include <memory>
#include <string_view>

#include "safeio/fd.hpp"
#include "text/result.hpp"
#include "workers/types.hpp"

namespace kiv::workers {

// The push listener a worker start opens before its children launch; the health monitor takes
// it over.
struct HealthListener {
    Fd fd;        // listening TCP socket on 127.0.0.1
    int port = 0; // the port the system picked
};

// True when `value`, trimmed and lower-cased, is "1", "on", "true" or "push".
bool isPushHealth(std::string_view value);

// Listens on TCP 127.0.0.1:0.
Result<std::shared_ptr<HealthListener>> listenHealth();

} // namespace kiv::workers
