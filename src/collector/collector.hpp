// The process-wide, in-memory store of the last 60 seconds of worker and child figures (one
// bucket per second), and the queue of lifecycle flash events for the dashboard. Producers
// never wait: a full queue drops. One collector task folds samples into the current second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// One second as Snapshot copies it out.
struct Bucket {
    int64_t Ts = 0; // Unix seconds; 0 in a slot never used
    // Counts the seconds opened, from 1; 0 in a slot never used. Only the newest second
    // changes, so a reader may keep what it took out of an older one by this number.
    uint64_t Seq = 0;
    std::unordered_map<std::string, ChildSec> Children;
    std::unordered_map<std::string, WorkerSec> Workers;
};

// What the ring keeps of one child in one second. The sample count, the cpu samples and the
// metrics live beside it, and only in the seconds where they say more than these figures do.
struct ChildFigures {
    double CPU = 0;
    int64_t RSS = 0;
    int64_t IORead = 0;
    int64_t IOWrite = 0;
    int32_t FDCount = 0;
    uint32_t present : 1 = 0;
    uint32_t crashed : 1 = 0;
    uint32_t extra : 30 = 0; // 1 + the index of its extras in the second; 0 for none
};

struct WorkerFigures {
    int64_t ActiveConns = 0;
    int64_t TotalConns = 0;
    int32_t Running = 0;
    bool present = false;
};

inline constexpr size_t kRingSize = 60;
inline constexpr size_t kSampleQueueCapacity = 512;
inline constexpr size_t kPingQueueCapacity = 256;
inline constexpr size_t kMaxMetricNameBytes = 128;
inline constexpr size_t kMaxMetricNames = 256;
inline constexpr size_t kMaxCPUSamples = 60;

class Collector {
    struct second;

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The newest seconds of the ring, oldest first, as Read lends them: a child's or worker's
    // figures are found by its slot, looked up once by ID for every second.
    class Window {
    public:
        static constexpr uint32_t kNoSlot = UINT32_MAX;
        size_t size() const { return count_; }
        int64_t Ts(size_t i) const;
        uint64_t Seq(size_t i) const;
        // kNoSlot when no second of the ring holds the ID.
        uint32_t ChildSlot(const std::string& id) const;
        uint32_t WorkerSlot(const std::string& id) const;
        // Counts the slots taken and freed: while it stays, every ID keeps the slot (or the
        // absence of one) it had, so a reader may keep the slots it looked up.
        uint64_t SlotChanges() const;
        // Null when second `i` holds nothing of that slot.
        const ChildFigures* Child(size_t i, uint32_t slot) const;
        const WorkerFigures* Worker(size_t i, uint32_t slot) const;
        // The oldest `n` of these seconds.
        Window first(size_t n) const;

    private:
        friend class Collector;
        Window(const Collector& c, size_t start, size_t count)
            : c_(&c), start_(start), count_(count) {}
        const second& at(size_t i) const;
        const Collector* c_;
        size_t start_, count_; // ring position of the oldest, and how many
    };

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
    // The same seconds, lent to `fn` under the read lock instead of copied: for a reader that
    // takes a few figures out of each second. `fn` must be short and take no lock of its own,
    // since samples wait for it.
    void Read(int n, const std::function<void(const Window&)>& fn) const;

    // The collector task as lane work, started once (later calls do nothing): a tick every
    // period on the I/O lane's timer, and whatever Offer queues folded in by a short I/O-lane
    // job, one at a time, that takes every queued sample. No thread waits for samples.
    void StartOnLanes();
    // Queues `s` without waiting (false when the queue is full and it is dropped); once the
    // collector runs on the lanes, makes sure a fold job is on its way.
    bool Offer(Sample s);
    // Folds a batch in at once, under one hold of the write lock, on the caller's thread: a
    // sampling pass of hundreds of processes then wakes nothing and never overflows the queue.
    // The vector is emptied; the span is left as it is, for a caller that keeps its samples'
    // storage from batch to batch. Such a caller may keep, beside each sample, where the
    // collector found its ID the last time: `hints`, when given, has one entry per sample,
    // null or pointing at a place that starts as Window::kNoSlot and is kept up to date here,
    // so that an ID seen before is found without a lookup.
    void OfferAll(std::vector<Sample>& batch);
    void OfferAll(std::span<const Sample> batch, std::span<uint32_t* const> hints = {});

