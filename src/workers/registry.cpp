/*
 * Keeps the ordered list of workers, lets threads wait for or announce state changes, checks
 * per-user limits and brings launches and workers to a stop at shutdown. The list is guarded by
 * registryMutex, which callers of the "Locked" functions must already hold. The wake-up state and
 * the launch gate each have a mutex of their own. Registering and unregistering signal a change
 * while registryMutex is held, so code holding the signals mutex must not take registryMutex.
 */
#include "workers/registry.hpp"

#include "sync/immortal.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <unordered_map>

#include "global/cli.hpp"
#include "global/config.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/launch.hpp"
#include "workers/logs.hpp"

namespace kiv::workers {

std::mutex& registryMutex = sync::Immortal<std::mutex>();
std::vector<WorkerPtr>& workerRegistry = sync::Immortal<std::vector<WorkerPtr>>();

namespace {

// The name comes from the settings snapshot and the id is fixed: neither takes a lock. The
// lookups compare both in place: they scan every worker, and a load looks up each new id.
std::string nameOf(Worker& w) {
    return w.Settings()->Name;
}

// Wake-ups for waits on worker state, and the "StopAll is running" count for pauses.
struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
    int stopping = 0;
};

Signals& signals() {
    static Signals* s = new Signals; // waits may still run while the process ends
    return *s;
}

} // namespace

uint64_t StateGeneration() {
    std::lock_guard lk(signals().mu);
    return signals().generation;
}

void NotifyStateChange() {
    {
        // Changing the counter under the mutex keeps a waiter from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard lk(signals().mu);
        ++signals().generation;
    }
    signals().cv.notify_all();
}

// Read StateGeneration first, then examine the state, then pass that number as `seen`: a change
// made in between has already moved the counter, so the wait returns at once. False means the
// deadline came with the counter unmoved.
bool WaitStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    auto& s = signals();
    std::unique_lock lk(s.mu);
    return s.cv.wait_until(lk, deadline, [&] { return s.generation != seen; });
}

// Sleeps for `d` but ends early, or does not sleep at all, while a StopAll is running. State
// changes share the condition variable, yet they don't shorten the pause because the predicate
// looks at `stopping` alone.
void Pause(std::chrono::milliseconds d) {
    auto& s = signals();
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lk(s.mu);
    s.cv.wait_until(lk, until, [&] { return s.stopping > 0; });
}

void RegisterWorkerLocked(const WorkerPtr& w) {
    if (!w) return;
    workerRegistry.push_back(w);
    NotifyStateChange();
}

void RegisterWorker(const WorkerPtr& w) {
    std::lock_guard lk(registryMutex);
    RegisterWorkerLocked(w);
}

void UnregisterWorker(const WorkerPtr& w) {
    std::lock_guard lk(registryMutex);
    UnregisterWorkerLocked(w);
}

void UnregisterWorkerLocked(const WorkerPtr& w) {
    auto it = std::find(workerRegistry.begin(), workerRegistry.end(), w);
    if (it == workerRegistry.end()) return;
    workerRegistry.erase(it);
    NotifyStateChange();
    // A stopped worker may still list the children of its last run (a stop of a worker that
    // was already stopped leaves them); each child refers back to its worker, so the list
    // goes with the registration or neither would ever be freed.
    std::vector<ChildPtr> gone;
    {
        std::lock_guard cl(w->childrensMutex);
        // Swapping the list out lets the child references go after childrensMutex is released,
        // when `gone` leaves scope.
        gone.swap(w->children);
    }
}

WorkerPtr FindByNameLocked(std::string_view name) {
    for (const auto& w : workerRegistry)
        if (w->Settings()->Name == name) return w;
    return nullptr;
}

WorkerPtr FindByIDLocked(std::string_view id) {
    for (const auto& w : workerRegistry)
        if (w->ID == id) return w;
    return nullptr;
}

WorkerPtr FindByName(std::string_view name) {
    std::lock_guard lk(registryMutex);
    return FindByNameLocked(name);
}

WorkerPtr FindByID(std::string_view id) {
    std::lock_guard lk(registryMutex);
    return FindByIDLocked(id);
}

std::vector<WorkerPtr> RegistrySnapshot() {
    std::vector<WorkerPtr> out;
    RegistrySnapshot(out);
    return out;
}

void RegistrySnapshot(std::vector<WorkerPtr>& into) {
    std::lock_guard lk(registryMutex);
    // Assigning into the caller's vector can reuse its storage on repeated snapshots.
    into.assign(workerRegistry.begin(), workerRegistry.end());
}

// Rearranges the named workers among the positions they already hold; the others stay where they
// are, and unknown names are ignored. With workers a, b, c, d and names d, b, the slots are 1 and
// 3, and the result is a, d, c, b.
void ReorderByName(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::unordered_map<std::string, size_t> rank;
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) rank.emplace(names[i], i); // a repeated name keeps its first place

    std::lock_guard lk(registryMutex);
    std::vector<size_t> slots;
    std::vector<std::pair<size_t, WorkerPtr>> picked;
    for (size_t i = 0; i < workerRegistry.size(); ++i) {
        auto it = rank.find(nameOf(*workerRegistry[i]));
        if (it == rank.end()) continue;
        slots.push_back(i);
        picked.emplace_back(it->second, workerRegistry[i]);
    }
    // Workers with the same name have equal rank, and the stable sort keeps their present order.
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < slots.size(); ++k)
        workerRegistry[slots[k]] = picked[k].second;
}

