/*
 * Folds samples about children and workers into a ring of one-second buckets and serves the recent
 * seconds to readers. Each ID gets a small slot number that indexes the vectors; the open second
 * is built in `filling`, `fill` and `fillingWorkers`, and closing it moves the figures into
 * per-slot histories, where equal neighbouring seconds share one run. Samples come either through
 * `SampleCh`, drained by `step` or by tasks on the runtime's lanes, or straight through
 * `OfferAll`. Changes to the seconds are made with `mu` held exclusively, and `Read` holds it
 * shared while its callback looks at them.
 */
#include "collector/collector.hpp"

#include <algorithm>
#include <bit>
#include <functional>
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

constexpr uint32_t kNoSlot = Collector::Window::kNoSlot;

// Sized for `n` entries without a large leftover: a ring slot keeps its vectors from one use
// to the next, so a steady set of children allocates nothing, but a set that shrank does not
// leave the old size behind for sixty seconds.
template <class T> void resetTo(std::vector<T>& v, size_t n) {
    // Clearing first makes `resize` value-initialise every entry, so no figures of an earlier
    // second survive.
    v.clear();
    // For n = 10 a capacity of up to 36 is kept and a larger one given back; `clear` alone would
    // keep the memory.
    if (v.capacity() > 2 * n + 16) std::vector<T>().swap(v);
    v.resize(n);
}

// Whether a second may join the run of the one before it: the same figures to the bit, and
// nothing beside them (what an extra points at belongs to its own second).
bool sameFigures(const ChildFigures& a, const ChildFigures& b) {
    // CPU is compared by its bits because a NaN is unequal to itself and would start a new run
    // every second.
    return a.extra == 0 && b.extra == 0 &&
           std::bit_cast<uint64_t>(a.CPU) == std::bit_cast<uint64_t>(b.CPU) && a.RSS == b.RSS &&
           a.IORead == b.IORead && a.IOWrite == b.IOWrite && a.FDCount == b.FDCount &&
           a.present == b.present && a.crashed == b.crashed;
}
bool sameFigures(const WorkerFigures& a, const WorkerFigures& b) {
    return a.ActiveConns == b.ActiveConns && a.TotalConns == b.TotalConns &&
           a.Running == b.Running && a.present == b.present;
}

} // namespace

// Seconds must arrive in rising order. After a run from 5 of length 3 (seconds 5, 6, 7), an equal
// second 8 makes the length 4, while second 9 after an absent 8 starts a new run, so an absence is
// never papered over.
template <class F> void Collector::history<F>::add(uint64_t seq, const F& f) {
    const auto s = static_cast<uint32_t>(seq);
    if (!runs_.empty()) {
        run<F>& last = runs_.back();
        if (last.from + last.len == s && sameFigures(last.figures, f)) {
            ++last.len;
            return;
        }
    }
    runs_.push_back(run<F>{s, 1, f});
}

// Null when the second falls before the first run or into a gap. The pointer goes into `runs_`, so
// it is good only until the history next changes.
template <class F> const F* Collector::history<F>::find(uint64_t seq) const {
    const auto s = static_cast<uint32_t>(seq);
    // The first run that starts after `s`; the one before it is the only one that may hold it.
    auto it = std::partition_point(runs_.begin(), runs_.end(), [s](const run<F>& r) {
        // The signed difference keeps the order right when the 32-bit sequence wraps: for s = 2
        // and from = 0xFFFFFFFE it is 4, so the run still counts as earlier.
        return static_cast<int32_t>(s - r.from) >= 0;
    });
    if (it == runs_.begin()) return nullptr;
    --it;
    return s - it->from < it->len ? &it->figures : nullptr;
}

template <class F> void Collector::history<F>::dropBefore(uint64_t oldest) {
    const auto o = static_cast<uint32_t>(oldest);
    size_t gone = 0;
    // A run goes only once its last second is too old: seconds 5 to 7 (5 + 3) go when `oldest` is
    // 8, but stay as a whole when it is 7.
    while (gone < runs_.size() && static_cast<int32_t>(runs_[gone].from + runs_[gone].len - o) <= 0)
        ++gone;
    if (gone == 0) return;
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<ptrdiff_t>(gone));
    // A child that went quiet leaves no room for the sixty runs of its busy past.
    if (runs_.capacity() > 2 * runs_.size() + 4) runs_.shrink_to_fit();
}

