// Name lookups for the I/O lane. The system resolver blocks and cannot be interrupted, so a
// lookup runs as a job on the blocking lane and hands its addresses back; a caller bounds the
// wait with its own time limit and ignores an answer that comes after it.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "text/result.hpp"

namespace kiv::workers {

struct SocketAddress {
    sockaddr_storage sa{};
    socklen_t len = 0;
    int family = 0;
};

// getaddrinfo for `host` and `port` (numeric or a service name) and `socktype`. An address
// literal is answered without the resolver. The error reads as getaddrinfo's.
Result<std::vector<SocketAddress>> LookupNow(const std::string& host, const std::string& port,
                                             int socktype, bool numericOnly = false);

// LookupNow on the blocking lane; `done` runs there with the answer. An address literal is
// answered on the caller's thread before the call returns.
void LookupAsync(std::string host, std::string port, int socktype,
                 std::function<void(Result<std::vector<SocketAddress>>)> done);

} // namespace kiv::workers
