// Pieces shared by the block routes and the per-block step; not for use outside loading.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "commands/blocks.hpp"

namespace kiv::commands::detail {

// Holds the lock of one worker name: creations and purges of one name never overlap. The
// name's entry lasts only while someone holds or waits for it.
struct NameLock {
    NameLock(std::string name, std::shared_ptr<std::mutex> mu);
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    ~NameLock();

    const std::string name;
    std::shared_ptr<std::mutex> mu;
    std::unique_lock<std::mutex> held;
};
std::unique_ptr<NameLock> lockWorkerName(const std::string& name);

// Refuses a block whose name cannot identify a worker, with a progress line on `cli`.
bool validBlockName(const global::CLI& cli, const std::string& name);

// A worker that another user made outside any configuration file is never taken over by a
// block: reports the name conflict on `cli` and returns true.
bool refuseForeignWorker(const global::CLI& cli, workers::Worker& w, const std::string& name);

// The new route for a checked name whose lock the caller holds.
void addWorkerChecked(const CLIPtr& cli, const Config& block, const std::string& name);

} // namespace kiv::commands::detail
