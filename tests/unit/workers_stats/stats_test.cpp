#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "sync/event.hpp"
#include "workers/stats.hpp"

namespace kiv::workers {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPage = 4096;

// A fake /proc, a hand-driven clock and a record of the pushed samples.
struct Sampler {
    kivtest::TempDir proc;
    Time clock = Time{} + 1000s;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<collector::Sample> pushed;
    StatsEnv env;

    Sampler() {
        env.procRoot = proc.path();
        env.pageSize = kPage;
        env.now = [this] { return clock; };
        env.push = [this](collector::Sample s) {
            std::lock_guard lk(mu);
            pushed.push_back(std::move(s));
            cv.notify_all();
        };
    }

    // One process: its CPU ticks, resident pages, I/O counters and descriptor count.
    void process(int pid, uint64_t ticks, int64_t pages, int64_t rd = 0, int64_t wr = 0,
                 int fds = 0) {
        const std::string dir = std::to_string(pid) + "/";
        // utime carries all the ticks, stime none: both must be summed.
        proc.Write(dir + "stat", std::to_string(pid) + " (app) S 1 1 1 0 -1 0 0 0 0 0 " +
                                     std::to_string(ticks) + " 0 0 0 20 0 1 0 100 0 0\n");
        proc.Write(dir + "statm", "1000 " + std::to_string(pages) + " 10 1 0 50 0\n");
        proc.Write(dir + "io", "rchar: 1\nwchar: 2\nread_bytes: " + std::to_string(rd) +
                                   "\nwrite_bytes: " + std::to_string(wr) +
                                   "\ncancelled_write_bytes: 999\n");
        for (int i = 0; i < fds; ++i)
            proc.Write(dir + "fd/" + std::to_string(i), "");
    }

