// The daemon as it runs: started as `ZORRUN=LumoxMode kiv --daemon`, driven over its control
// socket, stopped with a signal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/frames.hpp"
#include "run.hpp"
#include "safeio/fd.hpp"
#include "sockets.hpp"
#include "support.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr const char* kRootSocket = "/run/kiv/kiv.sock";
constexpr const char* kRootPidFile = "/run/kiv/kiv.pid";
constexpr const char* kDaemonLog = "/var/log/kiv.log";

// One daemon process started the way a client spawns it.
class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait(5000);
        }
    }

    // Starts it and waits for "DAEMON INIT DONE"; false when it exits or stays silent.
    bool Start(const kivtest::TestUser* user = nullptr, int ms = 60000,
               const std::vector<std::string>& extraEnv = {}) {
        const char* bin = std::getenv("KIV_BIN");
        if (!bin) throw std::runtime_error("KIV_BIN is not set");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.rfind("ZORRUN=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
            if (user && (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0)) continue;
            env.emplace_back(v);
        }
        env.push_back("ZORRUN=LumoxMode");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        if (user) {
            env.push_back("HOME=" + user->home);
            env.push_back("USER=" + user->name);
        }
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string b = bin, flag = "--daemon";
        char* argv[] = {b.data(), flag.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 ||
                         ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execve(bin, argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        bool ready = false;
        while (!ready) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<size_t>(n));
            ready = output.find("DAEMON INIT DONE\n") != std::string::npos;
        }
        // Like the spawning client, stop reading once the daemon is ready.
        ::close(fds[0]);
        return ready;
    }

    pid_t Pid() const { return pid_; }
    void Signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 when it did not exit within `ms` (or died of a signal).
    int Wait(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string output;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

struct Reply {
    int status = -1;
    std::string text;
};

// Sends one request and reads the reply as the client does.
Reply ask(std::string_view socket, const std::string& command,
          const std::vector<std::string>& args = {}) {
    Reply r;
    kiv::Fd fd = kivtest::ConnectUnix(socket);
    if (!fd) {
        r.text = "connect failed: " + std::string(std::strerror(errno));
        return r;
    }
    kivtest::SendAll(fd.get(), kiv::control::requestFrame(80, 24, "/", "root", command, args));
    r.status = kiv::control::ReadReplies(fd.get(), [&](std::string_view t) { r.text += t; });
    return r;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool logHas(const std::string& needle, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (kivtest::ReadFile(kDaemonLog).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace

TEST(DaemonE2E, RootDaemonServesAndStopsCleanlyOnSigterm) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    EXPECT_EQ(kivtest::ReadFile(kRootPidFile), std::to_string(d.Pid()));
    struct stat st {};
    ASSERT_EQ(::stat(kRootPidFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat(kRootSocket, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, ::getgrnam("kiv") ? 0660u : 0600u);
    ASSERT_EQ(::lstat("/run/kiv", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    auto v = ask(kRootSocket, "version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.text, "Daemon v2.12.0\n");
    auto legacy = ask(std::string_view("\0kiv", 4), "workercount");
    EXPECT_EQ(legacy.status, 0) << legacy.text;
    EXPECT_EQ(legacy.text, "0\n");
    auto bad = ask(kRootSocket, "nosuchthing");
    EXPECT_EQ(bad.status, 1) << bad.text;

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10000), 0);
    EXPECT_FALSE(exists(kRootPidFile));
    EXPECT_FALSE(exists(kRootSocket));
    EXPECT_TRUE(logHas("DAEMON received signal, stopping all workers..."));
}

// Mend: a signal the daemon does not act on leaves it running and serving: SIGHUP is logged
// with the command that does reload, the others are ignored. Children still start with every
// signal action at its default.
TEST(DaemonE2E, SignalsItDoesNotActOnLeaveItRunning) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    // A fatal signal has begun to end its target by the time kill returns, so an answer after
    // it means the daemon lives on.
    for (const int sig : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                          SIGXCPU, SIGXFSZ, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
        d.Signal(sig);
        EXPECT_EQ(ask(kRootSocket, "version").text, "Daemon v2.12.0\n") << ::strsignal(sig);
    }
    EXPECT_TRUE(kivtest::Eventually([] {
        return kivtest::Plain(kivtest::ReadFile(kDaemonLog))
                   .find("DAEMON received SIGHUP: ignored (kiv reload reloads the "
                         "configuration)") != std::string::npos;
    }));

    kivtest::TempDir dir;
    const std::string pids = dir / "pids";
    const auto run = kivtest::Kiv({"run", kivtest::FixturesDir() + "/children/record_pid.sh", pids,
                                   "-name", "plain", "-user", "root"});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string pid = kivtest::ReadFile(pids);
    ASSERT_FALSE(pid.empty());
    const std::string proc = "/proc/" + pid.substr(0, pid.find('\n'));
    // The script's own actions are not the point: it execs sleep, which sets none.
    ASSERT_TRUE(kivtest::Eventually(
        [&] { return kivtest::ReadFile(proc + "/cmdline").rfind("sleep", 0) == 0; }));
    const std::string status = kivtest::ReadFile(proc + "/status");
    for (const char* mask : {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n",
                             "SigCgt:\t0000000000000000\n"})
        EXPECT_NE(status.find(mask), std::string::npos) << status;

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(20000), 0);
}

TEST(DaemonE2E, SecondDaemonLeavesTheFirstOnesFilesAlone) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon first;
    ASSERT_TRUE(first.Start()) << first.output;
    Daemon second;
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.Wait(10000), 1);
    EXPECT_TRUE(logHas("control socket: another daemon is already listening on /run/kiv/kiv.sock"));
    EXPECT_EQ(kivtest::ReadFile(kRootPidFile), std::to_string(first.Pid()));
    EXPECT_EQ(ask(kRootSocket, "version").text, "Daemon v2.12.0\n");
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(10000), 0);
}

TEST(DaemonE2E, StaleSocketIsReplaced) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    {
        Daemon killed;
        ASSERT_TRUE(killed.Start()) << killed.output;
        killed.Signal(SIGKILL);
        killed.Wait(5000);
    }
    ASSERT_TRUE(exists(kRootSocket)) << "a killed daemon leaves its socket file";
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    EXPECT_EQ(ask(kRootSocket, "version").text, "Daemon v2.12.0\n");
    EXPECT_EQ(kivtest::ReadFile(kRootPidFile), std::to_string(d.Pid()));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10000), 0);
}

