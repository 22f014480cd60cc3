// Statsd export against a loopback UDP receiver: the worker's gauges, custom metrics from
// collector buckets (a fake source, and once the real collector), datagram packing, values
// without a statsd form, long intervals, a clock set back, and the sender's task.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector.hpp"
#include "loopback.hpp"
#include "text/text.hpp"
#include "workers/statsd.hpp"
#include "workers/worker.hpp"

namespace wk = kiv::workers;
namespace col = kiv::collector;
using namespace std::chrono_literals;

namespace {

// Every datagram that arrives within `quiet` of the previous one.
std::vector<std::string> drain(looptest::UDPReceiver& rx, std::chrono::milliseconds first = 3s,
                               std::chrono::milliseconds quiet = 150ms) {
    std::vector<std::string> out;
    // The two waits differ on purpose: the first one covers the time until an export shows up, the
    // later ones just detect its end. When nothing arrives, the call costs the whole `first`, and
    // with 0ms it takes what is already there.
    for (auto d = rx.Recv(first); d; d = rx.Recv(quiet))
        out.push_back(*d);
    return out;
}

// Buckets handed to the senders instead of the collector's; each call to the source gets
// the next entry of `rounds` (the last one repeats).
class FakeCollector {
public:
    // The source is process-wide and the lambda holds `this`, so the fake has to outlive every
    // sender that may still gather. The tests declare it before `Exported`, which is therefore
    // destroyed first and stops its sender.
    FakeCollector() {
        wk::SetStatsdSnapshotSource([this](int n) {
            std::lock_guard l(mu_);
            asked.push_back(n);
            if (rounds.empty()) return std::vector<col::Bucket>{};
            auto r = rounds.front();
            // The last round stays in place, so a further gathering sees the same seconds again.
            // That is how the tests show that seconds already counted are skipped.
            if (rounds.size() > 1) rounds.erase(rounds.begin());
            return r;
        });
    }
    ~FakeCollector() { wk::SetStatsdSnapshotSource(nullptr); }
    void add(std::vector<col::Bucket> r) {
        std::lock_guard l(mu_);
        rounds.push_back(std::move(r));
    }
    // The number of seconds requested by each call, in call order. It is read without `mu_`, which
    // works because the tests that look at it never start the sender's task.
    std::vector<int> asked;

private:
    std::mutex mu_;
    std::vector<std::vector<col::Bucket>> rounds;
};

struct Point {
    std::string child, name, type;
    double sum;
    int count;
};
// Builds the bucket of one second. Points with the same child and name add up in one entry, and
// the type of the last one wins.
col::Bucket bucket(int64_t ts, const std::vector<Point>& points) {
    col::Bucket b;
    b.Ts = ts;
    for (const auto& p : points) {
        auto& acc = b.Children[p.child].Metrics[p.name];
        acc.Sum += p.sum;
        acc.Count += p.count;
        acc.Type = p.type;
    }
    return b;
}

// A worker with its children, a receiver and a sender aimed at it. The log function captures
// `this`, so an object must stay where it was built. The sender is created last because it needs
// the receiver's address and the worker's name.
struct Exported {
    wk::WorkerPtr w = std::make_shared<wk::Worker>();
    looptest::UDPReceiver rx;
    std::vector<std::string> log;
    std::shared_ptr<wk::StatsdSender> sender;

