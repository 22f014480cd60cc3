// Two supervision figures, each as a ratio to a baseline measured in the same run:
//  - restart cycle: a child that exits at once, restarted with restart_delay 0, against a bare
//    posix_spawn + waitpid of the same program;
//  - frame round trip: connector frames written to a child's stdin and its answers parsed
//    from its stdout, against the same bytes written and read over plain pipes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "frame_echo.hpp"
#include "workers/frames.hpp"
#include "workers/worker.hpp"

extern char** environ;

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Mean seconds of one spawn-and-reap of `program`.
double bareSpawn(const char* program, int rounds) {
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        pid_t pid;
        char* argv[] = {const_cast<char*>(program), nullptr};
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 0;
        int st;
        waitpid(pid, &st, 0);
    }
    return seconds(Clock::now() - t0) / rounds;
}

workers::WorkerPtr makeWorker(const std::string& dir, const std::string& exec) {
    auto w = std::make_shared<workers::Worker>();
    static int made = 0;
    w->ID = "bench-" + std::to_string(++made); // each its own, as the daemon's are
    w->Status = "new";
    auto e = w->Edit();
    e->Name = "bench";
    e->Exec = exec;
    e->Path = dir;
    e->User = ::geteuid() == 0 ? "root" : "";
    e->Instances = 1;
    e->KillMode = "group";
    e->ForceKillAfter = 5000;
    e->LogFile = dir + "/out.log";
    e->ErrorLogFile = dir + "/err.log";
    return w;
}

// Mean seconds from one exit of a child to the next, restart_delay 0.
double kivCycle(const std::string& dir, double runFor) {
    auto w = makeWorker(dir, "/bin/true");
    {
        auto e = w->Edit();
        e->RestartOnEnd = true;
        e->RestartDelay = 0;
        e->DontRestartBefore = 0;
    }
    w->Start();
    const auto t0 = Clock::now();
    const int first = w->GetInfo().NormalRestarts;
    std::this_thread::sleep_for(std::chrono::duration<double>(runFor));
    const int cycles = w->GetInfo().NormalRestarts - first;
    const double took = seconds(Clock::now() - t0);
    w->Stop();
    return cycles > 0 ? took / cycles : 0;
}

std::string frameFor(size_t dataSize) {
    const std::string header = R"({"type":"bench","_sessionId":"s1"})";
    return workers::EncodeFrame(header, std::string(dataSize, 'x')).value();
}

// Frames per second through a kiv child: stdinWrite, the child's answer parsed and dispatched.
double kivFrames(const std::string& dir, const std::string& echo, int frames, size_t dataSize) {
    std::atomic<int> got{0};
    workers::SetDashValueHook([&](const std::string&, int, const workers::DashValue&,
                                  const std::string&) { got.fetch_add(1); });
    auto w = makeWorker(dir, echo);
    w->Start();
    auto kids = w->GetChildren();
    if (kids.empty()) return 0;
    auto header = boost::json::parse(R"({"type":"bench","_sessionId":"s1"})").as_object();
    const std::string data(dataSize, 'x');
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i)
        if (!kids[0]->stdinWrite(header, data)) break;
    while (got.load() < frames && Clock::now() - t0 < 60s)
        std::this_thread::sleep_for(1ms);
    const double took = seconds(Clock::now() - t0);
    const int n = got.load();
    w->Stop();
    workers::SetDashValueHook(nullptr);
    return n / took;
}

// The same exchange over plain pipes: write each frame, read each 1-frame answer back.
double pipeFrames(const std::string& echo, int frames, size_t dataSize) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(echo.c_str(), echo.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string frame = frameFor(dataSize);
    std::atomic<long> bytesBack{0};
    std::thread reader([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::read(out[0], buf, sizeof buf)) > 0)
            bytesBack += r;
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t r = ::write(in[1], frame.data() + off, frame.size() - off);
            if (r <= 0) break;
            off += static_cast<size_t>(r);
        }
    }
    const long answer = kEchoAnswerSize;
    while (bytesBack.load() < answer * frames && Clock::now() - t0 < 60s)
        std::this_thread::sleep_for(1ms);
    const double took = seconds(Clock::now() - t0);
    const long n = bytesBack.load() / answer;
    ::close(in[1]);
    reader.join();
    ::close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    return n / took;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // as in the daemon: a child gone writes EPIPE, no signal
    const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path();
    const std::string echo = self + "/frame_echo_child";
    const std::string dir = std::filesystem::temp_directory_path().string() + "/kiv-bench-cycle-" +
                            std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const double runFor = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    // Interleaved rounds, medians of each series: a burst of load on the machine then hits
    // both systems alike instead of one of them.
    std::vector<double> bare, cycle;
    for (int r = 0; r < rounds; ++r) {
        bare.push_back(bareSpawn("/bin/true", 100));
        cycle.push_back(kivCycle(dir, runFor));
    }
    const double b = median(bare), c = median(cycle);
    std::printf("restart cycle (exit -> successor start, restart_delay 0, median of %d rounds): "
                "kiv %.0f us, bare spawn+wait %.0f us, ratio %.2fx\n",
                rounds, c * 1e6, b * 1e6, b > 0 ? c / b : 0);

    // A third argument "cycle" times the restart cycle alone (for profiling it).
    const bool cycleOnly = argc > 3 && std::string(argv[3]) == "cycle";
    for (size_t size : {64u, 4096u}) {
        if (cycleOnly) break;
        const int frames = 20000;
        std::vector<double> k, p;
        for (int r = 0; r < 3; ++r) {
            k.push_back(kivFrames(dir, echo, frames, size));
            p.push_back(pipeFrames(echo, frames, size));
        }
        const double km = median(k), pm = median(p);
        std::printf("frame round trip (%zu-byte data, median of 3 rounds): kiv %.0f frames/s, "
                    "plain pipes %.0f frames/s, ratio %.2fx\n",
                    size, km, pm, pm > 0 ? km / pm : 0);
    }
    std::filesystem::remove_all(dir);
}
