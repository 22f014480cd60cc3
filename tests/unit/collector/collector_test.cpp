/*
 * Drives the metrics collector by hand and checks how it folds samples into one bucket per second,
 * keeps the last sixty, and hands them out. A sample goes through the bounded queue and a step, or
 * in a batch through OfferAll, and comes back either as a copy from Snapshot or in place through
 * Read. Most tests use a private collector with a settable clock, so a second ends only when the
 * test moves the time. The last tests use the shared default collector and must allow for what
 * others left in it.
 */
#include "collector/collector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "global/log.hpp"

namespace {

using namespace kiv::collector;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Buckets are stamped in whole seconds, so tests give times as offsets from this base.
constexpr int64_t T0 = 1'700'000'000;

// Builds a resource sample: it has a ChildID and no Metric, which is what makes the collector
// average it.
Sample Res(std::string child, double cpu, int64_t rss, int fd = 0, int64_t ior = 0,
           int64_t iow = 0) {
    Sample s;
    s.WorkerID = "w1";
    s.WorkerName = "web";
    s.ChildID = std::move(child);
    s.CPU = cpu;
    s.RSS = rss;
    s.FDCount = fd;
    s.IORead = ior;
    s.IOWrite = iow;
    return s;
}

// The Metric part sets this apart from a resource sample. CPU and RSS stay unset and must not
// enter the child's averages.
Sample Met(std::string child, std::string name, double value, std::string type) {
    Sample s;
    s.WorkerID = "w1";
    s.ChildID = std::move(child);
    s.Metric = MetricPoint{std::move(name), value, std::move(type)};
    return s;
}

// ChildID stays empty, so the sample is stored under its worker and not under a child.
Sample Wrk(std::string worker, int64_t active, int64_t total, int running) {
    Sample s;
    s.WorkerID = std::move(worker);
    s.ActiveConns = active;
    s.TotalConns = total;
    s.Running = running;
    return s;
}

// A private collector on a hand-driven clock. With the default hour-long ticker every step
// takes the queued sample; with a zero ticker every step is a tick.
class Harness {
public:
    // The collector gets a clock that reads this object's time, so it must not outlive the
    // harness.
    explicit Harness(std::chrono::steady_clock::duration tick = 1h)
        : c([this] { return now(); }, tick) {}

    system_clock::time_point now() const {
        std::lock_guard lk(mu);
        return t;
    }
    // The part in milliseconds moves the time within a second or over its edge, to show that only
    // whole seconds separate buckets.
    void at(int64_t sec, std::chrono::milliseconds ms = 0ms) {
        std::lock_guard lk(mu);
        t = system_clock::time_point(std::chrono::seconds(sec)) + ms;
    }
    // The push is followed at once by a step, so the queue is empty again before the next call and
    // the step takes just this sample. With a zero ticker the step would be a tick and leave the
    // sample waiting.
    void feed(const Sample& s) {
        ASSERT_TRUE(c.SampleCh.try_push(s));
        c.step();
    }
    Bucket current() {
        auto v = c.Snapshot(1);
        // Calling back() on an empty vector is undefined, so a missing bucket is turned into an
        // exception that fails the test.
        if (v.empty()) throw std::logic_error("no bucket");
        return v.back();
    }

