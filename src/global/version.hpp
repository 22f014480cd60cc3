#pragma once

namespace kiv::global {
// The running program's own version, X.Y.Z.
inline constexpr const char* Version = "2.12.0";
} // namespace kiv::global
