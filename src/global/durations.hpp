// Durations as the screens show them and as the wire carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv::global {

std::string DurationToString(std::chrono::nanoseconds d);
int32_t DurationToMilliseconds(std::chrono::nanoseconds d);

} // namespace kiv::global
