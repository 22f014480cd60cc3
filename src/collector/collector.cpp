#include "collector/collector.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "global/paths.hpp"
#include "global/recover.hpp"
#include "runtime/runtime.hpp"

namespace kiv::collector {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

Bucket copyBucket(const Bucket& b) {
    // Value copies: every ChildSec brings its own Metrics and cpuSamples.
    Bucket out;
    out.Ts = b.Ts;
    out.Seq = b.Seq;
    out.Children = b.Children;
    out.Workers = b.Workers;
    return out;
}

} // namespace

Collector::Collector(Clock now, steady_clock::duration tick)
    : now_(now ? std::move(now) : Clock([] { return system_clock::now(); })), tick_(tick),
      nextTick_(steady_clock::now() + tick) {}

void Collector::ensureBucket(system_clock::time_point t) {
    const int64_t sec =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (ring[head].Ts == sec) return;
    // Any other second, earlier ones included, opens the next slot, sized for as many
    // children and workers as the last one had: filling it then rehashes nothing, and leaves
    // no outgrown tables behind in the heap every second.
    const size_t children = ring[head].Children.size(), workers = ring[head].Workers.size();
    head = (head + 1) % kRingSize;
    ring[head] = Bucket{};
    ring[head].Children.reserve(children);
    ring[head].Workers.reserve(workers);
    ring[head].Ts = sec;
    ring[head].Seq = ++opened;
}

void Collector::ingest(const Sample& s) {
    ensureBucket(now_());
    Bucket& b = ring[head];
    if (!s.ChildID.empty()) {
        ChildSec& cs = b.Children[s.ChildID];
        if (s.Metric) {
            const MetricPoint& m = *s.Metric;
            if (m.Name.size() > kMaxMetricNameBytes) return;
            auto it = cs.Metrics.find(m.Name);
            if (it == cs.Metrics.end()) {
                if (cs.Metrics.size() >= kMaxMetricNames) return;
                it = cs.Metrics.emplace(m.Name, metricAcc{}).first;
            }
            it->second.Sum += m.Value;
            it->second.Count++;
            it->second.Type = m.Type;
        } else if (s.Crashed) {
            cs.Crashed = true;
            cs.CPU = s.CPU;
            cs.RSS = s.RSS;
        } else {
            const int k = cs.n;
            cs.n = k + 1;
            if (k == 0) {
                cs.CPU = s.CPU;
                cs.RSS = s.RSS;
                cs.FDCount = s.FDCount;
            } else {
                cs.CPU += (s.CPU - cs.CPU) / (k + 1);
                cs.RSS = (s.RSS + k * cs.RSS) / (k + 1);
                cs.FDCount = (s.FDCount + k * cs.FDCount) / (k + 1);
            }
            if (cs.cpuSamples.size() < kMaxCPUSamples) cs.cpuSamples.push_back(s.CPU);
            cs.IORead += s.IORead;
            cs.IOWrite += s.IOWrite;
        }
    } else if (!s.WorkerID.empty()) {
        WorkerSec& ws = b.Workers[s.WorkerID];
        ws.ActiveConns = s.ActiveConns;
        ws.TotalConns = s.TotalConns;
        ws.Running = s.Running;
    }
}

void Collector::tick(steady_clock::time_point now) {
    {
        std::unique_lock lk(mu);
        ensureBucket(now_());
    }
    // Like a ticker that keeps its phase: ticks missed while busy are skipped, not replayed.
    if (tick_ <= steady_clock::duration::zero()) {
        nextTick_ = now;
    } else if (nextTick_ <= now) {
        nextTick_ += ((now - nextTick_) / tick_ + 1) * tick_;
    }
}

void Collector::step() {
    global::Recovered("metrics collector", [this] {
        auto now = steady_clock::now();
        if (now >= nextTick_) {
            tick(now);
            return;
        }
        if (auto s = SampleCh.pop_for(nextTick_ - now)) {
            std::unique_lock lk(mu);
            ingest(*s);
            return;
        }
        now = steady_clock::now();
        if (now >= nextTick_) tick(now);
    });
}