    explicit Exported(std::string name = "web", std::vector<std::string> childIDs = {"c1", "c2"},
                      int interval = 1, std::string prefix = "") {
        w->Edit()->Name = std::move(name);
        // Set before the sender is created, because the creation itself logs the "forwarding
        // metrics" line that the first test expects.
        w->workerLog.Set(
            [this](std::string_view m, const kiv::logger::LineMeta&) { log.emplace_back(m); });
        // The IDs decide which collector entries belong to this worker; metrics filed under
        // another ID are not exported.
        for (auto& id : childIDs) {
            auto c = std::make_shared<wk::Children>();
            c->ID = id;
            w->children.push_back(c);
        }
        sender = wk::newStatsdSender(std::make_shared<wk::StatsdConfig>(
                                         wk::StatsdConfig{rx.addr(), std::move(prefix), interval}),
                                     w);
    }
    ~Exported() {
        // The sender is null when its creation failed.
        if (sender) sender->stop();
    }
    // The lines of one export (gauges of the worker dropped when `customOnly`).
    std::vector<std::string> exportLines(bool customOnly = true) {
        sender->flush();
        std::vector<std::string> out;
        // The worker's gauges are sent even when there are no custom metrics, so an export without
        // custom lines still ends the long first wait early. Each datagram ends in a newline,
        // hence the empty last piece of the split that is skipped below.
        for (const auto& d : drain(rx))
            for (auto& l : kiv::text::Split(d, "\n"))
                if (!l.empty() && (!customOnly || !isWorkerGauge(l))) out.push_back(l);
        // Sorted so that the expected lists don't depend on the order in which metrics are
        // gathered.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Searches anywhere in the line, so a custom metric named `cpu` or `rss` would be dropped as
    // well; test metrics need other names. `restarts.watch` and `errors` are not listed because
    // they are absent while their counters are zero, as they are in the tests that filter.
    static bool isWorkerGauge(const std::string& l) {
        for (const char* g : {".cpu:", ".rss:", ".instances:", ".active_conns:", ".total_conns:",
                              ".restarts.normal:", ".restarts.error:"})
            if (l.find(g) != std::string::npos) return true;
        return false;
    }
};

using Lines = std::vector<std::string>;

// Without a configured prefix the lines start with `kiv.` and the sanitized worker name, so "my
// app" becomes `kiv.my_app`. The first comparison covers the whole datagram and thereby fixes the
// order and shows that the watch and error lines are missing at zero.
TEST(Statsd, WorkerGaugesInOrderUnderTheDefaultPrefix) {
    FakeCollector fake;
    Exported e("my app", {});
    ASSERT_TRUE(e.sender);
    EXPECT_EQ(e.log, Lines{"ç64-[ç117-StsDç64-]çR- forwarding metrics → ç6-" + e.rx.addr() +
                           "çR- prefix ç11-kiv.my_appçR-"});
    {
        std::lock_guard l(e.w->infoMutex);
        e.w->Info.CPU = 12.5;
        e.w->Info.RSS = 1048576;
        e.w->Info.Running = 2;
        e.w->Info.ActiveConns = 3;
        e.w->Info.TotalConns = 40;
        e.w->Info.NormalRestarts = 1;
    }
    e.sender->flush();
    EXPECT_EQ(e.rx.Recv(), "kiv.my_app.cpu:12.5|g\nkiv.my_app.rss:1048576|g\n"
                           "kiv.my_app.instances:2|g\nkiv.my_app.active_conns:3|g\n"
                           "kiv.my_app.total_conns:40|g\nkiv.my_app.restarts.normal:1|g\n"
                           "kiv.my_app.restarts.error:0|g\n");
    {
        // Once these two counters are above zero, their lines follow `restarts.error`.
        std::lock_guard l(e.w->infoMutex);
        e.w->Info.WatchRestarts = 4;
        e.w->Info.Errors = 5;
    }
    (void)drain(e.rx, 0ms);
    e.sender->flush();
    auto next = e.rx.Recv();
    ASSERT_TRUE(next);
    EXPECT_NE(next->find("kiv.my_app.restarts.error:0|g\nkiv.my_app.restarts.watch:4|g\n"
                         "kiv.my_app.errors:5|g\n"),
              std::string::npos)
        << *next;
}

// Counters add up: 1 + 2 = 3. Timings give the mean: (10 + 20) / 2 samples = 15. For a gauge, the
// mean of each child's latest second is added over the children: 14 / 2 = 7 for c1 plus 3 for c2
// makes 10, and the older 5 is ignored. The unknown type goes out as a gauge, and the 9 hits of
// "gone" don't count because the worker has no such child.
TEST(Statsd, CustomMetricsAggregatePerType) {
    FakeCollector fake;
    fake.add({bucket(100, {{"c1", "hits", "counter", 1, 1},
                           {"c1", "lat", "timing", 10, 1},
                           {"c1", "queue", "gauge", 5, 1},
                           {"c2", "queue", "gauge", 3, 1}}),
              bucket(101, {{"c1", "hits", "counter", 2, 2},
                           {"c1", "lat", "timing", 20, 1},
                           {"c1", "queue", "gauge", 14, 2},
                           {"gone", "hits", "counter", 9, 9},
                           {"c2", "odd name/é", "other", 2.25, 1}})});
    Exported e("web", {"c1", "c2"}, 10);
    EXPECT_EQ(e.exportLines(), (Lines{"kiv.web.hits:3|c", "kiv.web.lat:15|ms",
                                      "kiv.web.odd_name__:2.25|g", "kiv.web.queue:10|g"}));
    // Two seconds more than the interval of 10 are requested, so successive gatherings overlap and
    // the sender must skip the seconds it has already counted.
    EXPECT_EQ(fake.asked, std::vector<int>{12});
    // The same seconds are not exported twice.
    EXPECT_EQ(e.exportLines(), Lines{});
}

TEST(Statsd, LongIntervalsLoseNoCounts) {
    // Two gatherings 30 seconds apart cover what one snapshot of the collector cannot.
    std::vector<col::Bucket> early, late;
    // The rounds cover 1001 to 1032 and 1031 to 1062. Seconds 1031 and 1032 are in both and must
    // count once, which leaves 62 hits; counting them twice would give 64. The timing stays at 372
    // / 62 = 6.
    for (int64_t s = 1; s <= 32; ++s)
        early.push_back(
            bucket(1000 + s, {{"c1", "n", "counter", 1, 1}, {"c1", "t", "timing", 6, 1}}));
    for (int64_t s = 31; s <= 62; ++s)
        late.push_back(
            bucket(1000 + s, {{"c1", "n", "counter", 1, 1}, {"c1", "t", "timing", 6, 1}}));
    FakeCollector fake;
    fake.add(early);
    fake.add(late);
    Exported e("web", {"c1"}, 120);
    // Gathers the early round without sending it. The flush inside `exportLines` then gathers the
    // late one and sends both together.
    e.sender->collect();
    EXPECT_EQ(e.exportLines(), (Lines{"kiv.web.n:62|c", "kiv.web.t:6|ms"}));
    EXPECT_EQ(fake.asked, (std::vector<int>{32, 32}));
}

TEST(Statsd, ClockSetBackDoesNotStopCustomMetrics) {
    FakeCollector fake;
    // One hit per second, so the exported value is the number of seconds newly counted.
    const auto hit = [](int64_t ts) { return bucket(ts, {{"c1", "hits", "counter", 1, 1}}); };
    fake.add({hit(2000), hit(2001)});
    // After the export the clock went back: 2002 was filled before the change, 1500 and
    // 1501 after it.
    fake.add({hit(2000), hit(2001), hit(2002), hit(1500), hit(1501)});
    // Just 1502 is new here, so one hit is left. Remembering the highest second alone would fail
    // in the round before: 1500 and 1501 lie below 2001 and would be lost.
    fake.add({hit(2002), hit(1500), hit(1501), hit(1502)});
    Exported e("web", {"c1"});
    EXPECT_EQ(e.exportLines(), Lines{"kiv.web.hits:2|c"});
    EXPECT_EQ(e.exportLines(), Lines{"kiv.web.hits:3|c"});
    EXPECT_EQ(e.exportLines(), Lines{"kiv.web.hits:1|c"});
}

TEST(Statsd, DatagramsHoldAtMost1400BytesOfWholeLines) {
    std::vector<Point> points;
    // Each of these lines takes 49 bytes: 8 for `kiv.web.`, 36 for the name and 5 for the value,
    // type and newline. Sixty of them make 2940 bytes, more than two datagrams of 1400 can hold,
    // and the worker's gauges come on top.
    for (int i = 0; i < 60; ++i)
        points.push_back(
            {"c1", "metric_number_with_a_longer_name_" + std::to_string(100 + i), "counter", 1, 1});
    FakeCollector fake;
    fake.add({bucket(10, points)});
    Exported e("web", {"c1"});
    e.sender->flush();
    const auto grams = drain(e.rx);
    size_t total = 0;
    for (const auto& g : grams) {
        EXPECT_LE(g.size(), 1400u);
        // A final newline in every datagram shows that no line was split across two of them.
        EXPECT_EQ(g.back(), '\n');
        total += g.size();
    }
    EXPECT_GT(total, 2800u);
    EXPECT_EQ(grams.size(), 3u);
}

// NaN and infinity are dropped without holding back the other metrics. 1e20 and -9.5e18 lie
// outside the 64-bit integer range and must still be written out in full, without an exponent.
TEST(Statsd, ValuesWithoutAStatsdFormAreLeftOut) {
    const double inf = std::numeric_limits<double>::infinity();
    FakeCollector fake;
    fake.add({bucket(10, {{"c1", "nan", "gauge", std::nan(""), 1},
                          {"c1", "inf", "counter", inf, 1},
                          {"c1", "big", "counter", 1e20, 1},
                          {"c1", "small", "timing", -9.5e18, 1}})});
    Exported e("web", {"c1"});
    EXPECT_EQ(e.exportLines(), (Lines{"kiv.web.big:100000000000000000000|c",
                                      "kiv.web.small:-9500000000000000000|ms"}));
}

TEST(Statsd, NumberAndNameForms) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        std::string want;
    } cases[] = {{12.0, "12"},
                 {0.0001, "0"},
                 {2.5, "2.5"},
                 {0.1234, "0.123"},
                 {1.9996, "2"},
                 {-1.25, "-1.25"},
                 {-0.0001, "-0"},
                 {-0.0, "0"},
                 {-7, "-7"},
                 {nan, ""},
                 {inf, ""},
                 {-inf, ""},
                 {9223372036854775807.0, "9223372036854775808"}};
    for (const auto& k : cases)
        EXPECT_EQ(wk::formatStatsdFloat(k.x), k.want) << k.x;