    // The order of these members matters: the lock and the time are built before the collector
    // whose clock uses them, and destroyed after it.
    mutable std::mutex mu;
    system_clock::time_point t{std::chrono::seconds(T0)};
    Collector c;
};

// ---- folding samples into one second ----

struct ResCase {
    const char* name;
    std::vector<Sample> samples;
    double cpu;
    int64_t rss;
    int fd;
    int64_t ioRead, ioWrite;
    // Expected CPU values one by one in order of arrival, beside their mean in cpu.
    std::vector<double> cpuSamples;
    int n;
};

TEST(CollectorIngest, ResourceSamplesAverageAndSum) {
    // clang-format off
    std::vector<ResCase> cases = {
        {"one sample is taken as is",
         {Res("c", 12.5, 1000, 7, 5, 6)},
         12.5, 1000, 7, 5, 6, {12.5}, 1},
        {"cpu mean, io sums",
         {Res("c", 10, 0, 0, 100, 1), Res("c", 30, 0, 0, 50, 2)},
         20, 0, 0, 150, 3, {10, 30}, 2},
        {"integer mean of rss and fds cuts down",
         {Res("c", 0, 3, 3), Res("c", 0, 4, 4)},
         0, 3, 3, 0, 0, {0, 0}, 2},
        // Each new sample weighs 1/(k+1): 3, then (3+3)/2 = 3, then (9+2*3)/3 = 5.
        {"running integer mean",
         {Res("c", 10, 3, 3), Res("c", 20, 3, 3), Res("c", 60, 9, 9)},
         30, 5, 5, 0, 0, {10, 20, 60}, 3},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new collector for each case, as samples of the case before would otherwise fall into
        // the same second and be averaged in.
        Harness h;
        for (const auto& s : tc.samples)
            h.feed(s);
        Bucket b = h.current();
        ASSERT_EQ(b.Children.size(), 1u);
        const ChildSec& cs = b.Children.at("c");
        EXPECT_DOUBLE_EQ(cs.CPU, tc.cpu);
        EXPECT_EQ(cs.RSS, tc.rss);
        EXPECT_EQ(cs.FDCount, tc.fd);
        EXPECT_EQ(cs.IORead, tc.ioRead);
        EXPECT_EQ(cs.IOWrite, tc.ioWrite);
        EXPECT_EQ(cs.cpuSamples, tc.cpuSamples);
        EXPECT_EQ(cs.n, tc.n);
        EXPECT_FALSE(cs.Crashed);
        // The samples carry a WorkerID too, yet a child's sample makes no entry for its worker.
        EXPECT_TRUE(b.Workers.empty());
    }
}

// The values 0 to 60 have a mean of 30, while the sixty that are kept, 0 to 59, have 29.5. The
// average must therefore come from all samples and not from the kept list, which stops growing
// when full and so keeps the oldest.
TEST(CollectorIngest, CpuSamplesKeepAtMostSixty) {
    Harness h;
    for (int i = 0; i < 61; ++i)
        h.feed(Res("c", i, 0));
    const ChildSec cs = h.current().Children.at("c");
    EXPECT_EQ(cs.n, 61);
    ASSERT_EQ(cs.cpuSamples.size(), 60u);
    EXPECT_EQ(cs.cpuSamples.front(), 0);
    EXPECT_EQ(cs.cpuSamples.back(), 59);
    EXPECT_DOUBLE_EQ(cs.CPU, 30);
}

TEST(CollectorIngest, CrashSampleSetsCpuAndRssOnly) {
    Harness h;
    h.feed(Res("c", 10, 100, 5, 1, 1));
    // Every figure differs from the first sample, so it shows which are overwritten. CPU and RSS
    // are replaced without averaging; the descriptor count, the io sums, n and the CPU list stay
    // as they were.
    Sample crash = Res("c", 0, 7, 99, 50, 50);
    crash.Crashed = true;
    h.feed(crash);
    const ChildSec cs = h.current().Children.at("c");
    EXPECT_TRUE(cs.Crashed);
    EXPECT_EQ(cs.CPU, 0);
    EXPECT_EQ(cs.RSS, 7);
    EXPECT_EQ(cs.FDCount, 5);
    EXPECT_EQ(cs.IORead, 1);
    EXPECT_EQ(cs.n, 1);
    EXPECT_EQ(cs.cpuSamples, std::vector<double>{10});
}

TEST(CollectorIngest, MetricAccumulatesAndKeepsLatestType) {
    Harness h;
    h.feed(Met("c", "queue", 2.5, "gauge"));
    h.feed(Met("c", "queue", 4, "counter"));
    h.feed(Met("c", "rtt", 9, "timing"));
    const ChildSec cs = h.current().Children.at("c");
    ASSERT_EQ(cs.Metrics.size(), 2u);
    const metricAcc& q = cs.Metrics.at("queue");
    // The values are added up, 2.5 + 4, and counted, so a reader can form the mean. The type is
    // simply replaced by that of the last sample.
    EXPECT_DOUBLE_EQ(q.Sum, 6.5);
    EXPECT_EQ(q.Count, 2);
    EXPECT_EQ(q.Type, "counter");
    EXPECT_EQ(cs.Metrics.at("rtt").Count, 1);
    // Metric samples are not resource samples.
    EXPECT_EQ(cs.n, 0);
    EXPECT_TRUE(cs.cpuSamples.empty());
}

TEST(CollectorIngest, MetricNameLength) {
    struct Case {
        size_t len;
        bool stored;
    } cases[] = {{1, true}, {127, true}, {128, true}, {129, false}, {4096, false}};
    // 128 is the longest name that is stored; one byte more and the metric is dropped.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.len);
        Harness h;
        h.feed(Met("c", std::string(tc.len, 'm'), 1, "gauge"));
        const Bucket b = h.current();
        // The child's entry for the second exists even when the metric is dropped.
        ASSERT_EQ(b.Children.count("c"), 1u);
        EXPECT_EQ(b.Children.at("c").Metrics.size(), tc.stored ? 1u : 0u);
    }
}

