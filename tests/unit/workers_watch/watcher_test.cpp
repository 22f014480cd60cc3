#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "global/log.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "workers/watcher.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 3s;     // generous upper bound for anything that must happen
constexpr auto kQuiet = 500ms; // how long we watch for something that must not happen
constexpr int kDebounce = 120;

std::string changeLine(const std::string& rel, int debounce = kDebounce) {
    return "ç64-[ç80-Watcherç64-]çR- Change detected ç11-" + rel + "çR- → reloading in ç11-" +
           std::to_string(debounce) + "msçR-";
}

void writeFile(const std::string& path, const std::string& data = "x") {
    std::ofstream(path) << data;
}

int entriesOf(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}
int openFds() {
    return entriesOf("/proc/self/fd");
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The I/O lane keeps descriptors of its own once it runs; start it before any count.
        std::promise<void> ran;
        runtime::Timer::After(
            0ms, [&] { ran.set_value(); }, runtime::Lane::IO);
        ran.get_future().wait();
        worker->workerLog.Set([this](std::string_view m, const logger::LineMeta&) {
            std::lock_guard lk(mu);
            lines.emplace_back(m);
            cv.notify_all();
        });
    }

    void mkdirs(const std::string& rel) { fs::create_directories(dir / rel); }

    std::shared_ptr<Watcher> start(const std::string& include, const std::string& ignore = "",
                                   int debounce = kDebounce) {
        WatcherParams p;
        p.BaseDir = dir.path();
        p.Include = parseWatchPatterns(include);
        p.Ignore = parseWatchPatterns(ignore);
        p.Debounce = debounce;
        p.Worker = worker;
        p.Restart = [this] {
            std::lock_guard lk(mu);
            restartTimes.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        };
        auto w = NewWatcher(std::move(p));
        EXPECT_TRUE(w);
        return w;
    }

    // Waits until at least n restarts happened; returns the count.
    size_t waitRestarts(size_t n, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, limit, [&] { return restartTimes.size() >= n; });
        return restartTimes.size();
    }
    bool waitLine(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, kWait, [&] { return lines.size() >= n; });
    }
    // Creating a file and closing it after the write may be read as two batches, each with
    // its line, so repeats of a line are folded.
    std::vector<std::string> loggedLines() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (out.empty() || out.back() != l) out.push_back(l);
        return out;
    }

    kivtest::TempDir dir;
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> restartTimes;
};

TEST_F(WatcherTest, BurstOfWritesGivesOneRestartAfterTheQuietPeriod) {
    mkdirs("src");
    writeFile(dir / "src/app.js");
    auto w = start("*.js");
    for (int i = 0; i < 5; ++i)
        writeFile(dir / "src/app.js", std::to_string(i));
    const auto lastWrite = std::chrono::steady_clock::now();

    ASSERT_EQ(waitRestarts(1), 1u);
    EXPECT_EQ(waitRestarts(2, kQuiet), 1u) << "a burst must give one restart";
    {
        std::lock_guard lk(mu);
        // The restart cannot come before the quiet period after the last change has passed.
        EXPECT_GE(restartTimes[0] - lastWrite, std::chrono::milliseconds(kDebounce - 5));
    }
    std::vector<std::string> got;
    {
        std::lock_guard lk(mu);
        got = lines;
    }
    ASSERT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 5u);
    for (const auto& l : got)
        EXPECT_EQ(l, changeLine("src/app.js"));

    // A later change, after the first restart, starts a new quiet period.
    writeFile(dir / "top.js");
    ASSERT_EQ(waitRestarts(2), 2u);
    EXPECT_EQ(loggedLines().back(), changeLine("top.js"));
}

