// The traffic front: the listeners that the daemon opens for a worker (HTTP, WebSocket, raw
// TCP and UDP, on TCP ports or unix sockets, optionally under TLS), the admission of each
// connection and its hand-over to one of the worker's children. Everything runs on the
// daemon's I/O lane as coroutines, one strand per connection; binding, file work under the
// worker user's credentials, TLS loading and watchdog passes run on the blocking lane.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::front {

// Fills the listener, firewall and messaging members of the supervision's front hooks; the
// members another part already set are kept. Called once at daemon start.
void Install();

// The time limits and counts of admission, in one record so that tests can shorten them.
struct FrontLimits {
    std::chrono::milliseconds tlsHandshake{10000}; // a TLS handshake, by default
    std::chrono::milliseconds headRead{30000};     // reading a request head, by default
    std::chrono::milliseconds crowdedRead{5000};   // either, while more than crowdedAbove wait
    int64_t crowdedAbove = 256;                    // heads (or handshakes) in progress
    int64_t pendingMax = 2048;                     // heads (or handshakes) in progress, at most
    std::chrono::milliseconds pendingWarnEvery{10000};
    std::chrono::milliseconds acceptRetry{100}; // after an accept or read error
    std::chrono::milliseconds udpDropReportEvery{10000};
    std::chrono::milliseconds watchdogEvery{10000};
    std::chrono::milliseconds takeoverDial{300}; // test dial before taking over a socket path
    std::chrono::milliseconds wedgeDial{500};    // liveness dial of an http/ws unix listener
};
void SetFrontLimits(const FrontLimits& l);
FrontLimits GetFrontLimits();

} // namespace kiv::front
