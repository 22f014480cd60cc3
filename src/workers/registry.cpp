#include "workers/registry.hpp"

#include "sync/immortal.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "global/global.hpp"

namespace kiv::workers {

std::mutex& registryMutex = sync::Immortal<std::mutex>();
std::vector<WorkerPtr>& workerRegistry = sync::Immortal<std::vector<WorkerPtr>>();

namespace {

// Name and ID are configuration members (a rename changes Name under workerMutex); the
// registry lock comes before workerMutex in the lock order, so reading them here is allowed.
std::string nameOf(Worker& w) {
    std::lock_guard lk(w.workerMutex);
    return w.Name;
}

std::string idOf(Worker& w) {
    std::lock_guard lk(w.workerMutex);
    return w.ID;
}

} // namespace

void RegisterWorkerLocked(const WorkerPtr& w) {
    if (w) workerRegistry.push_back(w);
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
    // A stopped worker may still list the children of its last run (a stop of a worker that
    // was already stopped leaves them); each child refers back to its worker, so the list
    // goes with the registration or neither would ever be freed.
    std::vector<ChildPtr> gone;
    {
        std::lock_guard cl(w->childrensMutex);
        gone.swap(w->children);
    }
}

WorkerPtr FindByNameLocked(std::string_view name) {
    for (const auto& w : workerRegistry)
        if (nameOf(*w) == name) return w;
    return nullptr;
}

WorkerPtr FindByIDLocked(std::string_view id) {
    for (const auto& w : workerRegistry)
        if (idOf(*w) == id) return w;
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
    std::lock_guard lk(registryMutex);
    return workerRegistry;
}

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
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < slots.size(); ++k)
        workerRegistry[slots[k]] = picked[k].second;
}

void StopAll() {
    const auto list = RegistrySnapshot();
    // One task per worker; joining them all is the completion latch, and Recovered makes
    // every way out of a task count.
    std::vector<std::thread> tasks;
    tasks.reserve(list.size());
    for (const auto& w : list)
        tasks.emplace_back([w] { global::Recovered("StopAll", [&] { w->Stop(); }); });
    for (auto& t : tasks)
        t.join();
}

} // namespace kiv::workers