uint32_t Collector::slots::find(const std::string& id) const {
    auto it = byID.find(id);
    return it == byID.end() ? kNoSlot : it->second;
}

// `ids` points at the key stored inside `byID`, so the map has to keep its keys in place while
// other entries come and go.
uint32_t Collector::slots::take(const std::string& id) {
    auto [it, fresh] = byID.try_emplace(id, 0);
    if (!fresh) return it->second;
    ++changes;
    // The lowest free slot, so that the slots stay as few as the IDs.
    uint32_t slot;
    if (!freed.empty()) {
        std::pop_heap(freed.begin(), freed.end(), std::greater<>());
        slot = freed.back();
        freed.pop_back();
        ids[slot] = &it->first;
        lastSeq[slot] = 0;
    } else {
        slot = static_cast<uint32_t>(ids.size());
        ids.push_back(&it->first);
        lastSeq.push_back(0);
    }
    it->second = slot;
    return slot;
}

// The hint is checked against the ID itself, so one that is unset, out of range or names a slot
// since given to another ID only costs the map lookup, which then refreshes it.
uint32_t Collector::slots::take(const std::string& id, uint32_t& hint) {
    if (hint < ids.size() && ids[hint] && *ids[hint] == id) return hint;
    return hint = take(id);
}

// The slot must be held. One in the middle stays as a null hole so that the other IDs keep their
// numbers; with slots A, free, free, D, releasing slot 3 cuts `ids` down to one entry.
void Collector::slots::release(uint32_t slot) {
    ++changes;
    byID.erase(*ids[slot]);
    ids[slot] = nullptr;
    if (slot + 1 < ids.size()) {
        freed.push_back(slot);
        std::push_heap(freed.begin(), freed.end(), std::greater<>());
        return;
    }
    // The last slot: the free ones below it go too.
    while (!ids.empty() && ids.back() == nullptr) {
        ids.pop_back();
        lastSeq.pop_back();
    }
    // Slots just cut off must leave `freed` too, or `take` would index past the end of `ids`.
    // Erasing breaks the heap order, so the heap is rebuilt.
    std::erase_if(freed, [&](uint32_t s) { return s >= ids.size(); });
    std::make_heap(freed.begin(), freed.end(), std::greater<>());
}

// `now_` decides which second a sample belongs to and may be replaced by the caller; the ticks are
// scheduled on the steady clock, which a change of the system time does not move.
Collector::Collector(Clock now, steady_clock::duration tick)
    : now_(now ? std::move(now) : Clock([] { return system_clock::now(); })), tick_(tick),
      nextTick_(steady_clock::now() + tick) {}

// Moves the open second into the histories and leaves in `b` what a run cannot hold: the sample
// count, the single cpu samples and the metrics. It must run before `filling` is reset for the
// next second.
void Collector::closeSecond(second& b) {
    // A child with one resource sample and no metrics, the usual case, needs nothing beside
    // its figures: its count is 1 and its one cpu sample is its CPU.
    auto plain = [&](const childFill& f, const ChildFigures& c) {
        return f.n == 1 && f.cpuSamples.size() == 1 &&
               std::bit_cast<uint64_t>(f.cpuSamples[0]) == std::bit_cast<uint64_t>(c.CPU) &&
               !f.Metrics;
    };
    size_t extras = 0, pool = 0, metrics = 0;
    // Counts first what the second pass will store, so that the three vectors are sized once.
    for (size_t i = 0; i < filling.size(); ++i) {
        if (!filling[i].present || plain(fill[i], filling[i])) continue;
        ++extras;
        pool += fill[i].cpuSamples.size();
        metrics += fill[i].Metrics ? 1 : 0;
    }
    b.extras.reserve(extras);
    b.cpuPool.reserve(pool);
    b.metrics.reserve(metrics);
    if (childHist.size() < filling.size()) childHist.resize(filling.size());
    for (size_t i = 0; i < filling.size(); ++i) {
        ChildFigures& c = filling[i];
        if (!c.present) continue;
        childFill& f = fill[i];
        if (!plain(f, c)) {
            childExtra& e = b.extras.emplace_back();
            e.n = f.n;
            e.cpuFrom = static_cast<uint32_t>(b.cpuPool.size());
            e.cpuCount = static_cast<uint32_t>(f.cpuSamples.size());
            b.cpuPool.insert(b.cpuPool.end(), f.cpuSamples.begin(), f.cpuSamples.end());
            if (f.Metrics) {
                b.metrics.push_back(std::move(*f.Metrics));
                // Stored as position plus one, as is `c.extra` below, so that 0 can mean "none".
                e.metrics = static_cast<uint32_t>(b.metrics.size());
            }
            c.extra = static_cast<uint32_t>(b.extras.size());
        }
        // `fill` is not reset with `filling`, so its used entries are emptied here; `clear` keeps
        // the sample vector's memory for the next second.
        f.n = 0;
        f.cpuSamples.clear();
        f.Metrics.reset();
        childHist[i].add(b.Seq, c);
    }
    if (workerHist.size() < fillingWorkers.size()) workerHist.resize(fillingWorkers.size());
    for (size_t i = 0; i < fillingWorkers.size(); ++i)
        if (fillingWorkers[i].present) workerHist[i].add(b.Seq, fillingWorkers[i]);
}

