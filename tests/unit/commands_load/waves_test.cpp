// Dependency waves, the concurrency limit, grouped block output and the summary texts.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/waves.hpp"
#include "global/config.hpp"
#include "global/log.hpp"
#include "helpers.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Builds worker blocks from short config texts or a fixture, feeds them to the wave, start and
// summary functions, and compares what comes back with hand-written expectations. Here the waves
// of a text are turned into lists of names, so a failed comparison prints readable values. The run
// tests pass their own callback in place of a real start, and it sleeps, writes or throws to bring
// about the case under test. The worker registry, the log sink and the daemon config are shared by
// the whole process, so tests that set them put them back.
std::vector<std::vector<std::string>> waveNames(std::string_view file) {
    std::vector<std::vector<std::string>> out;
    const auto blocks = blocksOf(file); // the waves point into it
    for (const auto& wave : dependencyWaves(blocks)) {
        // Added before the inner loop so that an empty wave still shows up as {}, which the first
        // cycle case expects.
        out.emplace_back();
        for (const auto* b : wave)
            out.back().push_back(blockName(*b));
    }
    return out;
}

TEST(DependencyWaves, LevelsCyclesAndUnknownNames) {
    using Waves = std::vector<std::vector<std::string>>;
    struct Case {
        const char* file;
        Waves waves;
    };
    // Within a wave the names keep file order, so d follows a in the second case. In the last case
    // a waits for the first b and the second b waits for a, which gives b, a, b; were the second b
    // a target too, a and it would form a cycle.
    const Case cases[] = {
        {"", {}},
        {"worker { name a; } worker { name b; depends_on a; } worker { name c; depends_on b; } "
         "worker { name d; }",
         {{"a", "d"}, {"b"}, {"c"}}},
        // Members of a cycle and the blocks behind them share the last wave.
        {"worker { name x; depends_on y; } worker { name y; depends_on x; } "
         "worker { name z; depends_on x; }",
         {{}, {"x", "y", "z"}}},
        {"worker { name w; depends_on x; } worker { name x; depends_on w; } worker { name a; }",
         {{"a"}, {"w", "x"}}},
        // Names outside the file and a block naming itself do not hold anything back.
        {"worker { name a; depends_on ghost, a; } worker { exec b; depends_on a; }",
         {{"a"}, {"b"}}},
        // One text is one name, as the worker reads it; only a list names several.
        {"worker { name c; depends_on \"a, b\"; } worker { name a; } worker { name b; }",
         {{"c", "a", "b"}}},
        {"worker { name c; depends_on a, b; } worker { name a; } worker { name b; }",
         {{"a", "b"}, {"c"}}},
        // A later block of the same name is no target.
        {"worker { name a; depends_on b; } worker { name b; } worker { name b; depends_on a; }",
         {{"b"}, {"a"}, {"b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(waveNames(c.file), c.waves);
    }
}

TEST(DependencyWaves, FixtureCycleFile) {
    config_parser::VisitedFiles v;
    auto f = config_parser::Load(kivtest::FixturesDir() + "/config/load/cycle.conf");
    // Has to stop the test on failure, because the loop below dereferences f.
    ASSERT_TRUE(f) << f.error();
    std::vector<std::vector<std::string>> names;
    for (const auto& wave : dependencyWaves(workerBlocks(*f))) {
        names.emplace_back();
        for (const auto* b : wave)
            names.back().push_back(blockName(*b));
    }
    // d waits for no one in the cycle and comes out alone; the other three end up together in the
    // last wave.
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"d"}, {"x", "y", "z"}}));
}

class WorkerBlocksTest : public ::testing::Test {
protected:
    // Clearing here as well as afterwards covers workers left behind by tests that do not use this
    // fixture.
    void SetUp() override { clearRegistry(); }
    void TearDown() override { clearRegistry(); }
};

// Counts how many steps run at once.
struct Concurrency {
    // Both are atomic because blocks on different threads enter and leave at the same moment; peak
    // only grows.
    std::atomic<int> now{0}, peak{0};
    void enter() {
        int n = ++now;
        // A failed exchange reloads p, so the loop ends once peak is at least n. With n at 2 and
        // peak at 1 it swaps in 2; if another thread stored 3 first, p becomes 3 and the higher
        // value stays.
        for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
        }
    }
    void leave() { --now; }
};

TEST_F(WorkerBlocksTest, LimitBoundsTheBlocksRunningAtOnce) {
    const std::string five = "worker { name a; } worker { name b; } worker { name c; } "
                             "worker { name d; } worker { name e; }";
    // No block depends on another, so all five share one wave and the limit alone decides how many
    // overlap; 0 means no limit.
    for (int64_t limit : {2, 0}) {
        SCOPED_TRACE(limit);
        Concurrency c;
        Reply r;
        auto outcomes = runWorkerBlocks(r.cli, blocksOf(five), limit,
                                        [&](const CLIPtr&, const config_parser::Config&) {
                                            c.enter();
                                            // Long enough for blocks started together to overlap;
                                            // without it one could leave before the next enters
                                            // and the peak would stay low.
                                            std::this_thread::sleep_for(60ms);
                                            c.leave();
                                        });
        EXPECT_EQ(outcomes.size(), 5u);
        // Equality checks both sides: never more than two at once, and the two places really are
        // used.
        if (limit == 2)
            EXPECT_EQ(c.peak.load(), 2);
        else
            EXPECT_GT(c.peak.load(), 2);
    }
}