TEST_F(WatcherTest, IgnoredHiddenTooDeepAndUnmatchedFilesDoNotTrigger) {
    mkdirs("node_modules/pkg");
    mkdirs(".git");
    mkdirs("src");
    mkdirs("l1/l2/l3/l4/l5/l6");
    auto w = start("*.js", " node_modules , *.min.js");

    writeFile(dir / "node_modules/pkg/x.js"); // below an ignored directory
    writeFile(dir / "node_modules/y.js");
    writeFile(dir / ".git/hook.js");              // hidden directory present at start
    writeFile(dir / "src/app.json");              // no include pattern matches
    writeFile(dir / "src/app.min.js");            // ignored by name
    writeFile(dir / "l1/l2/l3/l4/l5/l6/deep.js"); // level 6: beyond the default depth
    EXPECT_EQ(waitRestarts(1, kQuiet), 0u);
    EXPECT_TRUE(loggedLines().empty());

    writeFile(dir / "l1/l2/l3/l4/l5/ok.js"); // level 5 is still watched
    ASSERT_EQ(waitRestarts(1), 1u);
    EXPECT_EQ(loggedLines(), std::vector<std::string>{changeLine("l1/l2/l3/l4/l5/ok.js")});
}

TEST_F(WatcherTest, EmptyIncludeTriggersOnAnyFileAndOnDelete) {
    writeFile(dir / "notes.txt");
    auto w = start("");
    fs::remove(dir / "notes.txt");
    ASSERT_EQ(waitRestarts(1), 1u);
    EXPECT_EQ(loggedLines(), std::vector<std::string>{changeLine("notes.txt")});
}

TEST_F(WatcherTest, DirectoryMovedInTriggersAndIsWatched) {
    kivtest::TempDir outside;
    outside.Write("pkg/index.js", "x");
    fs::create_directories(outside / "pkg/lib");
    auto w = start("*.js");

    fs::rename(outside / "pkg", dir / "pkg");
    ASSERT_EQ(waitRestarts(1), 1u) << "a moved-in file triggers although nobody wrote it";
    EXPECT_EQ(loggedLines(), std::vector<std::string>{changeLine("pkg/index.js")});

    writeFile(dir / "pkg/lib/util.js"); // the moved-in tree is watched, subdirectories too
    ASSERT_EQ(waitRestarts(2), 2u);
    EXPECT_EQ(loggedLines().back(), changeLine("pkg/lib/util.js"));
}