    // Waits for whichever comes first, a due tick or a sample, and folds it in under the
    // write lock. A failure inside is logged and loses only that sample. For a test driving
    // a private collector by hand; one caller at a time, never with StartOnLanes.
    void step();

private:
    // A dense number per child or worker ID, kept while any second of the ring holds the ID:
    // a second is then a flat vector indexed by it.
    struct slots {
        std::unordered_map<std::string, uint32_t> byID;
        std::vector<const std::string*> ids; // slot -> its key in byID; null when free
        std::vector<uint64_t> lastSeq;       // slot -> Seq of the newest second holding it
        std::vector<uint32_t> freed;
        uint64_t changes = 0; // slots taken and freed
        uint32_t find(const std::string& id) const;
        uint32_t take(const std::string& id);
        // take, trying `hint` first: the slot the same ID had in the last batch.
        uint32_t take(const std::string& id, uint32_t& hint);
        void release(uint32_t slot);
    };
    // What a complete second says of a child beyond its figures: a sample count other than
    // one, cpu samples other than the one its CPU shows, or metrics.
    struct childExtra {
        int n = 0;
        uint32_t cpuFrom = 0, cpuCount = 0; // in the second's cpuPool
        uint32_t metrics = 0;               // 1 + the index in the second's metrics; 0 for none
    };
    using metricMap = std::unordered_map<std::string, metricAcc>;
    // The same for the second still filling, by child slot; kept from second to second so
    // that a steady child allocates nothing.
    struct childFill {
        int n = 0;
        std::vector<double> cpuSamples;
        std::unique_ptr<metricMap> Metrics;
    };
    struct second {
        int64_t Ts = 0;   // Unix seconds; 0 in a slot never used
        uint64_t Seq = 0; // as in Bucket; 0 in a slot never used
        std::vector<childExtra> extras;
        std::vector<double> cpuPool;
        std::vector<metricMap> metrics;
    };
    // The figures of one ID in the complete seconds, as runs of consecutive seconds with the
    // same figures: an idle process gives the same ones second after second, and then holds
    // one run instead of sixty copies. Seconds are counted by the low 32 bits of their Seq,
    // which is exact while every second compared lies within the ring.
    template <class F> struct run {
        uint32_t from = 0; // Seq of its first second
        uint32_t len = 0;  // seconds
        F figures;
    };
    template <class F> class history {
    public:
        // Adds second `seq`, newer than any added before.
        void add(uint64_t seq, const F& f);
        // Null when second `seq` is not held.
        const F* find(uint64_t seq) const;
        // Forgets the seconds before `oldest`.
        void dropBefore(uint64_t oldest);
        void clear() { std::vector<run<F>>().swap(runs_); }

    private:
        std::vector<run<F>> runs_; // oldest first
    };

    void ensureBucket(std::chrono::system_clock::time_point t);
    void closeSecond(second& s);
    // Folds `s` in as arriving at `now`.
    void ingest(const Sample& s, std::chrono::system_clock::time_point now,
                uint32_t* hint = nullptr);
    void tick(std::chrono::steady_clock::time_point now);
    void tickAt(std::chrono::steady_clock::time_point at);
    void foldQueued();
    Bucket copyOut(const second& s) const;
    // A slot's figures in second `s`; null when it holds none.
    template <class F>
    const F* figuresAt(const second& s, uint32_t slot, const std::vector<F>& open,
                       const std::vector<history<F>>& hist) const;
    const ChildFigures* childAt(const second& s, uint32_t slot) const;
    const WorkerFigures* workerAt(const second& s, uint32_t slot) const;

    Clock now_;
    const std::chrono::steady_clock::duration tick_;
    std::chrono::steady_clock::time_point nextTick_; // touched only by step
    std::once_flag lanesOnce_;
    std::atomic<bool> onLanes_{false};
    std::atomic<bool> folding_{false}; // a fold job is queued or running

    mutable std::shared_mutex mu; // guards everything below
    std::array<second, kRingSize> ring;
    size_t head = 0;
    uint64_t opened = 0; // the Seq of ring[head]
    slots childSlots, workerSlots;
    // ring[head], still filling, by slot; kept from second to second.
    std::vector<ChildFigures> filling;
    std::vector<WorkerFigures> fillingWorkers;
    std::vector<childFill> fill;
    // The complete seconds, by slot.
    std::vector<history<ChildFigures>> childHist;
    std::vector<history<WorkerFigures>> workerHist;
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
void PushAll(std::span<const Sample> batch, std::span<uint32_t* const> hints = {});
void Ping(PingEvent e);

// defaultCollector().Snapshot(n).
std::vector<Bucket> Snapshot(int n);

} // namespace kiv::collector
