// The file watcher: watches a worker's directory tree with inotify and, once changes have
// been quiet for the debounce period, asks for the worker to be restarted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workers/vanguard_patterns.hpp"

namespace kiv::workers {

class Worker;

struct WatcherParams {
    std::string BaseDir;                   // root of the watched tree (the worker's Path)
    std::vector<vanguardPattern> Include;  // file names that trigger; empty: every file
    std::vector<vanguardPattern> Ignore;   // names never triggering, directories not entered
    int32_t Debounce = 0;                  // ms of quiet before the restart; 0 means 200
    std::weak_ptr<workers::Worker> Worker; // whose log gets the lines (the process log without)
    int32_t MaxDepth = 0;                  // directory levels below BaseDir; 0 means 5
    // Called once the quiet period after a change has passed and the watcher is still open,
    // in a task of its own: the worker's WatcherRestart.
    std::function<void()> Restart;
};

// One watcher per worker. The inotify descriptor waits on the I/O lane and the changes it
// reports are handled on the blocking lane, with the worker user's credentials, until Close
// (or the destructor); a failure after set-up ends watching silently.
struct Watcher {
    class Core; // the state the watcher task shares with this handle

    explicit Watcher(std::shared_ptr<Core> core);
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher();

    // Ends watching: the descriptor is closed before it returns and a pending restart is
    // dropped.
    void Close();

private:
    std::shared_ptr<Core> core_;
};

// Starts watching, adding every watch with the credentials of the user the worker runs as
// (so a directory she cannot read is not watched). Nothing (after one error line) when inotify
// cannot be set up, that user is unknown, or the base directory cannot be watched as her.
std::shared_ptr<Watcher> NewWatcher(WatcherParams params);

} // namespace kiv::workers
