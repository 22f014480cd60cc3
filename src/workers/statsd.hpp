// Statsd export of a worker's figures over UDP: every interval the worker's counters as
// gauges and the custom metrics its children reported (counters, timings, gauges aggregated
// from the metrics collector), packed into datagrams of at most 1400 bytes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.hpp"
#include "workers/types.hpp"

namespace kiv::workers {

class Worker;

// Prefix, or "kiv." + the sanitised worker name when Prefix is empty.
std::string effectivePrefix(const StatsdConfig& c, std::string_view workerName);
// Interval seconds; 1 second when below 1.
std::chrono::seconds effectiveInterval(const StatsdConfig& c);

// The running sender of one worker (its `statsd` member).
struct StatsdSender {
    virtual ~StatsdSender() = default;
    // Starts the export loop as a timer on the I/O lane and returns. The first export comes
    // one interval after the start.
    virtual void start() = 0;
    // Ends the loop (once; later calls do nothing) without waiting for it: an export in
    // progress finishes, and the socket is closed once the loop has ended.
    virtual void stop() = 0;
    // One export now: the worker's gauges and the custom metrics gathered since the last one.
    virtual void flush() = 0;
    // Gathers the collector's seconds since the last gathering without sending anything.
    // The loop calls it between exports that lie further apart than the collector keeps
    // seconds, so long intervals lose no counts.
    virtual void collect() = 0;
};

// Null when the UDP socket cannot be made (logged on the worker's log). The caller must not
// hold the worker's workerMutex.
std::shared_ptr<StatsdSender> newStatsdSender(const std::shared_ptr<const StatsdConfig>& cfg,
                                              const std::shared_ptr<Worker>& worker);

// ASCII letters, digits, ".", "_" and "-" stay; every other character (an undecodable byte
// counts as one) becomes one "_".
std::string sanitizeStatsdName(std::string_view name);
// An integral value as a whole number, otherwise formatFloat(x, 3). Empty for NaN and the
// infinities, which statsd cannot carry: such a line is left out.
std::string formatStatsdFloat(double x);
// `x` rounded to `decimals` places, trailing zeros and a bare "." dropped; empty for NaN and
// the infinities.
std::string formatFloat(double x, int decimals);

// Where senders read the collector's buckets (collector::Snapshot by default); tests replace
// it. Null restores the default.
using StatsdSnapshotFn = std::function<std::vector<collector::Bucket>(int n)>;
void SetStatsdSnapshotSource(StatsdSnapshotFn fn);

} // namespace kiv::workers
