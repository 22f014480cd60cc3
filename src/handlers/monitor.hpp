// The live terminal view of `kiv monitor`: host figures and every worker with its children,
// rendered whole each second as colour-marked text and streamed as partial replies until the
// client goes away. The screen is a pure function of one gathered view, so that every format
// can be checked without a daemon, a clock or /proc.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "workers/worker.hpp"

namespace kiv::handlers {

// Aggregate CPU tick counters of the host, in /proc/stat order.
struct cpuSample {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// Where the /proc readers look ("/proc" unless a test moves it to fixture files).
void SetMonitorProcRoot(std::string root);

// (sample, ok): ok when at least four counters of the "cpu" line were read.
std::pair<cpuSample, bool> readCPUSample();
// Busy percentage between two samples, 0 to 100; 0 when no tick elapsed. Nullopt when a
// counter went back (a reset or a bad read): the caller keeps its last percentage.
std::optional<double> cpuDelta(const cpuSample& previous, const cpuSample& current);
// (used kB, total kB) from MemTotal and MemAvailable; (0, 0) when unreadable.
std::pair<int64_t, int64_t> readMemKB();
// 1-, 5- and 15-minute load averages; what cannot be read stays 0.
std::array<double, 3> readLoadAvg();
double readUptimeSecs();

// "1d 01h 01m", "1h 01m", "0m".
std::string monUptimeStr(int64_t seconds);
// A bar of exactly `width` cells (at least 2), `fill` colour for the filled part.
std::string monBar(double percent, int width, std::string_view fill, std::string_view empty);
// A child's running time in 7 columns ("   1:05", "1:02:05", "      —" when never started);
// a start in the future counts as just started.
std::string monRuntime(workers::Time start, workers::Time now);

// One worker as the screen shows it, copied out of the registry.
struct MonitorWorker {
    std::string Name;
    std::string Status;
    int32_t TotalChildren = 0;
    int32_t Running = 0;
    std::vector<workers::ChildSnapshot> Children;
};

// Everything one refresh shows.
struct MonitorView {
    int Cols = 0;
    double CPU = 0; // host busy percentage
    std::string Host;
    double UptimeSecs = 0;
    workers::Time Now{}; // shown in local time, and the base of the children's running times
    std::array<double, 3> Load{};
    int LogicalCPUs = 1;
    int64_t MemUsedKB = 0, MemTotalKB = 0;
    NetworkStatus Relay;
    std::vector<MonitorWorker> Workers; // registry order
};

// The widest screen drawn, whatever the client's frame says.
inline constexpr int kMonitorMaxCols = 1000;

// Reads the host, the relay state and the registry for one refresh.
MonitorView gatherMonitorView(int cols, double cpu);
// The whole screen text of one refresh: cursor home, the lines each ending in clear-to-end-
// of-line, then clear-to-end-of-screen.
std::string buildMonitorScreen(const MonitorView& view);

// Starts the stream task for `cli` (marked streaming) and returns at once.
void Cli_Monitor(const CLIPtr& cli);

} // namespace kiv::handlers
