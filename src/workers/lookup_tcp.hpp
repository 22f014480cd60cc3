#pragma once
// Looked-up addresses as Asio TCP endpoints, for callers that connect with Asio.
#include <cstring>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "workers/lookup.hpp"

namespace kiv::workers {

// The same addresses in the same order.
inline std::vector<boost::asio::ip::tcp::endpoint>
TCPEndpoints(const std::vector<SocketAddress>& addrs) {
    std::vector<boost::asio::ip::tcp::endpoint> eps;
    eps.reserve(addrs.size());
    for (const auto& a : addrs) {
        boost::asio::ip::tcp::endpoint e;
        std::memcpy(e.data(), &a.sa, a.len);
        e.resize(a.len);
        eps.push_back(e);
    }
    return eps;
}

} // namespace kiv::workers