    // A multi-byte character becomes one underscore, not one per byte, and so does a byte that is
    // not valid UTF-8.
    struct Name {
        std::string in, out;
    } names[] = {{"my app", "my_app"}, {"a.b-c_D9", "a.b-c_D9"}, {"é/ü", "___"}, {"x\xffy", "x_y"}};
    for (const auto& k : names)
        EXPECT_EQ(wk::sanitizeStatsdName(k.in), k.out) << k.in;

    // A configured prefix replaces the one made from the worker's name. Intervals of zero or less
    // are raised to one second.
    EXPECT_EQ(wk::effectivePrefix(wk::StatsdConfig{"", "app.x", 1}, "web"), "app.x");
    EXPECT_EQ(wk::effectiveInterval(wk::StatsdConfig{"", "", 0}), 1s);
    EXPECT_EQ(wk::effectiveInterval(wk::StatsdConfig{"", "", -4}), 1s);
}

TEST(Statsd, SocketThatCannotBeMadeGivesNoSender) {
    for (const std::string host : {"", "127.0.0.1", "[::1]", "127.0.0.1:notaport"}) {
        auto w = std::make_shared<wk::Worker>();
        std::vector<std::string> log;
        w->workerLog.Set(
            [&log](std::string_view m, const kiv::logger::LineMeta&) { log.emplace_back(m); });
        EXPECT_EQ(wk::newStatsdSender(
                      std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{host, "", 1}), w),
                  nullptr)
            << host;
        ASSERT_EQ(log.size(), 1u) << host;
        // Compares the start of the line; the reason after the colon is left open.
        EXPECT_EQ(log[0].rfind("ç64-[ç117-StsDç64-]çR- cannot connect to ç1-" + host + "çR-: ", 0),
                  0u)
            << log[0];
    }
}

