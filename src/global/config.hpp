// The merged root configuration the daemon runs with.
#pragma once

#include <memory>

#include "config_parser/config.hpp"

namespace kiv::global {

using ConfigPtr = std::shared_ptr<const config_parser::Config>;
// A snapshot that is never changed in place.
ConfigPtr GetDaemonConfig();
void SetDaemonConfig(config_parser::Config c);

} // namespace kiv::global