// Each block's lines arrive as one group, in the order the blocks finish; a line written
// through a record after its block ended goes straight out.
TEST_F(WorkerBlocksTest, BlockLinesArriveGrouped) {
    Reply r;
    // The callback runs on several threads, so kept needs a lock.
    std::mutex keptMu;
    std::vector<CLIPtr> kept;
    auto blocks = blocksOf("worker { name slow; } worker { name fast; } worker { name mid; }");
    auto outcomes =
        runWorkerBlocks(r.cli, blocks, 0, [&](const CLIPtr& rec, const config_parser::Config& b) {
            const std::string n = blockName(b);
            // The pauses make the finishing order fast, mid, slow, which differs from the file
            // order slow, fast, mid.
            const auto pause = n == "slow" ? 150ms : n == "mid" ? 80ms : 10ms;
            // One write holding two lines, without the flag; it is expected as two separate lines,
            // both marked as more to come.
            rec->Write(n + " 1\n" + n + " 2\n");
            std::this_thread::sleep_for(pause);
            rec->Write(n + " 3\n", true);
            std::lock_guard lk(keptMu);
            kept.push_back(rec);
        });
    // front() on an empty vector would be undefined, so the test stops here if no block ran.
    ASSERT_EQ(kept.size(), 3u);
    kept.front()->Write("late\n");
    std::vector<std::string> got;
    for (const auto& l : r.all()) {
        got.push_back(l.text);
        EXPECT_TRUE(l.more) << l.text;
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"fast 1\n", "fast 2\n", "fast 3\n", "mid 1\n", "mid 2\n",
                                        "mid 3\n", "slow 1\n", "slow 2\n", "slow 3\n", "late\n"}));
    ASSERT_EQ(outcomes.size(), 3u);
    // Outcomes are listed in finishing order too, not in file order.
    EXPECT_EQ(outcomes.front().name, "fast");
}

TEST_F(WorkerBlocksTest, SequentialModePassesLinesStraightThrough) {
    // Two ways to be sequential: a single block under a limit of 4, and two blocks under a limit
    // of 1.
    for (auto [file, limit] : {std::pair{"worker { name a; }", int64_t{4}},
                               std::pair{"worker { name a; } worker { name b; }", int64_t{1}}}) {
        SCOPED_TRACE(file);
        Reply r;
        // ran starts as the id of no thread, so the comparison with caller also fails if the
        // callback never runs.
        std::thread::id caller = std::this_thread::get_id(), ran;
        runWorkerBlocks(r.cli, blocksOf(file), limit,
                        [&](const CLIPtr& rec, const config_parser::Config&) {
                            ran = std::this_thread::get_id();
                            rec->Write("x\n");
                        });
        EXPECT_EQ(ran, caller);
        ASSERT_FALSE(r.all().empty());
        EXPECT_FALSE(r.all().front().more); // the flag passes unchanged
    }
}

TEST_F(WorkerBlocksTest, AFailingBlockKeepsItsLinesAndTheWaveGoesOn) {
    std::vector<std::string> logged;
    std::mutex logMu;
    // The sink refers to locals of this test, so it is removed again before they go out of scope.
    global::SetLogSink([&](logger::Kind, std::string_view m, const logger::LineMeta&) {
        std::lock_guard lk(logMu);
        logged.emplace_back(m);
    });
    Reply r;
    auto outcomes = runWorkerBlocks(
        r.cli,
        blocksOf(
            "worker { name bad; } worker { name good; } worker { name next; depends_on bad; }"),
        0, [](const CLIPtr& rec, const config_parser::Config& b) {
            rec->Write(blockName(b) + " says\n", true);
            // Thrown after the write, so the block already has a line to its name when it fails.
            if (blockName(b) == "bad") throw std::runtime_error("boom");
        });
    global::SetLogSink(nullptr);
    std::vector<std::string> names;
    for (const auto& o : outcomes)
        names.push_back(o.name);
    // Sorted so that the check does not rest on finishing order. bad has no outcome, while next
    // runs although the block it depends on failed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good", "next"}));
    EXPECT_TRUE(r.has("bad says\n"));
    bool panic = false;
    for (const auto& l : logged)
        panic = panic || l.starts_with("parallel start of worker bad panic: boom");
    EXPECT_TRUE(panic);
}

