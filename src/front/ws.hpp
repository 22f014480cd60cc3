// WebSocket sessions of "http" and "ws" listeners: the upgrade, the reader of the client's
// frames, the one writer of each connection and the liveness pings.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "front/http_head.hpp"
#include "front/listener.hpp"

namespace kiv::front {

// The ping timing of a new session from the worker's settings.
struct WSPingTiming {
    int64_t interval = 0, timeout = 0, miss = 0; // ms, ms, count
    workers::PingDefaults def;                   // what setPing falls back to
};
WSPingTiming wsPingTiming(int64_t keepAlive, int64_t interval, int64_t timeout, int64_t miss);

// The accept key of an upgrade answer for the client's key.
std::string wsAcceptKey(std::string_view key);

// One "ws" session on `conn`, bound to `child`; returns once the session has ended and its
// writer has stopped.
boost::asio::awaitable<void> handleWS(const ListenerPtr& l, HTTPConn& conn,
                                      const HTTPRequestHead& head, const std::string& target,
                                      const workers::ChildPtr& child, workers::Worker& w);

} // namespace kiv::front