// Makes `ring[head]` the second of `t`; the caller holds `mu` exclusively. The old second is
// closed before its figures are reset, and slots are freed before the vectors are sized to the
// remaining ones.
void Collector::ensureBucket(system_clock::time_point t) {
    const int64_t sec =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (ring[head].Seq != 0 && ring[head].Ts == sec) return;
    // Any other second, earlier ones included, opens the next slot.
    if (ring[head].Seq != 0) closeSecond(ring[head]);
    head = (head + 1) % kRingSize;
    second& b = ring[head];
    // The second leaving the ring frees the slots of the IDs no other second holds.
    if (b.Seq != 0) {
        auto freeUnheld = [&](slots& sl, auto& hist) {
            for (size_t i = sl.ids.size(); i-- > 0;)
                if (sl.ids[i] && sl.lastSeq[i] == b.Seq) {
                    // No sample came for this ID after the leaving second. Its history is cleared
                    // with it, or the slot's next ID would inherit the figures and `copyOut` would
                    // follow a null `ids` entry.
                    sl.release(static_cast<uint32_t>(i));
                    if (i < hist.size()) hist[i].clear();
                }
            if (hist.size() > sl.ids.size()) hist.resize(sl.ids.size());
        };
        freeUnheld(childSlots, childHist);
        freeUnheld(workerSlots, workerHist);
    }
    resetTo(filling, childSlots.ids.size());
    resetTo(fillingWorkers, workerSlots.ids.size());
    std::vector<childExtra>().swap(b.extras);
    std::vector<double>().swap(b.cpuPool);
    std::vector<metricMap>().swap(b.metrics);
    if (fill.size() > childSlots.ids.size()) fill.resize(childSlots.ids.size());
    b.Ts = sec;
    // Rises by one for each second opened, even when `Ts` skips ahead or goes back; 0 marks a ring
    // slot never used.
    b.Seq = ++opened;
    // The complete seconds still in the ring are the kRingSize - 1 before this one.
    const uint64_t oldest = opened > kRingSize - 1 ? opened - (kRingSize - 1) : 1;
    // With a ring of 60 and `opened` at 100, `oldest` is 41: seconds 41 to 99 are complete and 100
    // is open.
    for (auto& h : childHist)
        h.dropBefore(oldest);
    for (auto& h : workerHist)
        h.dropBefore(oldest);
}

