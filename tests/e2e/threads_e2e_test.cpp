// The daemon's thread count does not grow with the number of workers and children: waits are
// timers and descriptor readiness on the daemon's two lanes, never a thread each.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/frames.hpp"
#include "run.hpp"
#include "support.hpp"

using kivtest::RunKiv;
using namespace std::chrono_literals;

namespace {

int daemonPid() {
    std::ifstream in("/run/kiv/kiv.pid");
    int pid = 0;
    in >> pid;
    return pid;
}

int threadsOf(int pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return -1;
    int n = 0;
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Counts the "sleep" children whose parent is `pid`.
int childrenOf(int pid) {
    DIR* d = ::opendir("/proc");
    int n = 0;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) ++n;
    }
    ::closedir(d);
    return n;
}

// The process has ended (a zombie nobody reaps counts as ended).
bool ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Threads of `pid` on the blocking lane; it is empty once every burst of work has ended.
int blockingThreadsOf(int pid) {
    int n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(task.c_str());
    if (!d) return -1;
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.' &&
            kivtest::ReadFile(task + "/" + e->d_name + "/comm").starts_with("kiv-blk"))
            ++n;
    ::closedir(d);
    return n;
}

using kivtest::Eventually;

// `n` workers named prefix0.. of sleeping children that log into `dir`, each with `extra`.
std::string sleepers(const kivtest::TempDir& dir, const std::string& prefix, int n,
                     const std::string& extra) {
    std::ostringstream conf;
    for (int i = 0; i < n; ++i)
        conf << "worker {\n    name " << prefix << i
             << ";\n    exec /bin/sleep;\n    params 1000;\n"
             << "    path " << dir.path() << ";\n    log " << dir.path() << "/" << prefix << i
             << ".log;\n    user root;\n    " << extra << ";\n}\n";
    return conf.str();
}

// Ends the daemon with SIGTERM when the test leaves.
struct StopAtEnd {
    int pid;
    ~StopAtEnd() {
        ::kill(pid, SIGTERM);
        // A daemon that does not stop is a failure, and must not outlive this test.
        const bool stopped = Eventually([&] { return ended(pid); }, 120s);
        if (!stopped) ::kill(pid, SIGKILL);
        EXPECT_TRUE(stopped) << "the daemon did not stop on SIGTERM";
    }
};

// A control connection that sends one request and reads nothing back; closed when it goes.
struct RawRequest {
    int fd = -1;
    RawRequest(const std::string& cmd, const std::vector<std::string>& params) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/run/kiv/kiv.sock");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string frame = kiv::control::requestFrame(80, 24, "/", "root", cmd, params);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    RawRequest(RawRequest&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~RawRequest() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

TEST(ThreadsE2E, ThreeHundredWorkersAddNoThreads) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    kivtest::TempDir dir;
    constexpr int kWorkers = 300;
    dir.Write("many.conf", sleepers(dir, "t", kWorkers, "instances 2;\n    startup_grace 0") +
                               "daemon {\n    start_concurrency 0;\n}\n");

    // An idle daemon first.
    ASSERT_EQ(RunKiv({"list"}).status, 0);
    int pid = daemonPid();
    ASSERT_GT(pid, 0);
    const StopAtEnd stop{pid};
    // Blocking-lane threads leave once their work is done; the idle figure is taken then.
    ASSERT_TRUE(Eventually([&] { return blockingThreadsOf(pid) == 0; }));
    const int idle = threadsOf(pid);

    auto r = RunKiv({"load", dir.path() + "/many.conf"}, {}, 180000);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(Eventually([&] { return childrenOf(pid) == 2 * kWorkers; }, 120s))
        << childrenOf(pid) << " children";

    int loaded = 0;
    EXPECT_TRUE(Eventually([&] {
        loaded = threadsOf(pid);
        return loaded <= 24 && loaded <= idle + 4;
    })) << "idle "
        << idle << " threads, with " << kWorkers << " workers " << loaded;
}
