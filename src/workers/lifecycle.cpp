// Lifecycle operations of a worker.
#include "workers/worker.hpp"

namespace kiv::workers {

void Worker::Start() { std::lock_guard l(lifecycleMu); startLocked(); }
void Worker::Stop() { std::lock_guard l(lifecycleMu); stopLocked(); }
void Worker::Restart() { std::lock_guard l(lifecycleMu); restartLocked(); }
void Worker::Reload(bool) {}
void Worker::WatcherRestart() {}
void Worker::ScaleInstances(int32_t) {}
void Worker::ReopenWatcher() {}
void Worker::RebindServers() {}
void Worker::RebuildStatsd() {}
void Worker::RebuildVanguard() {}
std::function<void()> Worker::StopFunc() {
    return [w = weak_from_this()] {
        if (auto s = w.lock()) s->Stop();
    };
}
void Worker::startLocked() {}
void Worker::stopLocked() {
    std::lock_guard lk(workerMutex);
    Status = StatusStopped;
}
void Worker::restartLocked() {}
void Worker::startWatcher() {}
void Worker::growInstances(int32_t, int32_t) {}
void Worker::shrinkInstances(int32_t) {}

} // namespace kiv::workers