TEST(CollectorIngest, AtMost256MetricNamesPerChildPerSecond) {
    Harness h;
    // Fills the child's set of names exactly to its limit, so the next new name is the first one
    // refused.
    for (int i = 0; i < 256; ++i)
        h.feed(Met("c", "m" + std::to_string(i), 1, "gauge"));
    h.feed(Met("c", "one-too-many", 1, "gauge"));
    h.feed(Met("c", "m0", 1, "gauge"));    // a known name still accumulates
    h.feed(Met("d", "fresh", 1, "gauge")); // the cap is per child
    Bucket b = h.current();
    const auto& m = b.Children.at("c").Metrics;
    EXPECT_EQ(m.size(), 256u);
    EXPECT_EQ(m.count("one-too-many"), 0u);
    EXPECT_EQ(m.at("m0").Count, 2);
    EXPECT_EQ(b.Children.at("d").Metrics.size(), 1u);

    // The next second starts with an empty set of names.
    h.at(T0 + 1);
    // The name refused a second ago is accepted now, which shows that the limit counts the names
    // of one second only.
    h.feed(Met("c", "one-too-many", 1, "gauge"));
    EXPECT_EQ(h.current().Children.at("c").Metrics.count("one-too-many"), 1u);
}

TEST(CollectorIngest, WorkerAndChildSamplesLandApart) {
    Harness h;
    h.feed(Wrk("w1", 3, 10, 2));
    h.feed(Res("c1", 50, 2048));
    h.feed(Wrk("w1", 1, 12, 2)); // the last worker sample of the second wins
    Sample nobody;               // neither child nor worker: nothing is stored
    nobody.CPU = 99;
    h.feed(nobody);
    Bucket b = h.current();
    ASSERT_EQ(b.Workers.size(), 1u);
    ASSERT_EQ(b.Children.size(), 1u);
    const WorkerSec& ws = b.Workers.at("w1");
    // Worker figures are replaced, not averaged or added: the second sample leaves 1 and 12, where
    // a mean would give 2 and 11.
    EXPECT_EQ(ws.ActiveConns, 1);
    EXPECT_EQ(ws.TotalConns, 12);
    EXPECT_EQ(ws.Running, 2);
    EXPECT_EQ(b.Children.at("c1").RSS, 2048);
    // Children and workers are kept in separate maps, so an ID of one kind never shows up under
    // the other.
    EXPECT_EQ(b.Workers.count("c1"), 0u);
    EXPECT_EQ(b.Children.count("w1"), 0u);
}

// ---- seconds, ring and snapshots ----

std::vector<int64_t> Stamps(const std::vector<Bucket>& v) {
    // Turns bucket times into offsets from T0 and keeps their order, so an expected list can be
    // written as small numbers.
    std::vector<int64_t> out;
    for (const auto& b : v)
        out.push_back(b.Ts - T0);
    return out;
}

// A batch's hints find each ID's place once it was seen; a hint that points at another ID's
// place, or at none, still lands the sample with its own ID. The span leaves the batch as it is.
TEST(CollectorIngest, BatchHintsNeverMisplaceASample) {
    Harness h;
    constexpr uint32_t kNone = Collector::Window::kNoSlot;
    // The hints are pointers into this vector, so it must keep its size while they are in use.
    std::vector<uint32_t> spots(3, kNone);
    const std::vector<uint32_t*> hints = {&spots[0], &spots[1], &spots[2]};
    std::vector<Sample> batch = {Res("a", 1, 10), Res("b", 2, 20), Wrk("w1", 3, 4, 2)};
    // OfferAll starts with no known places and writes each one it finds back through the pointer,
    // ready for the next batch.
    h.c.OfferAll(std::span<const Sample>(batch), hints);
    EXPECT_EQ(batch.size(), 3u);
    // The places are compared inside the callback, where the window that Read lends can be asked
    // for them.
    h.c.Read(1, [&](const Collector::Window& w) {
        EXPECT_EQ(spots[0], w.ChildSlot("a"));
        EXPECT_EQ(spots[1], w.ChildSlot("b"));
        EXPECT_EQ(spots[2], w.WorkerSlot("w1"));
        EXPECT_NE(spots[0], spots[1]);
    });

    // Now both child hints point at a place that exists but belongs to the other ID, and the
    // worker's points at none. The collector has to check a hint against the ID before using it.
    std::swap(spots[0], spots[1]);
    spots[2] = 12345;
    // A new second keeps the old figures out of the averages, so 50 and 60 must come back
    // unchanged.
    h.at(T0 + 1);
    batch = {Res("a", 5, 50), Res("b", 6, 60), Wrk("w1", 7, 8, 1)};
    h.c.OfferAll(std::span<const Sample>(batch), hints);
    const Bucket b = h.current();
    EXPECT_EQ(b.Ts, T0 + 1);
    EXPECT_EQ(b.Children.at("a").RSS, 50);
    EXPECT_EQ(b.Children.at("b").RSS, 60);
    // One sample each: a misplaced one would leave a child with two samples or with none.
    EXPECT_EQ(b.Children.at("a").n, 1);
    EXPECT_EQ(b.Workers.at("w1").ActiveConns, 7);
    EXPECT_EQ(b.Children.size(), 2u);
}

