// Lifecycle operations of a worker. Only the stop that StopAll needs is here for now, in its
// smallest form: one lifecycle operation at a time, and the worker ends "stopped". The full
// stop (draining, listeners, watcher, sampler, children, loggers) replaces it.
#include "workers/worker.hpp"

namespace kiv::workers {

void Worker::Stop() {
    std::lock_guard life(lifecycleMu);
    std::lock_guard lk(workerMutex);
    Status = StatusStopped;
}

} // namespace kiv::workers
