// Two messaging figures, each as a ratio to a baseline measured in the same run (medians of
// interleaved rounds):
//  - request round trip: one child's "ipc_request" answered by another child through the
//    daemon, against a ping-pong of two processes over a unix socketpair;
//  - stream throughput: 64 KiB chunks from a stream's opener to its peer, against the same
//    chunks through a plain pipe between two processes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "front/front.hpp"
#include "global/cli.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPings = 2000;
constexpr int kChunks = 512; // 32 MiB a round
constexpr size_t kChunk = 65536;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string dir;

workers::WorkerPtr start(const std::string& name, std::vector<std::string> words,
                         std::vector<std::string> opts) {
    const std::string fifo = dir + "/" + name + ".fifo";
    ::mkfifo(fifo.c_str(), 0600);
    auto cli = std::make_shared<global::CLI>();
    cli->Path = dir;
    cli->User = ::geteuid() == 0 ? "root" : "";
    cli->Root = ::geteuid() == 0;
    std::vector<std::string> p{KIV_MSG_CHILD, dir + "/" + name + ".rec", fifo};
    p.insert(p.end(), words.begin(), words.end());
    p.insert(p.end(), {"-name", name, "-startup_grace", "50"});
    if (::geteuid() == 0) p.insert(p.end(), {"-user", "root"});
    p.insert(p.end(), opts.begin(), opts.end());
    cli->Params = p;
    workers::StartWorker(cli);
    return workers::FindByName(name);
}

void stop(const workers::WorkerPtr& w) {
    w->Stop();
    workers::UnregisterWorker(w);
}

// The note lines ("PING ...", "COUNT ...") of a child's record, waited for.
std::vector<std::string> notes(const std::string& name, const std::string& prefix, size_t n) {
    const auto end = Clock::now() + 60s;
    std::vector<std::string> out;
    while (Clock::now() < end) {
        out.clear();
        std::ifstream in(dir + "/" + name + ".rec");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        if (out.size() >= n) return out;
        std::this_thread::sleep_for(5ms);
    }
    std::fprintf(stderr, "no %s from %s\n", prefix.c_str(), name.c_str());
    std::exit(1);
}

// Seconds of one request round trip through the daemon.
double ipcRound(int round) {
    const std::string name = "asker" + std::to_string(round);
    auto w = start(name, {"ping=" + std::to_string(kPings) + ":ping"}, {});
    const double ns = std::stod(notes(name, "PING ", 1)[0]);
    stop(w);
    return ns / 1e9 / kPings;
}

// Seconds of one round trip of a frame-sized message over a socketpair.
double socketpairRound() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
    const std::string msg(96, 'm');
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string buf(msg.size(), 0);
        for (int i = 0; i < kPings; ++i) {
            size_t got = 0;
            while (got < buf.size()) {
                const ssize_t n = ::read(sv[1], buf.data() + got, buf.size() - got);
                if (n <= 0) ::_exit(1);
                got += size_t(n);
            }
            if (::write(sv[1], buf.data(), buf.size()) < 0) ::_exit(1);
        }
        ::_exit(0);
    }
    std::string buf(msg.size(), 0);
    const auto t0 = Clock::now();
    for (int i = 0; i < kPings; ++i) {
        if (::write(sv[0], msg.data(), msg.size()) < 0) std::exit(1);
        size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::read(sv[0], buf.data() + got, buf.size() - got);
            if (n <= 0) std::exit(1);
            got += size_t(n);
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    int st;
    ::waitpid(pid, &st, 0);
    ::close(sv[0]);
    ::close(sv[1]);
    return s / kPings;
}

// MB/s of one stream round (the sink counts from its first chunk to the close).
double streamRound(int round) {
    const std::string name = "pusher" + std::to_string(round);
    auto w = start(name, {"push=" + std::to_string(kChunks) + ":bulk"}, {});
    const std::string line = notes("sink", "COUNT ", size_t(round) + 1)[size_t(round)];
    stop(w);
    const double bytes = std::stod(line.substr(0, line.find(' ')));
    const double ns = std::stod(line.substr(line.find(' ') + 1));
    return bytes / (ns / 1e9) / 1e6;
}

double pipeRound() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string chunk(kChunk, 'z');
        for (int i = 0; i < kChunks; ++i) {
            size_t off = 0;
            while (off < chunk.size()) {
                const ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
                if (n <= 0) ::_exit(1);
                off += size_t(n);
            }
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string buf(kChunk, 0);
    double total = 0;
    Clock::time_point first;
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        if (total == 0) first = Clock::now();
        total += double(n);
    }
    const double s = std::chrono::duration<double>(Clock::now() - first).count();
    ::close(fds[0]);
    int st;
    ::waitpid(pid, &st, 0);
    return total / s / 1e6;
}

} // namespace

// With "ipc" or "stream" as its argument only that figure is measured (for profiling one).
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const bool doIPC = only != "stream", doStream = only != "ipc";
    char tmpl[] = "/tmp/kiv-bench-msg-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
    std::signal(SIGPIPE, SIG_IGN); // as in the daemon
    front::Install();
    auto answerer = start("answerer", {"reply=ok"}, {"-listen", "ping"});
    auto sink = start("sink", {"accept", "count"}, {"-listen", "bulk"});

    std::vector<double> ipc, pair, stream, pipe;
    for (int r = 0; r < kRounds; ++r) {
        if (doIPC) {
            pair.push_back(socketpairRound());
            ipc.push_back(ipcRound(r));
        }
        if (doStream) {
            pipe.push_back(pipeRound());
            stream.push_back(streamRound(r));
        }
    }
    stop(answerer);
    stop(sink);
    std::filesystem::remove_all(dir);

    if (doIPC) {
        const double ipcUs = median(ipc) * 1e6, pairUs = median(pair) * 1e6;
        std::printf("ipc_request round trip: %.1f us, socketpair ping-pong: %.1f us, ratio %.2fx "
                    "(target at most 4x)\n",
                    ipcUs, pairUs, ipcUs / pairUs);
    }
    if (doStream) {
        const double streamMB = median(stream), pipeMB = median(pipe);
        std::printf("stream in 64 KiB chunks: %.0f MB/s, plain pipe: %.0f MB/s, ratio %.2fx "
                    "(target at least 0.4x)\n",
                    streamMB, pipeMB, streamMB / pipeMB);
    }
    std::fflush(stdout);
    std::_Exit(0); // the daemon's lanes are not wound down here
}