// The caller holds `mu` exclusively. A sample with a ChildID counts for the child even if it names
// a worker too; one with neither ID is dropped, though it may still have opened a new second.
void Collector::ingest(const Sample& s, system_clock::time_point now, uint32_t* hint) {
    ensureBucket(now);
    second& b = ring[head];
    auto slotOf = [&](slots& sl, const std::string& id) {
        return hint ? sl.take(id, *hint) : sl.take(id);
    };
    if (!s.ChildID.empty()) {
        const uint32_t slot = slotOf(childSlots, s.ChildID);
        // Keeps the slot from being freed until this second leaves the ring.
        childSlots.lastSeq[slot] = b.Seq;
        if (filling.size() <= slot) filling.resize(slot + 1);
        if (fill.size() <= slot) fill.resize(slot + 1);
        ChildFigures& cs = filling[slot];
        childFill& f = fill[slot];
        cs.present = 1;
        if (s.Metric) {
            const MetricPoint& m = *s.Metric;
            if (m.Name.size() > kMaxMetricNameBytes) return;
            if (!f.Metrics) f.Metrics = std::make_unique<metricMap>();
            auto it = f.Metrics->find(m.Name);
            if (it == f.Metrics->end()) {
                // At the limit only new names are dropped; those already seen this second keep
                // adding up.
                if (f.Metrics->size() >= kMaxMetricNames) return;
                it = f.Metrics->emplace(m.Name, metricAcc{}).first;
            }
            it->second.Sum += m.Value;
            it->second.Count++;
            it->second.Type = m.Type;
        } else if (s.Crashed) {
            // A crash overwrites the mean so far and is not counted in `n` or `cpuSamples`, which
            // makes `closeSecond` store an extra when the child had no ordinary sample.
            cs.crashed = 1;
            cs.CPU = s.CPU;
            cs.RSS = s.RSS;
        } else {
            const int k = f.n;
            f.n = k + 1;
            if (k == 0) {
                cs.CPU = s.CPU;
                cs.RSS = s.RSS;
                cs.FDCount = s.FDCount;
            } else {
                // A running mean that needs no stored sum: 10, 20 and 30 give 10, then 10 + 10/2 =
                // 15, then 15 + 15/3 = 20.
                cs.CPU += (s.CPU - cs.CPU) / (k + 1);
                cs.RSS = (s.RSS + k * cs.RSS) / (k + 1);
                cs.FDCount = (s.FDCount + k * cs.FDCount) / (k + 1);
            }
            // Past the cap the mean and `n` still take in every sample, so `n` may exceed the
            // number of samples kept.
            if (f.cpuSamples.size() < kMaxCPUSamples) f.cpuSamples.push_back(s.CPU);
            cs.IORead += s.IORead;
            cs.IOWrite += s.IOWrite;
        }
    } else if (!s.WorkerID.empty()) {
        const uint32_t slot = slotOf(workerSlots, s.WorkerID);
        workerSlots.lastSeq[slot] = b.Seq;
        if (fillingWorkers.size() <= slot) fillingWorkers.resize(slot + 1);
        WorkerFigures& ws = fillingWorkers[slot];
        ws.present = true;
        // Worker figures are not averaged: the last sample of the second wins.
        ws.ActiveConns = s.ActiveConns;
        ws.TotalConns = s.TotalConns;
        ws.Running = s.Running;
    }
}

// Opens the current second even when no sample arrives, so that time moves on for readers.
void Collector::tick(steady_clock::time_point now) {
    {
        std::unique_lock lk(mu);
        ensureBucket(now_());
    }
    // Like a ticker that keeps its phase: ticks missed while busy are skipped, not replayed.
    if (tick_ <= steady_clock::duration::zero()) {
        nextTick_ = now;
    } else if (nextTick_ <= now) {
        // With a tick of 1 s, `nextTick_` at 10.0 and now at 12.3, the quotient is 2 and the next
        // tick is 13.0.
        nextTick_ += ((now - nextTick_) / tick_ + 1) * tick_;
    }
}

// One turn of a loop run by the caller: either a tick or at most one sample. A tick that is due
// goes first, so a full queue cannot hold it back.
void Collector::step() {
    global::Recovered("metrics collector", [this] {
        auto now = steady_clock::now();
        if (now >= nextTick_) {
            tick(now);
            return;
        }
        if (auto s = SampleCh.pop_for(nextTick_ - now)) {
            std::unique_lock lk(mu);
            ingest(*s, now_());
            return;
        }
        now = steady_clock::now();
        if (now >= nextTick_) tick(now);
    });
}