TEST(DaemonE2E, ExitDaemonDeliversItsFinalReplyBeforeTheEnd) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    auto r = ask(kRootSocket, "exit", {"daemon", "--warned"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "Stopping all workers...\nDaemon exiting\n");
    EXPECT_EQ(d.Wait(10000), 0);
    EXPECT_FALSE(exists(kRootPidFile));
    EXPECT_FALSE(exists(kRootSocket));
}

TEST(DaemonE2E, OversizedFrameIsRefused) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    kiv::Fd c = kivtest::ConnectUnix(kRootSocket);
    ASSERT_TRUE(c.valid());
    std::string big(kiv::control::kMaxRequestBuffer + 1, 'a');
    big[0] = '\x01';
    kivtest::SendAll(c.get(), big);
    EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 5000ms));
    EXPECT_TRUE(logHas("daemon: oversized command frame dropped"));
    EXPECT_EQ(ask(kRootSocket, "version").text, "Daemon v2.12.0\n") << "the daemon serves on";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10000), 0);
}

// The daemon's limit (30 s) is shortened here; the server's own tests hold the 30 s.
TEST(DaemonE2E, SilentClientIsDisconnectedAtTheFirstFrameDeadline) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    Daemon d;
    ASSERT_TRUE(d.Start(nullptr, 60000, {"KIV_TEST_FIRST_FRAME_TIMEOUT_MS=1500"})) << d.output;
    kiv::Fd idle = kivtest::ConnectUnix(kRootSocket);
    ASSERT_TRUE(idle.valid());
    auto t0 = std::chrono::steady_clock::now();
    kivtest::SendAll(idle.get(), "\x01"
                                 "80 24"); // a frame that never ends
    EXPECT_TRUE(kivtest::ClosedWithin(idle.get(), 15000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    EXPECT_TRUE(logHas("daemon read: i/o timeout"));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10000), 0);
}