    std::vector<collector::Sample> take() {
        std::lock_guard lk(mu);
        return std::exchange(pushed, {});
    }
};

std::shared_ptr<Worker> makeWorker(const std::string& name) {
    auto w = std::make_shared<Worker>();
    w->Edit()->Name = name;
    w->ID = "AbCdEf-GhIjKl-MnOpQr";
    return w;
}

ChildPtr addChild(const std::shared_ptr<Worker>& w, std::string id, std::string_view status,
                  int pid) {
    auto c = std::make_shared<Children>();
    c->Worker = w;
    c->ID = std::move(id);
    c->Status = std::string(status);
    c->PID = pid;
    c->Index = static_cast<int32_t>(w->children.size());
    w->children.push_back(c);
    return c;
}

// Children hold their worker: break the cycle so that the sanitizers see no leak.
struct Unlink {
    std::shared_ptr<Worker> w;
    ~Unlink() {
        for (auto& c : w->children)
            c->Worker.reset();
    }
};

TEST(ReadProcStatTest, Table) {
    struct Case {
        const char* name;
        const char* stat; // nullptr: no file
        const char* statm;
        uint64_t ticks;
        int64_t rss;
    };
    const Case cases[] = {
        {"plain", "9 (sleep) S 1 9 9 0 -1 0 0 0 0 0 250 50 0 0 20 0 1 0 5 0 0", "100 25 3 1 0 10 0",
         300, 25 * kPage},
        // The command name itself holds ") " and blanks: fields count from the last ")".
        {"paren in name", "9 (a) S 1 (b) ) R 1 9 9 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5", " 4 2 \n",
         15, 2 * kPage},
        {"twelve fields", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 7", "1", 0, 0},
        {"nothing after paren", "9 (x) ", "", 0, 0},
        {"paren first", ") S 1 9 9 0 -1 0 0 0 0 0 7 8 9", "1 x", 0, 0},
        {"not a number", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 -7 8 0", "1 2.5", 0, 0},
        {"no files", nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        Sampler s;
        if (c.stat) s.proc.Write("9/stat", c.stat);
        if (c.statm) s.proc.Write("9/statm", c.statm);
        const ProcStat got = readProcStat(9, s.env);
        EXPECT_EQ(got.ticks, c.ticks) << c.name;
        EXPECT_EQ(got.rss, c.rss) << c.name;
    }
    Sampler s;
    s.process(1, 10, 10);
    EXPECT_EQ(readProcStat(0, s.env).ticks, 0u) << "pid below 1 is never read";
}

TEST(ReadProcIOTotalTest, CountersAndDescriptors) {
    Sampler s;
    s.process(5, 0, 0, 4096, 8192, 3);
    const ProcIO io = readProcIOTotal(5, s.env);
    EXPECT_EQ(io.read, 4096);
    EXPECT_EQ(io.write, 8192) << "cancelled_write_bytes is not write_bytes";
    EXPECT_EQ(readFDCount(5, s.env), 3);

    s.proc.Write("6/io", "read_bytes:    17\n");
    EXPECT_EQ(readProcIOTotal(6, s.env).read, 17);
    EXPECT_EQ(readProcIOTotal(6, s.env).write, 0) << "a missing line gives 0";
    EXPECT_EQ(readFDCount(6, s.env), 0);
    EXPECT_EQ(readProcIOTotal(7, s.env).read, 0);
}

// First tick: a baseline only. Second tick: the figures of the interval.
TEST(UpdateStatsTest, IntervalFigures) {
    struct Case {
        const char* name;
        uint64_t ticks0, ticks1;
        std::chrono::milliseconds dt;
        int64_t rd0, rd1, wr0, wr1;
        double cpu;
        int64_t readDelta, writeDelta;
    };
    const Case cases[] = {
        {"half a core", 1000, 1050, 1000ms, 0, 100, 0, 50, 50, 100, 50},
        {"two cores", 1000, 1200, 1000ms, 0, 0, 0, 0, 200, 0, 0},
        {"two cores over 2 s", 0, 400, 2000ms, 0, 0, 0, 0, 200, 0, 0},
        // A new process under a reused pid: every counter went down.
        {"counters went down", 5000, 100, 1000ms, 9000, 10, 9000, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Sampler s;
        auto w = makeWorker("web");
        Unlink u{w};
        auto child = addChild(w, "child-1", StatusRunning, 42);
        s.process(42, c.ticks0, 10, c.rd0, c.wr0, 2);
        updateStats(*child, s.env);
        EXPECT_TRUE(s.take().empty()) << c.name << ": the first tick pushes no sample";
        EXPECT_EQ(child->CPU, 0) << c.name;
        EXPECT_EQ(child->RSS, 10 * kPage) << c.name;

        s.clock += c.dt;
        s.process(42, c.ticks1, 20, c.rd1, c.wr1, 4);
        updateStats(*child, s.env);
        EXPECT_DOUBLE_EQ(child->CPU, c.cpu) << c.name;
        EXPECT_EQ(child->prevSampleTime, s.clock) << c.name;
        const auto got = s.take();
        ASSERT_EQ(got.size(), 1u) << c.name;
        const auto& smp = got[0];
        EXPECT_EQ(smp.WorkerID, "AbCdEf-GhIjKl-MnOpQr");
        EXPECT_EQ(smp.WorkerName, "web");
        EXPECT_EQ(smp.ChildID, "child-1");
        EXPECT_DOUBLE_EQ(smp.CPU, c.cpu) << c.name;
        EXPECT_EQ(smp.RSS, 20 * kPage) << c.name;
        EXPECT_EQ(smp.FDCount, 4) << c.name;
        EXPECT_EQ(smp.IORead, c.readDelta) << c.name;
        EXPECT_EQ(smp.IOWrite, c.writeDelta) << c.name;
        EXPECT_EQ(smp.Running, 0);
    }
}

TEST(UpdateStatsTest, ClockStandingStillKeepsCPU) {
    Sampler s;
    auto w = makeWorker("web");
    Unlink u{w};
    auto child = addChild(w, "c", StatusRunning, 42);
    s.process(42, 0, 1);
    updateStats(*child, s.env);
    s.clock += 1s;
    s.process(42, 50, 1);
    updateStats(*child, s.env);
    s.process(42, 500, 1);
    updateStats(*child, s.env); // dt == 0
    EXPECT_DOUBLE_EQ(child->CPU, 50);
    EXPECT_EQ(child->prevCPUTicks, 500u);
}

TEST(UpdateStatsTest, ChildNotRunningGetsCPUZeroAndKeepsRSS) {
    Sampler s;
    auto w = makeWorker("web");
    Unlink u{w};
    auto stopped = addChild(w, "a", StatusStopped, 42);
    auto noPid = addChild(w, "b", StatusRunning, 0);
    s.process(42, 100, 100);
    for (const auto& c : {stopped, noPid}) {
        c->CPU = 37;
        c->RSS = 5000;
        updateStats(*c, s.env);
        EXPECT_EQ(c->CPU, 0);
        EXPECT_EQ(c->RSS, 5000);
        EXPECT_EQ(c->prevSampleTime, Time{});
    }
    EXPECT_TRUE(s.take().empty());
}

TEST(StatsTickTest, SumsIncludeEndedChildsLastRSS) {
    Sampler s;
    auto w = makeWorker("web");
    Unlink u{w};
    auto running = addChild(w, "run", StatusRunning, 42);
    auto ended = addChild(w, "end", StatusStopped, 43);
    ended->RSS = 5000;
    ended->CPU = 12;
    running->activeConns = 2;
    running->totalConns = 7;
    ended->totalConns = 3;
    w->Info.Running = 1;

    s.process(42, 0, 10);
    statsTick(*w, s.env);
    auto first = s.take();
    ASSERT_EQ(first.size(), 1u) << "only the worker sample on the first tick";
    EXPECT_EQ(first[0].ChildID, "");

    s.clock += 1s;
    s.process(42, 50, 30);
    statsTick(*w, s.env);
    const WorkerInfo info = w->GetInfo();
    EXPECT_DOUBLE_EQ(info.CPU, 50);
    EXPECT_EQ(info.RSS, 30 * kPage + 5000);
    EXPECT_EQ(info.ActiveConns, 2);
    EXPECT_EQ(info.TotalConns, 10);

    auto second = s.take();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].ChildID, "run");
    const auto& ws = second[1];
    EXPECT_EQ(ws.WorkerID, "AbCdEf-GhIjKl-MnOpQr");
    EXPECT_EQ(ws.WorkerName, "web");
    EXPECT_EQ(ws.ChildID, "");
    EXPECT_EQ(ws.ActiveConns, 2);
    EXPECT_EQ(ws.TotalConns, 10);
    EXPECT_EQ(ws.Running, 1);
    EXPECT_EQ(ws.CPU, 0);
    EXPECT_EQ(ws.RSS, 0);
}

TEST(RunStatsTest, TicksUntilStoppedOrWorkerGone) {
    Sampler s;
    s.env.tick = 10ms;
    auto w = makeWorker("web");
    auto stop = std::make_shared<sync::Event>();
    std::thread t([&] { runStats(w, stop, s.env); });
    {
        std::unique_lock lk(s.mu);
        ASSERT_TRUE(s.cv.wait_for(lk, 5s, [&] { return s.pushed.size() >= 3; }));
    }
    stop->Close();
    t.join();
    const size_t after = s.take().size();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(s.take().empty()) << after << " samples, then the sampler went on";

    // A worker removed while its sampler still runs ends the sampler.
    auto other = std::make_shared<sync::Event>();
    std::weak_ptr<Worker> weak = w;
    w.reset();
    std::thread t2([&] { runStats(weak, other, s.env); });
    t2.join();
    EXPECT_FALSE(other->IsClosed());
    EXPECT_TRUE(s.take().empty());
}

size_t threadCount() {
    size_t n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/task"), ::closedir);
    while (d && ::readdir(d.get()))
        ++n;
    return n - 2; // "." and ".."
}

// Many workers share one timer and one sampling job: no thread per worker, and each worker's
// samples still come at its own interval, with figures read from the live processes.
TEST(SamplingTest, ManyWorkersNoThreadEachSamplesAtTheirInterval) {
    constexpr int kWorkers = 300;
    constexpr auto kInterval = 300ms;
    using SteadyClock = std::chrono::steady_clock;

    // Warm both lanes, so that the count before includes their threads.
    {
        sync::Event io, blk;
        runtime::PostIO([&] { io.Close(); });
        runtime::Post([&] { blk.Close(); });
        ASSERT_TRUE(io.WaitFor(10s));
        ASSERT_TRUE(blk.WaitFor(10s));
    }
    const size_t before = threadCount();

    struct Seen {
        std::vector<SteadyClock::time_point> at; // worker samples
        int childSamples = 0;
        bool figures = true; // every child sample had resident memory and descriptors
    };
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Seen> seen;
    StatsEnv env;
    env.tick = kInterval;
    env.push = [&](collector::Sample s) {
        std::lock_guard lk(mu);
        Seen& e = seen[s.WorkerID];
        if (s.ChildID.empty()) {
            e.at.push_back(SteadyClock::now());
            cv.notify_all();
        } else {
            ++e.childSamples;
            e.figures = e.figures && s.RSS > 0 && s.FDCount > 0;
        }
    };

    // A few real sleepers stand behind the children.
    struct Sleepers {
        std::vector<pid_t> pids;
        ~Sleepers() {
            for (pid_t p : pids) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    } sleepers;
    for (int i = 0; i < 8; ++i) {
        char arg0[] = "sleep", arg1[] = "1000";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
        sleepers.pids.push_back(pid);
    }

    std::vector<std::unique_ptr<Unlink>> ws;
    std::vector<sync::EventPtr> stops;
    const auto started = SteadyClock::now();
    for (int i = 0; i < kWorkers; ++i) {
        auto w = makeWorker("w" + std::to_string(i));
        w->ID = "id-" + std::to_string(i);
        for (int k = 0; k < 2; ++k)
            addChild(w, w->ID + "-" + std::to_string(k), StatusRunning,
                     sleepers.pids[static_cast<size_t>(2 * i + k) % sleepers.pids.size()]);
        ws.push_back(std::make_unique<Unlink>());
        ws.back()->w = w;
        stops.push_back(std::make_shared<sync::Event>());
        startStats(w, stops.back(), env);
    }

    constexpr size_t kWant = 4;
    size_t during = 0;
    {
        std::unique_lock lk(mu);
        const bool all = cv.wait_for(lk, 60s, [&] {
            during = std::max(during, threadCount());
            if (seen.size() < kWorkers) return false;
            for (const auto& [id, e] : seen)
                if (e.at.size() < kWant) return false;
            return true;
        });
        std::string short_;
        for (const auto& [id, e] : seen)
            if (e.at.size() < kWant)
                short_ += " " + id + ":" + std::to_string(e.at.size()) + "/" +
                          std::to_string(e.childSamples);
        ASSERT_TRUE(all) << seen.size() << " workers sampled;" << short_;
    }
    for (auto& stop : stops)
        stop->Close();

    EXPECT_LE(during, before + 2) << "threads before: " << before;
    std::lock_guard lk(mu);
    for (const auto& [id, e] : seen) {
        SCOPED_TRACE(id);
        // Sample k is due k intervals after the start and never comes early (the timer's
        // resolution aside); a loaded machine may only make it later.
        for (size_t k = 0; k < kWant; ++k)
            EXPECT_GE(e.at[k] - started, static_cast<int>(k + 1) * kInterval - 110ms) << k;
        EXPECT_GE(e.childSamples, 2 * static_cast<int>(kWant - 1) - 2);
        EXPECT_TRUE(e.figures);
    }
}

// Into the default collector each sample lands under its own ID, however the samples the
// sampler keeps from tick to tick were filled before: a worker of more children than it keeps
// comes first, and the one after it reuses those samples for its child and its worker sample.
TEST(SamplingTest, DefaultCollectorGetsEachSampleUnderItsOwnID) {
    collector::StartDefaultCollector();
    Sampler s;
    s.env.push = nullptr; // the default collector
    s.env.now = nullptr;
    s.env.tick = 50ms;
    struct Want {
        std::string id;
        int children;
    };
    const Want wants[] = {{"id-big", 70}, {"id-small", 1}};
    std::vector<std::unique_ptr<Unlink>> ws;
    std::vector<std::string> childIDs;
    std::vector<sync::EventPtr> stops;
    int pid = 5000;
    for (const Want& want : wants) {
        auto w = makeWorker(want.id);
        w->ID = want.id;
        w->Info.Running = want.children;
        for (int k = 0; k < want.children; ++k) {
            s.process(++pid, 10, 7);
            childIDs.push_back(want.id + "-child-" + std::to_string(k));
            addChild(w, childIDs.back(), StatusRunning, pid);
        }
        ws.push_back(std::make_unique<Unlink>());
        ws.back()->w = w;
        stops.push_back(std::make_shared<sync::Event>());
    }
    for (size_t i = 0; i < ws.size(); ++i)
        startStats(ws[i]->w, stops[i], s.env);

    auto sampled = [&] {
        std::map<std::string, int> seen; // ID -> 1 as a child, 2 as a worker
        for (const auto& b : collector::Snapshot(3)) {
            for (const auto& [id, c] : b.Children)
                seen[id] |= 1;
            for (const auto& [id, w] : b.Workers)
                seen[id] |= 2;
        }
        return seen;
    };
    const bool all = kivtest::Eventually([&] {
        const auto seen = sampled();
        for (const auto& id : childIDs)
            if (!seen.count(id)) return false;
        return seen.count("id-big") && seen.count("id-small");
    });
    for (auto& stop : stops)
        stop->Close();
    ASSERT_TRUE(all);
    for (const auto& [id, as] : sampled()) {
        if (!id.starts_with("id-")) continue;
        EXPECT_EQ(as, id.find("-child-") == std::string::npos ? 2 : 1) << id;
    }
    for (const auto& b : collector::Snapshot(3)) {
        for (const Want& want : wants) {
            if (const auto it = b.Workers.find(want.id); it != b.Workers.end()) {
                EXPECT_EQ(it->second.Running, want.children) << want.id;
            }
        }
    }
}

// A child that runs `step`, then stops itself, and does so again each time it is let go on;
// killed and reaped when it goes.
struct StoppingChild {
    pid_t pid;
    template <class Step> explicit StoppingChild(Step step) : pid(::fork()) {
        if (pid != 0) return;
        for (;;) {
            step();
            ::raise(SIGSTOP);
        }
    }
    StoppingChild(const StoppingChild&) = delete;
    StoppingChild& operator=(const StoppingChild&) = delete;
    ~StoppingChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool stopped() {
        int st = 0;
        return ::waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
    }
};

// A process that burns about 60 ms of CPU time each time it runs.
struct Burner : StoppingChild {
    Burner()
        : StoppingChild([] {
              timespec t0{}, t{};
              ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
              do
                  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
              while ((t.tv_sec - t0.tv_sec) * 1'000'000'000L + (t.tv_nsec - t0.tv_nsec) <
                     60'000'000L);
              (void)::dup(2); // one more open descriptor each time it has run
          }) {}
};

// The sampler keeps a child's /proc files open and reads the stat line, io and descriptors
// again only once the process has run since: while it is stopped its figures stay those it
// had, and once it has run again the new ones come.
TEST(SamplingTest, KeptFilesGiveTheStatLinesFiguresWhetherTheProcessRanOrNot) {
    Burner b;
    ASSERT_GT(b.pid, 0);
    ASSERT_TRUE(b.stopped());
    auto w = makeWorker("burn");
    Unlink unlink{w};
    auto c = addChild(w, "burn-0", StatusRunning, b.pid);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<collector::Sample> got;
    StatsEnv env;
    env.tick = 20ms;
    env.push = [&](collector::Sample s) {
        std::lock_guard lk(mu);
        if (!s.ChildID.empty()) got.push_back(std::move(s));
        cv.notify_all();
    };
    auto stop = std::make_shared<sync::Event>();
    startStats(w, stop, env);
    auto samples = [&] {
        std::lock_guard lk(mu);
        return got.size();
    };
    auto waitFor = [&](size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return got.size() >= n; });
    };
    // The kernel may change the resident size even while the process is stopped, so only its
    // presence is checked.
    auto sameAsStatLine = [&] {
        const ProcStat line = readProcStat(b.pid);
        const auto fds = std::distance(
            std::filesystem::directory_iterator("/proc/" + std::to_string(b.pid) + "/fd"), {});
        {
            std::lock_guard lk(mu);
            EXPECT_EQ(got.back().FDCount, fds);
        }
        std::lock_guard lk(c->childrenMutex);
        EXPECT_EQ(c->prevCPUTicks, line.ticks);
        EXPECT_GT(c->RSS, 0);
    };

    ASSERT_TRUE(waitFor(3));
    sameAsStatLine();
    {
        std::lock_guard lk(mu);
        for (const auto& s : got)
            EXPECT_EQ(s.CPU, 0) << "a stopped process uses no CPU time";
    }
    const uint64_t ticksBefore = readProcStat(b.pid).ticks;
    ::kill(b.pid, SIGCONT);
    ASSERT_TRUE(b.stopped());
    ASSERT_GT(readProcStat(b.pid).ticks, ticksBefore);
    // The sample under way when the process stopped may have read it still running.
    ASSERT_TRUE(waitFor(samples() + 2));
    sameAsStatLine();
    stop->Close();
    runStats(w, stop, env); // returns once the sampling has ended
}

// A process that stops itself at once and stays stopped, with a mapping it has never touched:
// writing into that mapping from outside makes its resident size grow while it does not run.
struct Untouched {
    static constexpr size_t kSize = 8 << 20;
    void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    StoppingChild child{[] {}};
    ~Untouched() { ::munmap(at, kSize); }
    bool grow() {
        std::vector<char> ones(kSize, 1);
        iovec local{ones.data(), kSize}, remote{at, kSize};
        return ::process_vm_writev(child.pid, &local, 1, &remote, 1, 0) ==
               static_cast<ssize_t>(kSize);
    }
};

// While a process has not run, its resident size is taken from an earlier read until that read
// is older than residentKept: a size grown meanwhile shows where nothing may be kept, and not
// where the earlier read may stand for an hour.
TEST(SamplingTest, ResidentSizeOfAProcessThatHasNotRunIsReadAgainOnceOld) {
    struct Side {
        Untouched proc;
        std::shared_ptr<Worker> w = makeWorker("still");
        Unlink unlink{w};
        ChildPtr c = addChild(w, "still-0", StatusRunning, proc.child.pid);
        std::atomic<int> samples{0};
        StatsEnv env;
        sync::EventPtr stop = std::make_shared<sync::Event>();
        int64_t rss() {
            std::lock_guard lk(c->childrenMutex);
            return c->RSS;
        }
    };
    Side kept, fresh;
    kept.env.residentKept = 1h;
    fresh.env.residentKept = 0s;
    for (Side* s : {&kept, &fresh}) {
        ASSERT_GT(s->proc.child.pid, 0);
        ASSERT_TRUE(s->proc.child.stopped());
        s->env.tick = 20ms;
        s->env.push = [s](collector::Sample sample) {
            if (!sample.ChildID.empty()) ++s->samples;
        };
        startStats(s->w, s->stop, s->env);
    }
    ASSERT_TRUE(kivtest::Eventually([&] { return kept.samples >= 2 && fresh.samples >= 2; }));
    const int64_t keptBefore = kept.rss(), freshBefore = fresh.rss();
    ASSERT_GT(keptBefore, 0);
    ASSERT_TRUE(kept.proc.grow());
    ASSERT_TRUE(fresh.proc.grow());
    EXPECT_TRUE(kivtest::Eventually(
        [&] { return fresh.rss() >= freshBefore + static_cast<int64_t>(Untouched::kSize); }));
    const int seen = kept.samples;
    ASSERT_TRUE(kivtest::Eventually([&] { return kept.samples >= seen + 3; }));
    EXPECT_EQ(kept.rss(), keptBefore);
    for (Side* s : {&kept, &fresh}) {
        s->stop->Close();
        runStats(s->w, s->stop, s->env); // returns once the sampling has ended
    }
}

} // namespace
} // namespace kiv::workers
