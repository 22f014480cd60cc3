// Per-second sampling of a worker's children from /proc: CPU time, resident memory, storage
// I/O counters and open descriptors. Each worker's sampling keeps the children's CPU and RSS
// and the worker's Info sums current, feeds the metrics collector and then lets the log
// rotation check the worker's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "collector/collector.hpp"
#include "sync/event.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// The system's memory page size in bytes, read once when the program starts.
extern const int64_t pageSize;

// Where the sampler reads and what it reports to. The daemon uses DefaultStatsEnv(); tests
// point procRoot at a fixture tree and drive the clock and the ticker.
struct StatsEnv {
    std::string procRoot = "/proc";
    int64_t pageSize = workers::pageSize;
    std::function<Time()> now;                   // system clock when empty
    std::function<void(collector::Sample)> push; // collector::Push when empty
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    // How long the resident size of a process that has not run may be taken from an earlier
    // read; see the sampler's kept-open files.
    std::chrono::steady_clock::duration residentKept = std::chrono::seconds(5);
};
const StatsEnv& DefaultStatsEnv();

struct ProcStat {
    uint64_t ticks = 0; // user + system time, clock ticks of 1/100 s
    int64_t rss = 0;    // resident bytes
};
struct ProcIO {
    int64_t read = 0;  // storage bytes read, cumulative
    int64_t write = 0; // storage bytes written, cumulative
};

// Each gives zeros for a pid below 1 or a file that cannot be read or parsed.
ProcStat readProcStat(int pid, const StatsEnv& env = DefaultStatsEnv());
ProcIO readProcIOTotal(int pid, const StatsEnv& env = DefaultStatsEnv());
int readFDCount(int pid, const StatsEnv& env = DefaultStatsEnv());

// One sample of one running child: sets its CPU and RSS, moves its baselines on and pushes a
// child sample. The first call after a start only sets the baselines. A child that is not
// running gets CPU 0 and nothing else changes.
void updateStats(Children& child, const StatsEnv& env = DefaultStatsEnv());

// One tick of a worker's sampler: updateStats for every child, the Info sums, one worker
// sample, then the worker's log rotation check.
void statsTick(Worker& w, const StatsEnv& env = DefaultStatsEnv());

// A worker's sampling: statsTick once per env.tick (the first one tick after the start) until
// `stop` closes or the worker is gone. The start of a worker calls startStats with the event
// it stored in statsStop; the worker stop closes that event. All workers share one timer and
// one blocking-lane job at a time that reads for every worker due (with the /proc files of
// each child kept open between samples), so sampling costs no thread per worker. The worker
// is held weakly: sampling never keeps a removed worker alive. Returns at once.
void startStats(const std::weak_ptr<Worker>& w, const sync::EventPtr& stop,
                const StatsEnv& env = DefaultStatsEnv());

// As startStats, then waits until that sampling has ended (stop closed or worker gone) and
// will push nothing more.
void runStats(const std::weak_ptr<Worker>& w, const sync::EventPtr& stop,
              const StatsEnv& env = DefaultStatsEnv());

} // namespace kiv::workers
