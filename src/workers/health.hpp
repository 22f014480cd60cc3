// Health checks of a worker: probing a URL, or a loopback server the children ping.
#pragma once

#include <chrono>
#include <memory>
#include <string>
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

// The URL with whatever stands before "@" in its authority replaced by "xxxxx", so that a
// user name or password written into a probe URL never reaches a log line or a report.
std::string redactURLCredentials(std::string_view url);

// Limits of the push server's connections. Children ping from the same host, so a connection
// that stays silent or slow is a stuck or hostile client, not a slow network.
struct HealthServerLimits {
    std::chrono::milliseconds read{10000};  // a whole request, once its first byte has come
    std::chrono::milliseconds idle{60000};  // waiting for the next request on a connection
    std::chrono::milliseconds write{10000}; // one response
    int maxConns = 64;                      // open connections per server; more are closed
};
// Takes effect for push servers started afterwards.
void SetHealthServerLimits(const HealthServerLimits& limits);
HealthServerLimits GetHealthServerLimits();

} // namespace kiv::workers