TEST(CollectorRing, OneBucketPerSecondSeen) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> times; // offsets from T0
        // Going from second 3 back to 2 and then to 3 gives three buckets: a change of second
        // opens one, and an earlier bucket with the same stamp is not reopened.
        std::vector<int64_t> want;                    // bucket seconds, oldest first
    } cases[] = {
        {"same second", {0ms, 200ms, 999ms}, {0}},
        {"seconds without samples leave no bucket", {0ms, 1000ms, 3500ms}, {0, 1, 3}},
        {"clock going back opens a new bucket", {3000ms, 2000ms, 3000ms}, {3, 2, 3}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        for (auto off : tc.times) {
            h.at(T0, off);
            h.feed(Res("c", 1, 1));
        }
        auto snap = h.c.Snapshot(60);
        EXPECT_EQ(Stamps(snap), tc.want);
        for (const auto& b : snap)
            EXPECT_EQ(b.Children.size(), 1u);
    }
}

TEST(CollectorRing, RolloverKeepsTheLastSixtySeconds) {
    Harness h;
    for (int64_t s = 0; s < 130; ++s) {
        h.at(T0 + s);
        // Each second has a child ID of its own, so anything left in a reused slot would show as a
        // second child.
        h.feed(Res("c" + std::to_string(s), 1, s));
    }
    auto snap = h.c.Snapshot(100);
    ASSERT_EQ(snap.size(), 60u);
    for (size_t i = 0; i < snap.size(); ++i) {
        // Seconds 0 to 129 were fed and the last sixty begin at 130 - 60 = 70.
        const int64_t sec = 70 + static_cast<int64_t>(i);
        EXPECT_EQ(snap[i].Ts, T0 + sec);
        // A reused slot holds only its own second.
        ASSERT_EQ(snap[i].Children.size(), 1u);
        EXPECT_EQ(snap[i].Children.count("c" + std::to_string(sec)), 1u);
    }
}

TEST(CollectorRing, SnapshotSizes) {
    struct Case {
        int seconds; // distinct seconds fed, from T0 on
        // The number asked for is held between 1 and 60, and the answer is shorter when fewer
        // seconds have begun. With seconds 0 to 4 fed, asking for 2 gives 3 and 4.
        int ask;
        int64_t first; // oldest second expected back
        int64_t count;
    } cases[] = {
        {0, 24, 0, 0},    // nothing yet
        {3, 24, 0, 3},    // right after start: only the seconds begun so far
        {5, 0, 4, 1},     // below 1 becomes 1: the current second
        {5, -7, 4, 1},    // likewise
        {5, 2, 3, 2},     // the newest n, oldest first
        {59, 60, 0, 59},  // the slot current at start has not been used yet
        {60, 60, 0, 60},  // now it has
        {61, 100, 1, 60}, // above 60 becomes 60
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.seconds << " seconds, Snapshot(" << tc.ask << ")");
        Harness h;
        for (int s = 0; s < tc.seconds; ++s) {
            h.at(T0 + s);
            h.feed(Res("c", 1, 1));
        }
        std::vector<int64_t> want;
        for (int64_t i = 0; i < tc.count; ++i)
            want.push_back(tc.first + i);
        EXPECT_EQ(Stamps(h.c.Snapshot(tc.ask)), want);
    }
}

TEST(CollectorRing, SnapshotIsADeepCopy) {
    Harness h;
    h.feed(Res("c", 10, 1));
    h.feed(Met("c", "m", 1, "gauge"));
    h.feed(Wrk("w1", 1, 1, 1));
    // Taken while the second is still open, so the samples fed next change the very bucket this
    // was copied from.
    auto before = h.c.Snapshot(1);
    h.feed(Res("c", 30, 1));
    h.feed(Met("c", "m", 1, "counter"));
    h.feed(Wrk("w1", 5, 5, 5));

    const ChildSec& old = before.at(0).Children.at("c");
    EXPECT_EQ(old.n, 1);
    EXPECT_EQ(old.cpuSamples, std::vector<double>{10});
    EXPECT_EQ(old.Metrics.at("m").Count, 1);
    EXPECT_EQ(old.Metrics.at("m").Type, "gauge");
    EXPECT_EQ(before.at(0).Workers.at("w1").ActiveConns, 1);

    // Shows that the later samples did reach the same second, so the copy above stayed the same
    // because it is separate and not because nothing happened.
    const ChildSec now = h.current().Children.at("c");
    EXPECT_EQ(now.n, 2);
    EXPECT_EQ(now.Metrics.at("m").Count, 2);
}

