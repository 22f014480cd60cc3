// The process-wide ordered list of workers. Readers copy it under registryMutex, release the
// lock and work on the copy; the lock is never held across starting or stopping a worker,
// and never taken under a worker's workerMutex, childrensMutex, infoMutex or a child's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workers/worker.hpp"

namespace kiv::workers {

extern std::mutex& registryMutex;
extern std::vector<WorkerPtr>& workerRegistry; // under registryMutex

// Appends at the end. The Locked form expects the caller to hold registryMutex, so that a
// lookup and the registration it decides on are one step.
void RegisterWorker(const WorkerPtr& w);
void RegisterWorkerLocked(const WorkerPtr& w);
// Removes the entry that is this worker, keeping the order of the others.
void UnregisterWorkerLocked(const WorkerPtr& w);
void UnregisterWorker(const WorkerPtr& w);
// The first registered worker with exactly this name or id, or null. The plain forms take
// registryMutex; the Locked forms expect the caller to hold it.
WorkerPtr FindByName(std::string_view name);
WorkerPtr FindByNameLocked(std::string_view name);
WorkerPtr FindByID(std::string_view id);
WorkerPtr FindByIDLocked(std::string_view id);
// A copy of the list, taken under registryMutex; the second form copies into `into`, whose
// room a caller that asks every second keeps.
std::vector<WorkerPtr> RegistrySnapshot();
void RegistrySnapshot(std::vector<WorkerPtr>& into);
// Puts the named workers into the order of `names`, within the slots they occupy; workers
// not named keep their slots, names not registered and empty names are ignored.
void ReorderByName(const std::vector<std::string>& names);
// Stops every registered worker in parallel; returns when all are stopped. While it runs,
// the pauses of lifecycle operations still under way end at once (see Pause).
void StopAll();

// ---- the daemon's shutdown ----
// From the start of the shutdown no child starts, so that one StopAll afterwards stops every
// process a worker runs, whatever loads and restarts are still under way. BeginShutdown
// returns once the launches that had got past the gate have recorded their processes.
void BeginShutdown();
// A launch asks just before it creates the process: false once the shutdown has begun.
// Otherwise the launch is under way until LaunchDone, which it calls once its process is
// recorded in the child (or it has failed).
bool LaunchMayStart();
void LaunchDone();

// ---- per-user limits ----
// What one worker counts for against its user's limits: the user it runs as (see
// EffectiveUserOf) and its instances.
struct Holding {
    std::string owner;
    int32_t instances = 0;
};
// The refusal of a change that would take a user past the most workers, or instances across
// them, one user may hold (the daemon keys "daemon:max_workers_per_user", default 256, and
// "daemon:max_instances_per_user", default 1024; a value that is not a whole number above 0
// gives the default); "" when it stays within them. `changing` (null, or not yet registered,
// for a new worker) goes from `before` (nullopt for a new worker) to `after`. Every other
// registered worker of after.owner is counted, and a figure is refused only when the change
// raises it. Root, no known user and the daemon's own user (a private daemon is all theirs)
// have no limits. The caller holds registryMutex, so the count and the change it allows are one
// step; it may hold changing's workerMutex, which is not taken here.
std::string UserLimitRefusalLocked(const Worker* changing, const std::optional<Holding>& before,
                                   const Holding& after);

// Worker state changes that waits look for: a registration, a removal, a rename or a status
// change moves this counter and wakes every WaitStateChange. Its lock is taken last, under any
// of the locks above, and nothing else is taken while it is held.
uint64_t StateGeneration();
void NotifyStateChange();
// Waits until the counter differs from `seen` or `deadline` has passed; true when it moved.
bool WaitStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

// The pause between the children of a rolling restart: `d`, or less when StopAll begins or
// is running, so that a daemon stop never waits out a long delay.
void Pause(std::chrono::milliseconds d);

} // namespace kiv::workers
