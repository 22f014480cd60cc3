// Statsd export of a worker's figures over UDP.
#pragma once

#include <memory>

#include "workers/types.hpp"

namespace kiv::workers {

class Worker;

// The running sender of one worker (its `statsd` member).
struct StatsdSender {
    virtual ~StatsdSender() = default;
    // Runs the export loop in a task of its own and returns.
    virtual void start() = 0;
    // Ends the loop (once; later calls do nothing).
    virtual void stop() = 0;
};

// Null when the UDP socket cannot be made.
std::shared_ptr<StatsdSender> newStatsdSender(const std::shared_ptr<StatsdConfig>& cfg,
                                              const std::shared_ptr<Worker>& worker);

} // namespace kiv::workers