// A second keeps only its figures once it is complete, and what else it held beside them
// where they do not say it: the copy must not change when the second closes.
TEST(CollectorRing, ASecondReadsTheSameBeforeAndAfterItCloses) {
    // Res has no parameter for a crash, so the flag is set on a finished sample.
    auto crash = [](double cpu, int64_t rss) {
        Sample s = Res("c", cpu, rss);
        s.Crashed = true;
        return s;
    };
    // 61 samples exceed the sixty CPU values kept per second, a case where the list alone no
    // longer gives n or the mean.
    std::vector<Sample> many;
    for (int i = 0; i < 61; ++i)
        many.push_back(Res("c", i * 0.5, i));
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    } cases[] = {
        {"one sample", {Res("c", 12.5, 1000, 7, 5, 6)}},
        {"one sample of -0 cpu", {Res("c", -0.0, 1)}},
        {"two samples", {Res("c", 10, 3, 3), Res("c", 20, 4, 4)}},
        {"crash after a sample", {Res("c", 10, 100, 5, 1, 1), crash(0, 7)}},
        {"crash only", {crash(3, 9)}},
        {"metric only", {Met("c", "q", 2, "gauge")}},
        {"dropped metric only", {Met("c", std::string(200, 'm'), 2, "gauge")}},
        {"sample and metrics", {Res("c", 1, 1), Met("c", "q", 2, "gauge"), Met("c", "q", 1, "x")}},
        {"more samples than are kept", many},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        // A child with one ordinary sample stands next to the special one in each case, so the two
        // ways of keeping a closed second are read side by side.
        h.feed(Res("other", 1, 1)); // a plain neighbour
        for (const auto& s : tc.samples)
            h.feed(s);
        // Copied while the second is open. The next sample carries a later time, which closes it,
        // and the copy read after that must match this one.
        const Bucket open = h.current();
        h.at(T0 + 1);
        h.feed(Res("c", 99, 99));
        auto snap = h.c.Snapshot(2);
        ASSERT_EQ(snap.size(), 2u);
        const Bucket& closed = snap[0];
        ASSERT_EQ(closed.Children.size(), open.Children.size());
        for (const auto& [id, a] : open.Children) {
            SCOPED_TRACE(id);
            const ChildSec& b = closed.Children.at(id);
            // The bits are compared because -0.0 == 0.0 is true, and a sign lost on closing would
            // go unnoticed.
            EXPECT_EQ(std::bit_cast<uint64_t>(b.CPU), std::bit_cast<uint64_t>(a.CPU));
            EXPECT_EQ(b.RSS, a.RSS);
            EXPECT_EQ(b.FDCount, a.FDCount);
            EXPECT_EQ(b.IORead, a.IORead);
            EXPECT_EQ(b.IOWrite, a.IOWrite);
            EXPECT_EQ(b.Crashed, a.Crashed);
            EXPECT_EQ(b.n, a.n);
            EXPECT_EQ(b.cpuSamples, a.cpuSamples);
            // Equal sizes together with a lookup of every name prove that both maps hold the same
            // metrics.
            ASSERT_EQ(b.Metrics.size(), a.Metrics.size());
            for (const auto& [name, m] : a.Metrics) {
                EXPECT_EQ(b.Metrics.at(name).Sum, m.Sum);
                EXPECT_EQ(b.Metrics.at(name).Count, m.Count);
                EXPECT_EQ(b.Metrics.at(name).Type, m.Type);
            }
        }
        // The new second starts from nothing.
        const ChildSec& now = snap[1].Children.at("c");
        // The same child had samples in the second before. One sample and the single value 99 show
        // that none of them were carried over.
        EXPECT_EQ(now.n, 1);
        EXPECT_EQ(now.cpuSamples, std::vector<double>{99});
        EXPECT_TRUE(now.Metrics.empty());
        EXPECT_FALSE(now.Crashed);
    }
}