namespace {

struct UserLimits {
    int64_t workers = 256;
    int64_t instances = 1024;
};

UserLimits currentUserLimits() {
    UserLimits l;
    const auto cfg = global::GetDaemonConfig();
    if (!cfg) return l;
    auto read = [&](std::string_view key, int64_t& into) {
        auto n = text::ParseInt(text::TrimSpace(cfg->GetString(key)));
        // A missing, unreadable, zero or negative setting leaves the default in place, so 0 does
        // not lift the limit.
        if (n && *n > 0) into = *n;
    };
    read("daemon:max_workers_per_user", l.workers);
    read("daemon:max_instances_per_user", l.instances);
    return l;
}

bool unlimited(const std::string& owner) {
    // Looked up once and kept for the life of the process. If the lookup fails the name is empty,
    // which exempts nobody further since an empty owner already passes.
    static const std::string self = [] {
        auto u = lookupUserByUid(::geteuid());
        return u ? u->name : std::string();
    }();
    return owner.empty() || owner == "root" || owner == self;
}

} // namespace

// Returns the refusal text, or an empty string when the change is allowed. `before` is absent for
// a worker that is new, and a change of owner counts as a new worker for the new owner.
std::string UserLimitRefusalLocked(const Worker* changing, const std::optional<Holding>& before,
                                   const Holding& after) {
    if (unlimited(after.owner)) return {};
    const bool addsWorker = !before || before->owner != after.owner;
    // A change that adds nothing passes even when the owner is already over a limit, so lowering a
    // limit does not block such edits.
    if (!addsWorker && after.instances <= before->instances) return {};
    // The totals start with the changed worker as it will be, and the loop skips its present entry
    // so it isn't counted twice. If the others hold 1020 instances, 4 here makes 1024 and passes
    // the default limit, while 5 makes 1025 and is refused.
    int64_t workers = 1, instances = after.instances;
    for (const auto& w : workerRegistry) {
        if (w.get() == changing) continue;
        std::string user, path;
        int32_t n = 0;
        {
            const auto snap = w->Settings();
            user = snap->User;
            path = snap->Path;
            n = snap->Instances;
        }
        if (EffectiveUserOf(user, path) != after.owner) continue;
        ++workers;
        instances += n;
    }
    const UserLimits limits = currentUserLimits();
    const std::string mark(global::kFailMark), hint(global::kHintMark);
    if (addsWorker && workers > limits.workers)
        return mark + style::Value(after.owner) + " holds " +
               style::Value(std::to_string(workers - 1)) + " workers — the limit is " +
               style::Value(std::to_string(limits.workers)) + " per user (" +
               style::Value("daemon:max_workers_per_user") + ")\n" + hint +
               "Remove a worker first, or ask root to raise the limit\n";
    if (instances > limits.instances)
        return mark + "This would give " + style::Value(after.owner) + " " +
               style::Value(std::to_string(instances)) + " instances — the limit is " +
               style::Value(std::to_string(limits.instances)) + " per user (" +
               style::Value("daemon:max_instances_per_user") + ")\n" + hint +
               "Use fewer instances, or ask root to raise the limit\n";
    return {};
}

namespace {

struct LaunchGate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int underWay = 0;
};

LaunchGate& launchGate() {
    static auto& g = sync::Immortal<LaunchGate>(); // launches may still ask while the process ends
    return g;
}

} // namespace

// Closes the gate for good and waits, without a time limit, for admitted launches to finish.
// Calling it from inside a launch that has not yet reported LaunchDone would wait forever.
void BeginShutdown() {
    auto& g = launchGate();
    std::unique_lock lk(g.mu);
    g.closed = true;
    g.cv.wait(lk, [&] { return g.underWay == 0; });
}

// Each true must be paired with one LaunchDone, and a false with none. Testing and counting under
// one lock means BeginShutdown either sees the launch counted or has already turned it away.
bool LaunchMayStart() {
    auto& g = launchGate();
    std::lock_guard lk(g.mu);
    if (g.closed) return false;
    ++g.underWay;
    return true;
}

void LaunchDone() {
    auto& g = launchGate();
    std::lock_guard lk(g.mu);
    if (--g.underWay == 0) g.cv.notify_all();
}

void StopAll() {
    auto& s = signals();
    {
        std::lock_guard lk(s.mu);
        // A count rather than a flag: when two StopAll calls overlap, the first to finish leaves
        // it at 1 and pauses stay cut short.
        ++s.stopping;
    }
    s.cv.notify_all();
    // Stopping from a copy leaves registryMutex free meanwhile; a worker registered after this
    // point is not stopped by this call.
    const auto list = RegistrySnapshot();
    // The stops are no command's: their lines belong in the daemon log, where a worker that
    // was stopped already (a second StopAll as the daemon ends) needs none.
    const auto log = std::make_shared<global::CLI>(global::InternalCLI("", {}));
    ForEachParallel(
        list.size(),
        [&](size_t i) { list[i]->Stop(list[i]->GetStatus() == StatusStopped ? nullptr : log); }, 0,
        "StopAll");
    {
        std::lock_guard lk(s.mu);
        --s.stopping;
    }
}

} // namespace kiv::workers
