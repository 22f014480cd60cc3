// How a report leaves the process: signing, name resolution and the UDP write, each bounded
// in time, and the one background sender behind the reports that return at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "telemetry/telemetry.hpp"

namespace kiv::telemetry {

// The 32-byte HMAC-SHA256 tag of `json` under `key`, then `json`.
std::string Datagram(std::string_view key, std::string_view json);

// Signs `json` and writes it once to the target; returns within the resolve and send bounds.
// An empty host sends nothing; every failure is silent.
void Transmit(const Target& target, std::string_view json);

// Hands a report to the background sender, which builds it (an empty text sends nothing) and
// transmits it to `target`. Never waits: false when the sender's queue is full.
bool Enqueue(Target target, std::function<std::string()> build);

} // namespace kiv::telemetry