// Drains the queue on a lane. `folding_` is up while such a task is scheduled or running, so
// producers post no second one. Each sample takes the lock on its own, which lets readers in
// between.
void Collector::foldQueued() {
    for (;;) {
        while (auto s = SampleCh.try_pop())
            global::Recovered("metrics collector", [&] {
                std::unique_lock lk(mu);
                ingest(*s, now_());
            });
        folding_ = false;
        // A sample queued after the last pop and before the flag fell found the flag still
        // up and scheduled nothing: look once more.
        if (SampleCh.size() == 0 || folding_.exchange(true)) return;
    }
}

// Each firing arms the next, planned from `at` and not from the time it ran, so delays do not add
// up. It needs a positive `tick_`, which `StartOnLanes` checks, and a collector that outlives the
// timer.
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
        // Set before the queue is checked, while `Offer` pushes before it reads the flag, so a
        // sample queued around the start is noticed by one side or the other.
        onLanes_ = true;
        if (tick_ > steady_clock::duration::zero()) tickAt(steady_clock::now() + tick_);
        if (SampleCh.size() > 0 && !folding_.exchange(true))
            runtime::PostIO([this] { foldQueued(); }, "metrics collector");
    });
}

// False when the queue did not take the sample. Before `StartOnLanes` a sample just waits in the
// queue for `step` or for the start.
bool Collector::Offer(Sample s) {
    if (!SampleCh.try_push(std::move(s))) return false;
    if (onLanes_ && !folding_.exchange(true))
        runtime::PostIO([this] { foldQueued(); }, "metrics collector");
    return true;
}

void Collector::OfferAll(std::vector<Sample>& batch) {
    OfferAll(std::span<const Sample>(batch));
    batch.clear();
}

// Bypasses the queue and folds on the calling thread under one lock. `hints` may be shorter than
// `batch`; samples without a hint are looked up by ID.
void Collector::OfferAll(std::span<const Sample> batch, std::span<uint32_t* const> hints) {
    if (batch.empty()) return;
    std::unique_lock lk(mu);
    // The batch arrives at one moment.
    const auto now = now_();
    for (size_t i = 0; i < batch.size(); ++i)
        global::Recovered("metrics collector",
                          [&] { ingest(batch[i], now, i < hints.size() ? hints[i] : nullptr); });
}

// Index 0 is the oldest second of the window; `i` must be below its size.
const Collector::second& Collector::Window::at(size_t i) const {
    return c_->ring[(start_ + i) % kRingSize];
}

int64_t Collector::Window::Ts(size_t i) const {
    return at(i).Ts;
}

uint64_t Collector::Window::Seq(size_t i) const {
    return at(i).Seq;
}

uint32_t Collector::Window::ChildSlot(const std::string& id) const {
    return c_->childSlots.find(id);
}

uint32_t Collector::Window::WorkerSlot(const std::string& id) const {
    return c_->workerSlots.find(id);
}

// Both counters only grow, so an unchanged sum means that no slot was assigned or freed and slot
// numbers kept from an earlier read still hold.
uint64_t Collector::Window::SlotChanges() const {
    return c_->childSlots.changes + c_->workerSlots.changes;
}

const ChildFigures* Collector::Window::Child(size_t i, uint32_t slot) const {
    return c_->childAt(at(i), slot);
}

const WorkerFigures* Collector::Window::Worker(size_t i, uint32_t slot) const {
    return c_->workerAt(at(i), slot);
}

template <class F>
const F* Collector::figuresAt(const second& s, uint32_t slot, const std::vector<F>& open,
                              const std::vector<history<F>>& hist) const {
    // The open second is not in the histories until it is closed, so it is read from the vectors
    // being filled. A slot out of range gives null in both cases.
    if (&s == &ring[head]) return slot < open.size() && open[slot].present ? &open[slot] : nullptr;
    return slot < hist.size() ? hist[slot].find(s.Seq) : nullptr;
}

const ChildFigures* Collector::childAt(const second& s, uint32_t slot) const {
    return figuresAt(s, slot, filling, childHist);
}

const WorkerFigures* Collector::workerAt(const second& s, uint32_t slot) const {
    return figuresAt(s, slot, fillingWorkers, workerHist);
}

// The oldest `n` seconds, since the start stays; with the size less one it leaves out the newest.
Collector::Window Collector::Window::first(size_t n) const {
    return Window(*c_, start_, std::min(n, count_));
}