TEST_F(WatcherTest, DirectoryMovedOutIsNoLongerWatched) {
    kivtest::TempDir outside;
    mkdirs("sub/inner");
    auto w = start("*.js");

    fs::rename(dir / "sub", outside / "sub");
    std::this_thread::sleep_for(300ms); // let the watcher see the move first
    writeFile(outside / "sub/a.js");
    writeFile(outside / "sub/inner/b.js");
    EXPECT_EQ(waitRestarts(1, kQuiet), 0u);
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(WatcherTest, DirectoriesCreatedLaterAreWatched) {
    auto w = start("*.js", "node_modules");
    mkdirs(".git");         // hidden, but created after the start: watched
    mkdirs("node_modules"); // ignored by name: not watched
    mkdirs("n1");
    std::this_thread::sleep_for(300ms); // let the watcher add the new directories
    mkdirs("n1/a/b/c/d/e");             // five levels below a directory created later
    std::this_thread::sleep_for(300ms);

    writeFile(dir / "node_modules/x.js");
    EXPECT_EQ(waitRestarts(1, kQuiet), 0u);

    writeFile(dir / ".git/x.js");
    ASSERT_EQ(waitRestarts(1), 1u);
    writeFile(dir / "n1/a/b/c/d/e/x.js");
    ASSERT_EQ(waitRestarts(2), 2u);
    EXPECT_EQ(loggedLines(),
              (std::vector<std::string>{changeLine(".git/x.js"), changeLine("n1/a/b/c/d/e/x.js")}));
}

TEST_F(WatcherTest, CloseDropsThePendingRestart) {
    auto w = start("*.js", "", 300);
    writeFile(dir / "a.js");
    ASSERT_TRUE(waitLine(1));
    w->Close();
    EXPECT_EQ(waitRestarts(1, 800ms), 0u);
}

TEST_F(WatcherTest, StopIsPromptAndReleasesDescriptors) {
    mkdirs("a/b");
    const int before = openFds();
    auto w = start("*.js");
    EXPECT_GT(openFds(), before);

    const auto t0 = std::chrono::steady_clock::now();
    w.reset(); // closes and waits for the watcher task
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_EQ(openFds(), before);
}

TEST_F(WatcherTest, LinesGoToTheProcessLogWithoutAWorkerLog) {
    std::vector<std::string> processLines;
    global::SetLogSink([&](logger::Kind, std::string_view m, const logger::LineMeta&) {
        std::lock_guard lk(mu);
        processLines.emplace_back(m);
        cv.notify_all();
    });
    worker = std::make_shared<Worker>(); // no log function set
    auto w = start("*.js");
    writeFile(dir / "a.js");
    ASSERT_EQ(waitRestarts(1), 1u);
    w.reset();
    global::SetLogSink(nullptr);
    // Creating the file and closing it may be read as two batches, each with its line.
    processLines.erase(std::unique(processLines.begin(), processLines.end()), processLines.end());
    EXPECT_EQ(processLines, std::vector<std::string>{changeLine("a.js")});
}

TEST_F(WatcherTest, ManyWatchersAddNoThreadEach) {
    auto warm = start("*.js"); // the lanes exist before the count
    writeFile(dir / "warm.js");
    ASSERT_EQ(waitRestarts(1), 1u);
    // Threads outside the blocking lane, which grows with a burst of work up to its cap and
    // shrinks when idle, but not with the number of watchers. A lane thread that is ending
    // may still be listed for a moment after it left the lane's count.
    auto laneless = [] {
        const auto blocking = static_cast<int>(runtime::GetStats().blockingThreads);
        return entriesOf("/proc/self/task") - blocking;
    };
    const int before = laneless();
    // Each watcher holds an inotify instance, and a uid has 128 by default for every process
    // (tests run side by side), so fewer here than for the other kinds of monitor.
    constexpr size_t kMany = 20;
    std::vector<std::shared_ptr<Watcher>> many;
    for (size_t i = 0; i < kMany; ++i)
        many.push_back(start("*.txt"));
    EXPECT_LE(laneless(), before + 2);
    writeFile(dir / "all.txt"); // every watcher handles a batch
    ASSERT_EQ(waitRestarts(kMany + 1), kMany + 1);
    EXPECT_LE(laneless(), before + 2);
}

// Watches are added as the user the worker runs as.
class WatcherAsUserTest : public WatcherTest {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        WatcherTest::SetUp();
        kivtest::EnsureUser("kivwatch");
        worker->Edit()->User = "kivwatch";
        fs::permissions(dir.path(), fs::perms(0755));
    }
};

TEST_F(WatcherAsUserTest, DirectoriesTheUserCannotReadAreNotWatched) {
    mkdirs("open");
    mkdirs("closed/inner");
    fs::permissions(dir / "closed", fs::perms(0700));
    kivtest::TempDir outside;
    outside.Write("late/z.js", "x");
    fs::permissions(outside / "late", fs::perms(0700));
    auto w = start("*.js");

    writeFile(dir / "closed/x.js");
    writeFile(dir / "closed/inner/x.js");
    fs::rename(outside / "late", dir / "late"); // moved in, but she cannot list it
    EXPECT_EQ(waitRestarts(1, kQuiet), 0u);
    EXPECT_TRUE(loggedLines().empty());

    writeFile(dir / "open/y.js");
    ASSERT_EQ(waitRestarts(1), 1u);
    EXPECT_EQ(loggedLines(), std::vector<std::string>{changeLine("open/y.js")});
}

TEST_F(WatcherAsUserTest, NoWatcherWhenTheUserCannotWatchTheBase) {
    fs::permissions(dir.path(), fs::perms(0700));
    const int before = openFds();
    WatcherParams p;
    p.BaseDir = dir.path();
    p.Worker = worker;
    EXPECT_FALSE(NewWatcher(std::move(p)));
    EXPECT_EQ(openFds(), before);

    worker->Edit()->User = "no-such-user-here";
    fs::permissions(dir.path(), fs::perms(0755));
    WatcherParams q;
    q.BaseDir = dir.path();
    q.Worker = worker;
    EXPECT_FALSE(NewWatcher(std::move(q)));
}

} // namespace
} // namespace kiv::workers