// IDs come, go and come back while others take the numbers they left: what Read lends must
// show every second as its copy does, the ID's own figures and nobody else's.
TEST(CollectorRing, ReadInPlaceMatchesTheCopyAsIDsComeAndGo) {
    Harness h;
    // Child k appears when s + k divides by k + 2, so child 3 comes in seconds 2, 7, 12 and so on.
    // The first three are also there in every second below 70, which gives long stretches before
    // the gaps start.
    auto childIn = [](int k, int64_t s) { return (s + k) % (k + 2) == 0 || (k < 3 && s < 70); };
    std::vector<std::string> ids, workers;
    for (int k = 0; k < 8; ++k) {
        ids.push_back("c" + std::to_string(k));
        workers.push_back("w" + std::to_string(k));
    }
    for (int64_t s = 0; s < 200; ++s) {
        h.at(T0 + s);
        bool any = false;
        for (int k = 0; k < 8; ++k) {
            if (!childIn(k, s)) continue;
            any = true;
            // The figures name their source: child 3 in second 150 has an RSS of 15003. A value
            // from another second or another child can't pass for the right one.
            h.feed(Res(ids[k], static_cast<double>(s) + k / 8.0, s * 100 + k, k, s, k));
            // Only odd workers are ever fed. The even ones stay in the list to check that an ID
            // never seen reads as absent.
            if (k % 2) h.feed(Wrk(workers[k], s + k, s, k));
        }
        if (s % 7 == 0) {
            // Seen once and never again.
            ids.push_back("once" + std::to_string(s));
            h.feed(Res(ids.back(), 1, s));
            workers.push_back("wonce" + std::to_string(s));
            h.feed(Wrk(workers.back(), s, 0, 0));
            any = true;
        }
        // Makes sure every second has at least one sample and so a bucket, which the count of
        // sixty at the end relies on.
        if (!any) h.feed(Wrk("w-steady", s, 0, 0));
        // Nothing is fed between this copy and the Read below, so both describe the same state and
        // index i means the same second in each.
        const auto snap = h.c.Snapshot(60);
        h.c.Read(60, [&](const Collector::Window& w) {
            ASSERT_EQ(w.size(), snap.size());
            for (size_t i = 0; i < w.size(); ++i) {
                const Bucket& b = snap[i];
                ASSERT_EQ(w.Ts(i), b.Ts);
                ASSERT_EQ(w.Seq(i), b.Seq);
                for (const auto& id : ids) {
                    // The place of an ID holds for the whole window, while the pointer is null in
                    // each second in which that ID had no sample.
                    const ChildFigures* f = w.Child(i, w.ChildSlot(id));
                    auto it = b.Children.find(id);
                    ASSERT_EQ(f != nullptr, it != b.Children.end()) << s << " " << i << " " << id;
                    if (!f) continue;
                    EXPECT_EQ(f->CPU, it->second.CPU);
                    EXPECT_EQ(f->RSS, it->second.RSS);
                    EXPECT_EQ(f->IORead, it->second.IORead);
                    EXPECT_EQ(f->IOWrite, it->second.IOWrite);
                }
                for (const auto& id : workers) {
                    const WorkerFigures* f = w.Worker(i, w.WorkerSlot(id));
                    auto it = b.Workers.find(id);
                    ASSERT_EQ(f != nullptr, it != b.Workers.end()) << s << " " << i << " " << id;
                    if (f) {
                        EXPECT_EQ(f->ActiveConns, it->second.ActiveConns);
                    }
                }
            }
        });
    }
    // Each second's copy holds the figures its samples gave: the newest 60 seconds only.
    const auto snap = h.c.Snapshot(60);
    ASSERT_EQ(snap.size(), 60u);
    for (const Bucket& b : snap) {
        const int64_t s = b.Ts - T0;
        for (int k = 0; k < 8; ++k) {
            auto it = b.Children.find(ids[k]);
            // Compared with the rule that made the samples, not with Read, so an error shared by
            // both ways of reading would still be found.
            ASSERT_EQ(it != b.Children.end(), childIn(k, s)) << s << " " << k;
            if (it != b.Children.end()) {
                EXPECT_EQ(it->second.RSS, s * 100 + k);
            }
        }
    }
    // IDs seen only before the window have no number left.
    h.c.Read(60, [&](const Collector::Window& w) {
        // The window now covers seconds 140 to 199. "once0" was seen in second 0 and is forgotten,
        // while "once196" is still inside.
        EXPECT_EQ(w.ChildSlot("once0"), Collector::Window::kNoSlot);
        EXPECT_EQ(w.WorkerSlot("wonce0"), Collector::Window::kNoSlot);
        EXPECT_NE(w.ChildSlot("once196"), Collector::Window::kNoSlot);
        // Looking up a missing ID and passing the result straight on is allowed and gives null.
        EXPECT_EQ(w.Child(0, Collector::Window::kNoSlot), nullptr);
    });
}

