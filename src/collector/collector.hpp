// The process-wide, in-memory store of the last 60 seconds of worker and child figures (one
// bucket per second), and the queue of lifecycle flash events for the dashboard. Producers
// never wait: a full queue drops. One collector task folds samples into the current second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/bounded_queue.hpp"

namespace kiv::collector {

// A custom metric reported by a child.
struct MetricPoint {
    std::string Name;
    double Value = 0;
    std::string Type;
};

// One message from a producer. `ChildID` and `Metric` set: a metric sample; `ChildID` set
// without `Metric`: a child resource sample (a crash sample when `Crashed`); `ChildID` empty
// and `WorkerID` set: a worker sample.
struct Sample {
    std::string WorkerID;
    std::string WorkerName; // carried, not stored
    std::string ChildID;
    double CPU = 0;  // percent of one CPU over the last interval
    int64_t RSS = 0; // bytes
    int FDCount = 0;
    int64_t IORead = 0;  // bytes since the previous sample
    int64_t IOWrite = 0; // bytes since the previous sample
    bool Crashed = false;
    int64_t ActiveConns = 0;
    int64_t TotalConns = 0;
    int Running = 0;
    std::optional<MetricPoint> Metric;
};

// A flash event: "start", "stop", "normal-restart", "error-restart", "watch-restart",
// "new-conn".
struct PingEvent {
    std::string WorkerID;
    std::string WorkerName;
    std::string ChildID;
    std::string Event;
};

struct metricAcc {
    double Sum = 0;
    int Count = 0;
    std::string Type; // of the latest point
};

// One child during one second.
struct ChildSec {
    double CPU = 0;      // mean of the second's resource samples
    int64_t RSS = 0;     // integer mean
    int FDCount = 0;     // integer mean
    int64_t IORead = 0;  // sum
    int64_t IOWrite = 0; // sum
    bool Crashed = false;
    std::unordered_map<std::string, metricAcc> Metrics; // at most 256 names
    std::vector<double> cpuSamples;                     // arrival order, at most 60
    int n = 0;                                          // resource samples folded in
};

// One worker during one second; the last worker sample of the second wins.
struct WorkerSec {
    int64_t ActiveConns = 0;
    int64_t TotalConns = 0;
    int Running = 0;
};

struct Bucket {
    int64_t Ts = 0; // Unix seconds; 0 in a slot never used
    // Counts the seconds opened, from 1; 0 in a slot never used. Only the newest second
    // changes, so a reader may keep what it took out of an older one by this number.
    uint64_t Seq = 0;
    std::unordered_map<std::string, ChildSec> Children;
    std::unordered_map<std::string, WorkerSec> Workers;
};

inline constexpr size_t kRingSize = 60;
inline constexpr size_t kSampleQueueCapacity = 512;
inline constexpr size_t kPingQueueCapacity = 256;
inline constexpr size_t kMaxMetricNameBytes = 128;
inline constexpr size_t kMaxMetricNames = 256;
inline constexpr size_t kMaxCPUSamples = 60;

class Collector {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `now` gives the wall-clock time buckets are keyed by (the system clock when empty);
    // `tick` is the period of the task's ticker.
    explicit Collector(Clock now = {},
                       std::chrono::steady_clock::duration tick = std::chrono::seconds(1));
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    sync::BoundedQueue<Sample> SampleCh{kSampleQueueCapacity};
    sync::BoundedQueue<PingEvent> PingCh{kPingQueueCapacity};

    // Up to `n` (clamped to 1..60) buckets, oldest first, as deep copies; the last one is the
    // current, still filling second.
    std::vector<Bucket> Snapshot(int n) const;
    // The same buckets, lent to `fn` under the read lock instead of copied: for a reader that
    // takes a few figures out of each second. `fn` must be short and take no lock of its own,
    // since samples wait for it.
    void Read(int n, const std::function<void(std::span<const Bucket* const>)>& fn) const;

    // The collector task as lane work, started once (later calls do nothing): a tick every
    // period on the I/O lane's timer, and whatever Offer queues folded in by a short I/O-lane
    // job, one at a time, that takes every queued sample. No thread waits for samples.
    void StartOnLanes();
    // Queues `s` without waiting (false when the queue is full and it is dropped); once the
    // collector runs on the lanes, makes sure a fold job is on its way.
    bool Offer(Sample s);
    // Folds a batch in at once, under one hold of the write lock, on the caller's thread: a
    // sampling pass of hundreds of processes then wakes nothing and never overflows the queue.
    void OfferAll(std::vector<Sample>& batch);

    // Waits for whichever comes first, a due tick or a sample, and folds it in under the
    // write lock. A failure inside is logged and loses only that sample. For a test driving
    // a private collector by hand; one caller at a time, never with StartOnLanes.
    void step();

private:
    void ensureBucket(std::chrono::system_clock::time_point t);
    void ingest(const Sample& s);
    void tick(std::chrono::steady_clock::time_point now);
    void tickAt(std::chrono::steady_clock::time_point at);
    void foldQueued();

    Clock now_;
    const std::chrono::steady_clock::duration tick_;
    std::chrono::steady_clock::time_point nextTick_; // touched only by step
    std::once_flag lanesOnce_;
    std::atomic<bool> onLanes_{false};
    std::atomic<bool> folding_{false}; // a fold job is queued or running

    mutable std::shared_mutex mu; // guards ring and head
    std::array<Bucket, kRingSize> ring;
    size_t head = 0;
    uint64_t opened = 0; // the Seq of ring[head]
};

// The one process-wide collector; made on first use and never destroyed, because its task
// runs until the process ends.
Collector& defaultCollector();

// Makes defaultCollector and starts its task once; later calls do nothing. In the daemon its
// ticks begin at once; elsewhere the lanes are only taken once something is pushed, so a
// client process never starts them for a store nobody feeds.
void StartDefaultCollector();

// Send to defaultCollector without waiting; dropped silently when the queue is full.
void Push(Sample s);
void PushAll(std::vector<Sample>& batch); // emptied
void Ping(PingEvent e);

// defaultCollector().Snapshot(n).
std::vector<Bucket> Snapshot(int n);

} // namespace kiv::collector
