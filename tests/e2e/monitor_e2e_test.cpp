// `kiv monitor` against a real daemon: in a pseudo-terminal as an operator runs it, and over
// the control socket with a client that goes away.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/frames.hpp"
#include "run.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size()))
        ++n;
    return n;
}

// Threads of the daemon named `name` (all of them for an empty name).
int daemonThreads(const std::string& name) {
    const std::string pid = kivtest::ReadFile("/run/kiv/kiv.pid");
    const std::string dir = "/proc/" + std::to_string(std::atoi(pid.c_str())) + "/task";
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string comm = kivtest::ReadFile(dir + "/" + e->d_name + "/comm");
            if (name.empty() || comm == name + "\n") ++n;
        }
        ::closedir(d);
    }
    return n;
}

TEST(MonitorE2E, InATerminalUntilCtrlC) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    kivtest::DaemonReaper reaper;
    ASSERT_EQ(kivtest::RunKiv({"workercount"}, {}, 60000).status, 0);

    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    int master = -1;
    const char* bin = std::getenv("KIV_BIN");
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(bin, bin, "monitor", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string out;
    std::vector<Clock::time_point> screens;
    const auto deadline = Clock::now() + 90s;
    while (screens.size() < 3 && Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        while (count(out, "\x1b[H") > screens.size())
            screens.push_back(Clock::now());
    }
    ASSERT_EQ(screens.size(), 3u) << out;
    // Ctrl+C: the terminal sends SIGINT to the client.
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    int status = 0;
    ASSERT_TRUE(kivtest::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s));
    ::close(master);

    EXPECT_EQ(count(out, "\x1b[2J"), 1u);
    EXPECT_LT(out.find("\x1b[2J"), out.find("\x1b[H"));
    // One screen a second: the third comes about two seconds after the first.
    EXPECT_GE(screens[2] - screens[0], 1500ms);
    // Rules as wide as the terminal.
    std::string rule;
    for (int i = 0; i < 100; ++i)
        rule += "─";
    // Three rules a screen; the first two screens are whole once the third has begun.
    EXPECT_GE(count(out, rule + "\x1b"), 2u * 3) << out;
    EXPECT_EQ(count(out, rule + "─"), 0u);
    EXPECT_NE(out.find("No workers loaded"), std::string::npos);
    EXPECT_EQ(out.find("ç"), std::string::npos) << "colour markup reaches the terminal as colours";
}

// Monitors hold no thread between their screens: twenty of them are not twenty threads, and their
// clients may go away at any time.
TEST(MonitorE2E, MonitorsHoldNoThreadBetweenScreens) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    kivtest::DaemonReaper reaper;
    ASSERT_EQ(kivtest::RunKiv({"workercount"}, {}, 60000).status, 0);

    ASSERT_TRUE(kivtest::Eventually([] { return daemonThreads("kiv-blk") == 0; }, 20s));
    const int idle = daemonThreads("");
    constexpr int kMonitors = 20;
    std::vector<int> fds;
    for (int i = 0; i < kMonitors; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/run/kiv/kiv.sock");
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fds.push_back(fd);
        const std::string frame = kiv::control::requestFrame(100, 30, "/", "root", "monitor", {});
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    // Two screens each: every stream has waited for its next second at least once.
    for (int fd : fds) {
        std::string got;
        while (count(got, "Press Ctrl+C to exit") < 2) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0) << got;
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
    }
    // Once the threads of the requests' burst have gone idle and left, the streams keep no
    // thread of their own.
    EXPECT_TRUE(kivtest::Eventually([&] { return daemonThreads("") <= idle + kMonitors / 2; }, 20s))
        << daemonThreads("") << " threads with " << kMonitors << " monitors, " << idle << " idle";
    for (int fd : fds)
        ::close(fd);
    const auto t0 = Clock::now();
    EXPECT_EQ(kivtest::RunKiv({"workercount"}).status, 0);
    EXPECT_LT(Clock::now() - t0, 5s);
}

} // namespace
