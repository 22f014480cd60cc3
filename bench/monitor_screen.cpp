// One monitor refresh of 200 workers of two children each, against its budget of 1 ms: the
// "budget" counter is the time of one screen as a ratio to 1 ms (target at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "handlers/monitor.hpp"

namespace {

using namespace std::chrono_literals;

// Figures follow from the loop indices, so the rows differ from one another yet come out the same
// on each run; the clock reading in Now is the exception.
kiv::handlers::MonitorView view() {
    kiv::handlers::MonitorView v;
    v.Cols = 160;
    v.CPU = 37.5;
    v.Host = "bench-host";
    v.UptimeSecs = 123456;
    v.Now = std::chrono::system_clock::now();
    v.Load = {1.5, 1.2, 0.9};
    v.LogicalCPUs = 8;
    v.MemUsedKB = 6 << 20;
    v.MemTotalKB = 16 << 20;
    for (int i = 0; i < 200; ++i) {
        kiv::handlers::MonitorWorker w{"worker-" + std::to_string(i), "running", 2, 2, {}};
        for (int c = 0; c < 2; ++c) {
            kiv::workers::ChildSnapshot s;
            // Gives each child its own number: worker 3's second child gets 10000 + 6 + 1 = 10007,
            // and the last one 10399.
            s.PID = 10000 + 2 * i + c;
            s.Index = c;
            s.Status = "running";
            s.StartTime = v.Now - std::chrono::seconds(100 * i + c);
            s.CPU = 0.1 * i;
            s.RSS = int64_t{30 + c} << 20;
            s.ActiveConns = c;
            s.TotalConns = i;
            s.ErrorRestarts = i % 3;
            w.Children.push_back(s);
        }
        v.Workers.push_back(std::move(w));
    }
    return v;
}

void BM_MonitorScreen200(benchmark::State& state) {
    // Built once, before the clock starts, so the cost of filling in 200 workers stays out of the
    // figure.
    const auto v = view();
    size_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto screen = kiv::handlers::buildMonitorScreen(v);
        bytes = screen.size();
        benchmark::DoNotOptimize(screen);
    }
    // Dividing by a double keeps fractions of a millisecond: 200 screens in 100 ms give 0.5, which
    // is also the budget ratio.
    const std::chrono::duration<double, std::milli> each =
        (std::chrono::steady_clock::now() - t0) / static_cast<double>(state.iterations());
    state.counters["budget"] = each.count() / 1.0;
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MonitorScreen200);

} // namespace

BENCHMARK_MAIN();