TEST(DaemonE2E, UserDaemonKeepsPrivateFilesAndLimitsConnections) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivdaemon");
    std::string runDir = "/tmp/kiv-" + std::to_string(user.uid);
    std::string sock = runDir + "/kiv.sock";
    std::string pidFile = user.home + "/.kiv/kiv.pid";
    Daemon d;
    ASSERT_TRUE(d.Start(&user)) << d.output;
    struct stat st {};
    ASSERT_EQ(::lstat(runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, user.gid) << "a private daemon keeps its own group";
    EXPECT_EQ(kivtest::ReadFile(pidFile), std::to_string(d.Pid()));
    EXPECT_EQ(ask(sock, "version").text, "Daemon v2.12.0\n");

    // As the user: 32 connections are served, the 33rd is refused, and a slot that frees
    // up is taken again.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(10);
        std::vector<kiv::Fd> open;
        for (int i = 0; i < 32; ++i) {
            open.push_back(kivtest::ConnectUnix(sock));
            if (!open.back()) ::_exit(11);
        }
        std::this_thread::sleep_for(200ms);
        kiv::Fd extra = kivtest::ConnectUnix(sock);
        if (!extra || !kivtest::ClosedWithin(extra.get(), 3000ms)) ::_exit(12);
        if (!kivtest::SendAll(open.back().get(), kiv::control::queryFrame("version"))) ::_exit(13);
        std::string text;
        if (kiv::control::ReadReplies(open.back().get(), [&](std::string_view t) { text += t; }) !=
                0 ||
            text != "Daemon v2.12.0\n")
            ::_exit(14);
        open.pop_back();
        // The slot is free once the daemon has seen the close, which takes as long as the
        // machine makes it. Each attempt waits for the daemon's answer: its reply, or the
        // close of a refused connection; the next attempt follows a refusal at once.
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            kiv::Fd again = kivtest::ConnectUnix(sock);
            text.clear();
            if (again && kivtest::SendAll(again.get(), kiv::control::queryFrame("version")) &&
                kiv::control::ReadReplies(again.get(), [&](std::string_view t) { text += t; }) ==
                    0 &&
                text == "Daemon v2.12.0\n")
                ::_exit(0);
            if (std::chrono::steady_clock::now() > until) ::_exit(16);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see codes in the test)";

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10000), 0);
    EXPECT_FALSE(exists(sock));
    EXPECT_FALSE(exists(pidFile));
}

// The daemon's own log rotates by size like a worker's, by the daemon keys: a worker whose
// lines go to the daemon log writes numbered lines through three rotations, and every line
// is found once, whole and in order, across the copies kept; no copy beyond the count is made.
TEST(DaemonE2E, DaemonLogRotatesBySizeWithoutLosingALine) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string sys = "/etc/kiv/kiv.conf";
    if (exists(sys)) GTEST_SKIP() << sys << " exists";
    const std::string log = kDaemonLog;
    auto copy = [&](int n) { return log + "." + std::to_string(n); };
    auto removeCopies = [&] {
        for (int n = 1; n <= 10; ++n)
            std::filesystem::remove(copy(n));
    };
    removeCopies();
    std::filesystem::create_directories("/etc/kiv");
    struct CleanUp {
        std::string conf;
        std::function<void()> copies;
        ~CleanUp() {
            std::filesystem::remove(conf);
            copies();
        }
    } cleanUp{sys, removeCopies};
    std::ofstream(sys) << "daemon {\n    log_max_size 2K;\n    log_max_files 3;\n}\n";
    kivtest::TempDir dir;
    // About 100 lines a second, so that each once-a-second look finds the file past 2 KiB.
    const std::string script =
        dir.Write("chatter.sh", "i=0\nwhile :; do\n  i=$((i+1))\n"
                                "  echo \"chatter $i abcdefghijklmnopqrstuvwxyz0123456789 end\"\n"
                                "  sleep 0.01\ndone\n");

    Daemon d;
    ASSERT_TRUE(d.Start()) << d.output;
    ASSERT_EQ(ask(kRootSocket, "reload", {sys}).status, 0);
    auto run = ask(kRootSocket, "run",
                   {"/bin/sh", script, "-name", "chatter", "-log", log, "-err_log", log});
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_TRUE(kivtest::Eventually([&] { return exists(copy(3)); }))
        << "the daemon log was not rotated three times";
    EXPECT_EQ(ask(kRootSocket, "exit", {"daemon", "--warned"}).status, 0);
    ASSERT_EQ(d.Wait(20000), 0) << "every line is written once the daemon has ended";

    EXPECT_FALSE(exists(copy(4))) << "log_max_files 3 keeps three copies";
    const std::regex numbered(R"(chatter [0-9])");
    const std::regex line(R"(chatter ([0-9]+) abcdefghijklmnopqrstuvwxyz0123456789 end$)");
    long last = 0, found = 0, copiesWithLines = 0;
    std::string broken;
    for (int n = 3; n >= 0; --n) {
        std::istringstream in(kivtest::ReadFile(n ? copy(n) : log));
        bool any = false;
        for (std::string text; std::getline(in, text);) {
            if (!std::regex_search(text, numbered)) continue;
            std::smatch m;
            if (!std::regex_search(text, m, line)) {
                broken += text + "\n";
                continue;
            }
            const long k = std::stol(m[1]);
            // The oldest copy kept may begin anywhere; from there on no number is missing.
            if (last != 0 && k != last + 1)
                broken += "after " + std::to_string(last) + ": " + text + "\n";
            last = k;
            ++found;
            any = true;
        }
        copiesWithLines += any;
    }
    EXPECT_EQ(broken, "") << "lines lost, repeated or cut across the rotations";
    EXPECT_GE(copiesWithLines, 3) << "the lines span the rotations";
    // Four files of 2 KiB hold about 115 such lines at most; a loaded machine writes fewer
    // of them between the daemon's own lines.
    EXPECT_GT(found, 50);
}