// Idle children give the same figures second after second, which the ring keeps once for
// the whole stretch: every second must still read as its own samples made it, where the same
// figures stop, come back after others or after a gap, or sit beside seconds with extras.
TEST(CollectorRing, RepeatedFiguresReadAsTheirOwnSeconds) {
    struct Want {
        bool present = false;
        int64_t rss = 0;
        int n = 0;
    };
    // Child k in second s: absent now and then, its RSS steady for stretches of k + 2 seconds
    // and recurring, and in some seconds two samples of the same figures.
    auto want = [](int k, int64_t s) {
        Want w;
        // Child 2 is away for 70 seconds, longer than the ring reaches back, so it leaves the
        // window completely before it returns. The other gaps last a single second.
        w.present = (s + k) % 23 != 0 && !(k == 2 && s >= 100 && s < 170);
        // Child 0 gives 0, 0, 1, 1, 2, 2 and then 0 again, so a value returns after others have
        // come between.
        w.rss = (s / (k + 2)) % 3;
        // Two equal samples average to the same figures as one but have n = 2 and two CPU values,
        // so such a second cannot be read as a plain repeat of its neighbour.
        w.n = k == 1 && s % 17 == 0 ? 2 : 1;
        return w;
    };
    Harness h;
    for (int64_t s = 0; s < 240; ++s) {
        h.at(T0 + s);
        for (int k = 0; k < 4; ++k) {
            const Want w = want(k, s);
            if (!w.present) continue;
            for (int j = 0; j < w.n; ++j)
                h.feed(Res("c" + std::to_string(k), 0, w.rss, 3));
        }
        // The worker's figure changes between 0 and 1 every ten seconds and is fed in every
        // second, so each second has a bucket.
        h.feed(Wrk("w", s / 10 % 2, 0, 1));
        // Comparing everything is slow, so up to second 200 it is done once in ten seconds. After
        // that each second is checked, which moves the start of the window through the stretches
        // one step at a time.
        if (s % 10 != 9 && s < 200) continue;
        const auto snap = h.c.Snapshot(60);
        h.c.Read(60, [&](const Collector::Window& win) {
            ASSERT_EQ(win.size(), snap.size());
            for (size_t i = 0; i < win.size(); ++i) {
                // The second is taken from the window itself, because index 0 moves on once more
                // than sixty seconds have been fed.
                const int64_t sec = win.Ts(i) - T0;
                for (int k = 0; k < 4; ++k) {
                    SCOPED_TRACE(testing::Message() << "second " << sec << " child " << k);
                    const Want w = want(k, sec);
                    const std::string id = "c" + std::to_string(k);
                    const ChildFigures* f = win.Child(i, win.ChildSlot(id));
                    auto it = snap[i].Children.find(id);
                    ASSERT_EQ(f != nullptr, w.present);
                    ASSERT_EQ(it != snap[i].Children.end(), w.present);
                    if (!w.present) continue;
                    EXPECT_EQ(f->RSS, w.rss);
                    EXPECT_EQ(it->second.RSS, w.rss);
                    EXPECT_EQ(it->second.FDCount, 3);
                    EXPECT_EQ(it->second.n, w.n);
                    // Round brackets give n zeros, one for each sample fed; braces would make a
                    // list of two values.
                    EXPECT_EQ(it->second.cpuSamples, std::vector<double>(w.n, 0.0));
                }
                const WorkerFigures* wf = win.Worker(i, win.WorkerSlot("w"));
                ASSERT_NE(wf, nullptr);
                EXPECT_EQ(wf->ActiveConns, sec / 10 % 2);
                EXPECT_EQ(snap[i].Workers.at("w").ActiveConns, sec / 10 % 2);
            }
        });
    }
}

// ---- the task's step ----

TEST(CollectorStep, TickOpensTheSecondWithoutSamples) {
    // A ticker of zero length is always due, so each step acts as a tick and none waits for a
    // sample.
    Harness h(std::chrono::steady_clock::duration::zero());
    h.c.step();
    h.c.step(); // same second: no new bucket
    h.at(T0 + 2);
    h.c.step();
    auto snap = h.c.Snapshot(60);
    // The tick opens only the second the clock shows. Second 1 was skipped and gets no bucket of
    // its own.
    EXPECT_EQ(Stamps(snap), (std::vector<int64_t>{0, 2}));
    for (const auto& b : snap) {
        EXPECT_TRUE(b.Children.empty());
        EXPECT_TRUE(b.Workers.empty());
    }
}