void Collector::foldQueued() {
    for (;;) {
        while (auto s = SampleCh.try_pop())
            global::Recovered("metrics collector", [&] {
                std::unique_lock lk(mu);
                ingest(*s);
            });
        folding_ = false;
        // A sample queued after the last pop and before the flag fell found the flag still
        // up and scheduled nothing: look once more.
        if (SampleCh.size() == 0 || folding_.exchange(true)) return;
    }
}

void Collector::tickAt(steady_clock::time_point at) {
    runtime::Timer::After(
        at - steady_clock::now(),
        [this, at] {
            global::Recovered("metrics collector", [this] {
                std::unique_lock lk(mu);
                ensureBucket(now_());
            });
            // Keeps its phase: ticks missed while the loop was busy are skipped, not replayed.
            auto next = at + tick_;
            if (const auto now = steady_clock::now(); next <= now)
                next += ((now - next) / tick_ + 1) * tick_;
            tickAt(next);
        },
        runtime::Lane::IO, "metrics collector");
}

void Collector::StartOnLanes() {
    std::call_once(lanesOnce_, [this] {
        onLanes_ = true;
        if (tick_ > steady_clock::duration::zero()) tickAt(steady_clock::now() + tick_);
        if (SampleCh.size() > 0 && !folding_.exchange(true))
            runtime::PostIO([this] { foldQueued(); }, "metrics collector");
    });
}

bool Collector::Offer(Sample s) {
    if (!SampleCh.try_push(std::move(s))) return false;
    if (onLanes_ && !folding_.exchange(true))
        runtime::PostIO([this] { foldQueued(); }, "metrics collector");
    return true;
}

void Collector::OfferAll(std::vector<Sample>& batch) {
    if (batch.empty()) return;
    {
        std::unique_lock lk(mu);
        for (const Sample& s : batch)
            global::Recovered("metrics collector", [&] { ingest(s); });
    }
    batch.clear();
}

void Collector::Read(int n, const std::function<void(std::span<const Bucket* const>)>& fn) const {
    const size_t want = static_cast<size_t>(std::clamp(n, 1, static_cast<int>(kRingSize)));
    std::array<const Bucket*, kRingSize> seen;
    size_t got = 0;
    std::shared_lock lk(mu);
    for (size_t k = want; k-- > 0;) {
        const Bucket& b = ring[(head + kRingSize - k) % kRingSize];
        if (b.Ts > 0) seen[got++] = &b;
    }
    fn(std::span<const Bucket* const>(seen.data(), got));
}

std::vector<Bucket> Collector::Snapshot(int n) const {
    std::vector<Bucket> out;
    Read(n, [&](std::span<const Bucket* const> seconds) {
        out.reserve(seconds.size());
        for (const Bucket* b : seconds)
            out.push_back(copyBucket(*b));
    });
    return out;
}

Collector& defaultCollector() {
    // Never destroyed: its task may still be inside step while static objects are torn down.
    alignas(Collector) static unsigned char storage[sizeof(Collector)];
    static Collector* const c = ::new (storage) Collector();
    return *c;
}

namespace {
std::atomic<bool> lazyStart{false};
} // namespace

void StartDefaultCollector() {
    if (global::DaemonMode)
        defaultCollector().StartOnLanes();
    else
        lazyStart = true;
}

void Push(Sample s) {
    Collector& c = defaultCollector();
    if (lazyStart.load(std::memory_order_relaxed)) c.StartOnLanes();
    c.Offer(std::move(s));
}

void PushAll(std::vector<Sample>& batch) {
    Collector& c = defaultCollector();
    if (lazyStart.load(std::memory_order_relaxed)) c.StartOnLanes();
    c.OfferAll(batch);
}

void Ping(PingEvent e) {
    defaultCollector().PingCh.try_push(std::move(e));
}

std::vector<Bucket> Snapshot(int n) {
    return defaultCollector().Snapshot(n);
}

} // namespace kiv::collector
