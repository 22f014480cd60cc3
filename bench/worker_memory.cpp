// Daemon-side memory of a registered worker: the Worker and its child objects, the worker
// and child loggers on their file, the per-second sampler and sixty seconds of collector
// buckets. Reported per worker and as a ratio to the resident size of the smallest real
// child (/bin/sleep), measured in the same run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector.hpp"
#include "global/exit.hpp"
#include "global/ids.hpp"
#include "proc/process.hpp"
#include "workers/registry.hpp"
#include "workers/stats.hpp"
#include "workers/worker.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// Takes the number after "VmRSS:" in a /proc status file; stol skips the padding and stops at the
// unit, so "VmRSS:    5120 kB" gives 5120. A file that cannot be opened or has no such line gives
// 0.
long rssKiB(const std::string& statusPath) {
    std::ifstream f(statusPath);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Gives 0 when the spawn fails, which makes main leave the ratio out.
long sleepChildRSS() {
    proc::SpawnSpec s;
    s.program = "/bin/sleep";
    s.argv = {"sleep", "30"};
    auto p = proc::Spawn(s);
    if (!p) return 0;
    // Gives the child time to exec and finish loading; the 30 s sleep easily outlasts this wait.
    std::this_thread::sleep_for(200ms);
    // Must be read before the kill, since an exited process has no VmRSS line.
    long kib = rssKiB("/proc/" + std::to_string((*p)->pid()) + "/status");
    (void)(*p)->Signal(SIGKILL);
    (*p)->Wait();
    return kib;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    std::string dir = std::filesystem::temp_directory_path().string() + "/kiv-bench-mem-" +
                      std::to_string(::getpid());
    std::filesystem::create_directories(dir);

    // The collector's clock reads this counter, so a minute of buckets can be filled without
    // waiting a minute.
    auto fakeSec = std::make_shared<std::atomic<int>>(1);
    collector::Collector coll(
        [fakeSec] {
            return std::chrono::system_clock::time_point{} + std::chrono::seconds(*fakeSec);
        },
        1h);
    // Taken once the collector exists, so its fixed cost is not charged to the workers.
    long before = rssKiB("/proc/self/status");

    std::vector<std::shared_ptr<workers::Worker>> ws;
    std::vector<sync::EventPtr> stops;
    std::vector<std::thread> samplers;
    for (int i = 0; i < n; ++i) {
        auto w = std::make_shared<workers::Worker>();
        w->ID = global::RandomHash();
        {
            auto e = w->Edit();
            e->Name = "bench-" + std::to_string(i);
            e->Prefix = e->Name;
            e->LogFile = e->ErrorLogFile = dir + "/" + e->Name + ".log";
            e->Instances = 1;
        }
        auto c = std::make_shared<workers::Children>();
        c->ID = global::RandomHash();
        c->Worker = w;
        w->openWorkerLoggerAtStart(w->logSettings());
        w->openChildLoggersAtStart(*c, w->logSettings());
        {
            std::lock_guard lk(w->childrensMutex);
            w->children.push_back(c);
        }
        workers::RegisterWorker(w);
        auto stop = std::make_shared<sync::Event>();
        // One thread per worker, so the memory its stack touches counts in the result. The thread
        // captures the worker weakly and shares ownership of the stop event.
        samplers.emplace_back(
            [weak = std::weak_ptr<workers::Worker>(w), stop] { workers::runStats(weak, stop); });
        stops.push_back(stop);
        ws.push_back(w);
    }
    // Sixty seconds of figures for every worker and child, as the sampler would push them.
    for (int sec = 0; sec < 60; ++sec) {
        *fakeSec = 1 + sec;
        for (auto& w : ws) {
            collector::Sample child;
            child.WorkerID = w->ID;
            child.ChildID = w->children.front()->ID;
            child.CPU = 1.5;
            child.RSS = 1 << 20;
            coll.SampleCh.try_push(child);
            coll.step();
            // Carries no ChildID: this is the worker's own figure beside the child's.
            collector::Sample worker;
            worker.WorkerID = w->ID;
            worker.Running = 1;
            coll.SampleCh.try_push(worker);
            coll.step();
        }
    }
    std::this_thread::sleep_for(2500ms); // let every sampler tick twice
    // Read while the workers, loggers and samplers are all still alive; the teardown below must
    // stay after it.
    long after = rssKiB("/proc/self/status");
    long child = sleepChildRSS();

    // Growth of the whole process shared out evenly: from 8000 to 58000 KiB with 500 workers is
    // 100 KiB each.
    double perWorker = static_cast<double>(after - before) / n;
    std::printf("worker memory: %d workers, %.1f KiB per registered worker (sampler, loggers, "
                "60 s of collector buckets)\n",
                n, perWorker);
    if (child > 0)
        std::printf("worker memory: ratio to one /bin/sleep child's RSS (%ld KiB): %.2f\n", child,
                    perWorker / static_cast<double>(child));

    // All events are closed before the first join, so the samplers can wind down together instead
    // of one after another.
    for (auto& s : stops)
        s->Close();
    for (auto& t : samplers)
        t.join();
    // Runs after the joins, when no sampler thread is left to use a worker, and before the
    // directory holding the log files is removed.
    for (auto& w : ws) {
        w->closeChildLoggers(w->GetChildren());
        w->closeWorkerLogger();
        std::lock_guard lk(w->childrensMutex);
        w->children.clear();
    }
    std::filesystem::remove_all(dir);
    global::Exit(0);
}