TEST(CollectorStep, StepWaitsForTheTickWhenNoSampleComes) {
    Harness h(50ms);
    auto start = std::chrono::steady_clock::now();
    h.c.step();
    // Only a lower bound is checked, with 10 ms of slack, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(Stamps(h.c.Snapshot(60)), std::vector<int64_t>{0});
}

TEST(CollectorStep, FailureLosesOneSampleAndTheNextStepRuns) {
    std::vector<std::string> errors;
    std::mutex logMu;
    // The sink holds references to the local list and its lock, so it is taken out again before
    // they go out of scope.
    kiv::global::SetLogSink(
        [&](kiv::logger::Kind k, std::string_view m, const kiv::logger::LineMeta&) {
            std::lock_guard lk(logMu);
            if (k == kiv::logger::Kind::Error) errors.emplace_back(m);
        });
    bool failOnce = true;
    Collector c(
        [&] {
            // exchange returns the old value and stores false, so only the first reading of the
            // clock throws.
            if (std::exchange(failOnce, false)) throw std::runtime_error("clock broke");
            return system_clock::time_point(std::chrono::seconds(T0));
        },
        1h);
    ASSERT_TRUE(c.SampleCh.try_push(Res("lost", 1, 1)));
    ASSERT_TRUE(c.SampleCh.try_push(Res("kept", 1, 1)));
    // This step has already taken "lost" from the queue when the clock fails. The error is logged
    // and does not leave step, so the second call goes on with "kept".
    c.step();
    c.step();
    kiv::global::SetLogSink(nullptr);

    auto snap = c.Snapshot(60);
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].Children.count("lost"), 0u);
    EXPECT_EQ(snap[0].Children.count("kept"), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("metrics collector panic: clock broke"), std::string::npos);
}

// ---- queues ----

TEST(CollectorQueues, FullSampleQueueDropsTheNewest) {
    // No step runs while the queue is filled, so every push past its capacity of 512 is refused.
    Harness h;
    int accepted = 0;
    for (int i = 0; i < 600; ++i)
        accepted += h.c.SampleCh.try_push(Res("c", 0, 0, 0, i));
    EXPECT_EQ(accepted, 512);
    for (int i = 0; i < 512; ++i)
        h.c.step();
    EXPECT_EQ(h.c.SampleCh.size(), 0u);
    const ChildSec cs = h.current().Children.at("c");
    EXPECT_EQ(cs.n, 512);
    // IORead carries the number of each sample, and 0 to 511 add up to 130816. Had the oldest been
    // dropped instead, the sum would be larger.
    EXPECT_EQ(cs.IORead, 511 * 512 / 2); // samples 0..511, the oldest ones
}

TEST(CollectorQueues, PingsBeyond256WaitingAreDropped) {
    auto& q = defaultCollector().PingCh;
    // This queue belongs to the shared collector, so pings left by other tests are removed first;
    // otherwise fewer than 256 of these would fit.
    while (q.try_pop()) {
    }
    for (int i = 0; i < 300; ++i)
        Ping(PingEvent{"w1", "web", "", "e" + std::to_string(i)});
    // Of the 300 pings e0 to e255 stay, in order, and the last 44 are dropped without an error to
    // the caller.
    EXPECT_EQ(q.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        auto e = q.try_pop();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Event, "e" + std::to_string(i));
        EXPECT_EQ(e->WorkerName, "web");
    }
    // Draining makes room again.
    Ping(PingEvent{"w1", "web", "", "new-conn"});
    EXPECT_EQ(q.size(), 1u);
    // Leaves the shared queue empty for whatever runs next.
    q.try_pop();
}

TEST(CollectorDefault, StartedTaskFoldsPushedSamples) {
    StartDefaultCollector();
    StartDefaultCollector(); // a second call starts nothing more
    // The IDs are used nowhere else here, because the shared collector may hold samples from other
    // tests.
    Push(Res("default-child", 42, 4096));
    Push(Wrk("default-worker", 2, 3, 1));
    bool child = false, worker = false;
    // The task runs on its own, so the result is polled: up to 300 tries with 10 ms between them,
    // about three seconds at most, ending as soon as both samples are seen.
    for (int i = 0; i < 300 && !(child && worker); ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        // Three seconds are searched because the clock is real and the samples may land on either
        // side of a change of second.
        for (const auto& b : Snapshot(3)) {
            auto it = b.Children.find("default-child");
            if (it != b.Children.end()) {
                EXPECT_EQ(it->second.RSS, 4096);
                child = true;
            }
            // Once found it stays found, even if a later look no longer covers that second.
            worker = worker || b.Workers.count("default-worker") > 0;
        }
    }
    EXPECT_TRUE(child);
    EXPECT_TRUE(worker);
}

} // namespace
