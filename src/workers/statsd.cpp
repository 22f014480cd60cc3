#include "workers/statsd.hpp"

namespace kiv::workers {

// The exporter comes with the statsd code.
std::shared_ptr<StatsdSender> newStatsdSender(const std::shared_ptr<StatsdConfig>&,
                                              const std::shared_ptr<Worker>&) {
    return nullptr;
}

} // namespace kiv::workers
