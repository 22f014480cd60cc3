/*
 * Publishes the daemon's configuration by swapping one atomic shared pointer, so a reader gets
 * either the old or the new one whole.
 */
#include "global/config.hpp"

#include "sync/immortal.hpp"

#include <atomic>

namespace kiv::global {

namespace {

std::atomic<std::shared_ptr<const config_parser::Config>>& daemonConfig =
    sync::Immortal<std::atomic<std::shared_ptr<const config_parser::Config>>>(
        std::make_shared<const config_parser::Config>());

} // namespace

ConfigPtr GetDaemonConfig() {
    return daemonConfig.load();
}

// Snapshots already handed out stay valid and unchanged.
void SetDaemonConfig(config_parser::Config c) {
    daemonConfig.store(std::make_shared<const config_parser::Config>(std::move(c)));
}

} // namespace kiv::global