TEST_F(WorkerBlocksTest, RegistryEndsInFileOrder) {
    // Registered out of file order, with x in no block. The named workers hold places 0, 2 and 3
    // and get them back as a, b, c; x keeps place 1, which gives axbc.
    for (const char* n : {"c", "x", "a", "b"}) {
        auto w = std::make_shared<workers::Worker>();
        w->Edit()->Name = n;
        workers::RegisterWorker(w);
    }
    Reply r;
    runWorkerBlocks(r.cli, blocksOf("worker { name a; } worker { name b; } worker { name c; }"), 0,
                    [](const CLIPtr&, const config_parser::Config&) {});
    std::string order;
    for (const auto& w : workers::RegistrySnapshot())
        order += w->Settings()->Name;
    EXPECT_EQ(order, "axbc");
}

TEST(StartConcurrency, FileThenDaemonConfigThenProcessors) {
    // The result is dereferenced unchecked, so the texts passed in must parse.
    auto parse = [](std::string_view text) {
        config_parser::VisitedFiles v;
        return *config_parser::Parse(text, "/", v);
    };
    // Read before the loop sets a daemon config, so that it is the processor default.
    const int64_t fallback = startConcurrency(nullptr);
    EXPECT_GE(fallback, 4);
    struct Case {
        const char* file;
        const char* daemon;
        int64_t want; // -1: the processor default
    };
    // A value in the file that cannot be used, such as abc, leads to the default and not to the
    // daemon's 3. A 0 counts as set, and blanks around a number are dropped.
    const Case cases[] = {
        {"daemon { start_concurrency abc; }", "daemon { start_concurrency 3; }", -1},
        {"daemon { start_concurrency 0; }", "daemon { start_concurrency 3; }", 0},
        {"", "daemon { start_concurrency 3; }", 3},
        {"daemon { start_concurrency \" 1 \"; }", "", 1},
        {"daemon { start_concurrency -2; }", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        global::SetDaemonConfig(parse(c.daemon));
        const auto file = parse(c.file);
        EXPECT_EQ(startConcurrency(&file), c.want < 0 ? fallback : c.want);
    }
    // The daemon config is global; later tests would otherwise see the last case.
    global::SetDaemonConfig({});
}

TEST(SummaryTexts, DurationsNotesAndLines) {
    // Cut, not rounded: 999.9 ms must not read as 1000ms. From one second on the unit changes to
    // seconds with one decimal.
    EXPECT_EQ(shortDuration(999900us), "999ms");
    EXPECT_EQ(shortDuration(1s), "1.0s");
    EXPECT_EQ(shortDuration(1549ms), "1.5s");
    EXPECT_EQ(shortDuration(-3ms), "-3ms");
    // Shown only when the limit holds something back: 4 of 10 does, while 0 is no limit and 12
    // exceeds the 10 blocks.
    EXPECT_EQ(concurrencyNote(4, 10), " ç244-(ç11-4çR-ç244- at a time)çR-");
    EXPECT_EQ(concurrencyNote(0, 10), "");
    EXPECT_EQ(concurrencyNote(12, 10), "");
    // A single outcome has nothing to be slower than. On a tie the first one wins, and if the
    // slowest has no name the note is dropped.
    EXPECT_EQ(slowestNote({{"web", 900ms}}), "");
    EXPECT_EQ(slowestNote({{"a", 5ms}, {"web", 900ms}, {"b", 900ms}}),
              " ç244-(slowest: ç6-webçR-ç244- 900ms)çR-");
    EXPECT_EQ(slowestNote({{"", 5s}, {"a", 1ms}}), "");
    // Each piece keeps its line feed, a blank line is a piece of its own, and the unfinished tail
    // is kept.
    EXPECT_EQ(splitKeepNewline("a\nb\n\nc"), (std::vector<std::string>{"a\n", "b\n", "\n", "c"}));
    EXPECT_TRUE(splitKeepNewline("").empty());
}

TEST_F(WorkerBlocksTest, SummaryCountsRunningWorkers) {
    for (auto [name, status] :
         {std::pair{"web", "running"}, {"db", "running"}, {"job", "stopped"}}) {
        auto w = std::make_shared<workers::Worker>();
        w->Edit()->Name = name;
        w->Status = status;
        workers::RegisterWorker(w);
    }
    EXPECT_EQ(startSummary({{"job", 100ms}, {"web", 900ms}, {"db", 200ms}}, 1500ms),
              "ç11-2çR- running, ç196-1çR- not running in 1.5s ç244-(slowest: ç6-webçR-ç244- "
              "900ms)çR-");
    // A name without a registered worker counts as not running.
    EXPECT_EQ(startSummary({{"gone", 1ms}}, 2ms), "ç11-0çR- running, ç196-1çR- not running in 2ms");
    // With nothing to report the not running part is left out.
    EXPECT_EQ(startSummary({}, 0ms), "ç11-0çR- running in 0ms");
    // Blocks of one name make one worker.
    EXPECT_EQ(
        startSummary({{"web", 1ms}, {"web", 1ms}, {"db", 1ms}, {"gone", 1ms}, {"gone", 1ms}}, 2ms),
        "ç11-2çR- running, ç196-1çR- not running in 2ms ç244-(slowest: ç6-webçR-ç244- "
        "1ms)çR-");
}

} // namespace
} // namespace kiv::commands