TEST(Statsd, TaskExportsEveryIntervalUntilStopped) {
    FakeCollector fake;
    Exported e("web", {}, 1, "p");
    const auto started = std::chrono::steady_clock::now();
    e.sender->start();
    auto first = e.rx.Recv(3s);
    ASSERT_TRUE(first);
    // The first export comes after one interval, not at the start. The bound is a little under the
    // second to allow for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(first->rfind("p.cpu:0|g\n", 0), 0u) << *first;
    e.sender->stop();
    // A second stop must do no harm, since the destructor of `Exported` stops the sender once
    // more.
    e.sender->stop();
    std::this_thread::sleep_for(100ms); // an export already under way may still arrive
    (void)drain(e.rx, 0ms);
    // Longer than the interval of one second, so a task that was still running would be noticed.
    EXPECT_FALSE(e.rx.Recv(1500ms));
}

// Linux lists one entry per thread of the process in this directory.
int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(Statsd, ManySendersAddNoThreadEach) {
    FakeCollector fake;
    Exported warm("web", {}, 1, "warm");
    warm.sender->start();
    ASSERT_TRUE(warm.rx.Recv(3s)); // the I/O lane runs before the count
    const int before = threadCount();

    // All senders share one receiver; the prefixes `m0` to `m199` tell them apart.
    looptest::UDPReceiver rx;
    std::vector<std::shared_ptr<wk::Worker>> workers;
    std::vector<std::shared_ptr<wk::StatsdSender>> senders;
    constexpr int kMany = 200;
    for (int i = 0; i < kMany; ++i) {
        workers.push_back(std::make_shared<wk::Worker>());
        senders.push_back(wk::newStatsdSender(std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{
                                                  rx.addr(), "m" + std::to_string(i), 1}),
                                              workers.back()));
        ASSERT_TRUE(senders.back());
        senders.back()->start();
    }
    // Every sender exports; a datagram the receiver dropped comes again a second later.
    std::set<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + 15s;
    // The text before the first dot is the sender's prefix, such as `m17` from `m17.cpu:0|g`. The
    // set folds repeated exports of one sender.
    while (seen.size() < kMany && std::chrono::steady_clock::now() < end)
        if (auto d = rx.Recv(1s)) seen.insert(d->substr(0, d->find('.')));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kMany));
    // Measured while all 200 senders are still running; a thread for each would exceed the earlier
    // count by far.
    EXPECT_LE(threadCount(), before);
    for (auto& s : senders)
        s->stop();
}

TEST(Statsd, ReadsTheCollectorsMetrics) {
    col::StartDefaultCollector();
    // No fake is installed here, so the sender reads the real collector. The child ID must equal
    // the sample's `ChildID` below.
    Exported e("web", {"real-child"});
    col::Sample sample;
    sample.ChildID = "real-child";
    sample.Metric = col::MetricPoint{"jobs", 2, "counter"};
    col::Push(std::move(sample));
    // Folded into the current second by the collector's task.
    const auto until = std::chrono::steady_clock::now() + 3s;
    bool folded = false;
    while (!folded && std::chrono::steady_clock::now() < until) {
        // Two seconds are requested so that a sample folded just before the second changes is
        // still found.
        for (const auto& b : col::Snapshot(2))
            if (b.Children.count("real-child")) folded = true;
        if (!folded) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(folded);
    EXPECT_EQ(e.exportLines(), Lines{"kiv.web.jobs:2|c"});
}

} // namespace