// `fn` runs under the shared lock: it must not call anything that locks `mu` exclusively, such as
// `OfferAll`, nor keep the window or its pointers. With nothing recorded yet it gets an empty
// window.
void Collector::Read(int n, const std::function<void(const Window&)>& fn) const {
    const size_t want = static_cast<size_t>(std::clamp(n, 1, static_cast<int>(kRingSize)));
    std::shared_lock lk(mu);
    // The slots never used are the oldest ones, right after head.
    size_t got = 0;
    while (got < want && ring[(head + kRingSize - got) % kRingSize].Seq != 0)
        ++got;
    // With a ring of 60, `head` at 2 and two seconds found, the start is (2 + 60 + 1 - 2) % 60 =
    // 1, so the window is slots 1 and 2.
    fn(Window(*this, (head + kRingSize + 1 - got) % kRingSize, got));
}

// Rebuilds a self-contained bucket keyed by ID, usable after the lock is gone; the caller holds
// `mu`.
Bucket Collector::copyOut(const second& s) const {
    Bucket out;
    out.Ts = s.Ts;
    out.Seq = s.Seq;
    const bool open = &s == &ring[head];
    for (uint32_t i = 0; i < childSlots.ids.size(); ++i) {
        const ChildFigures* figures = childAt(s, i);
        if (!figures) continue;
        const ChildFigures& c = *figures;
        ChildSec cs;
        cs.CPU = c.CPU;
        cs.RSS = c.RSS;
        cs.FDCount = c.FDCount;
        cs.IORead = c.IORead;
        cs.IOWrite = c.IOWrite;
        cs.Crashed = c.crashed;
        if (open) {
            const childFill& f = fill[i];
            cs.n = f.n;
            cs.cpuSamples = f.cpuSamples;
            if (f.Metrics) cs.Metrics = *f.Metrics;
        } else if (c.extra == 0) {
            // No extra means the child was `plain` in `closeSecond`, so the count and the single
            // sample follow from the figures.
            cs.n = 1;
            cs.cpuSamples = {c.CPU};
        } else {
            const childExtra& e = s.extras[c.extra - 1];
            cs.n = e.n;
            cs.cpuSamples.assign(s.cpuPool.begin() + e.cpuFrom,
                                 s.cpuPool.begin() + e.cpuFrom + e.cpuCount);
            if (e.metrics) cs.Metrics = s.metrics[e.metrics - 1];
        }
        out.Children.emplace(*childSlots.ids[i], std::move(cs));
    }
    for (uint32_t i = 0; i < workerSlots.ids.size(); ++i)
        if (const WorkerFigures* w = workerAt(s, i))
            out.Workers.emplace(*workerSlots.ids[i],
                                WorkerSec{w->ActiveConns, w->TotalConns, w->Running});
    return out;
}

std::vector<Bucket> Collector::Snapshot(int n) const {
    std::vector<Bucket> out;
    Read(n, [&](const Window& w) {
        out.reserve(w.size());
        for (size_t i = 0; i < w.size(); ++i)
            out.push_back(copyOut(w.at(i)));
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
// Set outside daemon mode, where the collector starts with the first push, so a process that
// pushes nothing arms no timer.
std::atomic<bool> lazyStart{false};
} // namespace

void StartDefaultCollector() {
    if (global::DaemonMode)
        defaultCollector().StartOnLanes();
    else
        lazyStart = true;
}

// A sample the queue refuses is lost without notice. The relaxed load is enough because
// `StartOnLanes` does its own synchronising through `call_once`.
void Push(Sample s) {
    Collector& c = defaultCollector();
    if (lazyStart.load(std::memory_order_relaxed)) c.StartOnLanes();
    c.Offer(std::move(s));
}

void PushAll(std::vector<Sample>& batch) {
    PushAll(std::span<const Sample>(batch));
    batch.clear();
}

void PushAll(std::span<const Sample> batch, std::span<uint32_t* const> hints) {
    Collector& c = defaultCollector();
    if (lazyStart.load(std::memory_order_relaxed)) c.StartOnLanes();
    c.OfferAll(batch, hints);
}

void Ping(PingEvent e) {
    defaultCollector().PingCh.try_push(std::move(e));
}

std::vector<Bucket> Snapshot(int n) {
    return defaultCollector().Snapshot(n);
}

} // namespace kiv::collector
