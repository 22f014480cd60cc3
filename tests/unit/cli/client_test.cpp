#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "cli/client.hpp"
#include "global/paths.hpp"
#include "support.hpp"

using namespace kiv;

namespace {

// Re-run of this binary as a stand-in daemon: same executable, "--daemon" as its only word.
struct StandIn {
    StandIn() {
        if (const char* v = std::getenv("KIVTEST_STAND_IN"); v && std::string(v) == "sleep") {
            ::sleep(30);
            std::_Exit(0);
        }
    }
} standIn;

// A listening unix socket bound at `path`, made by a process running as `uid` when that is
// given (the peer credentials a client sees are the listener's). Accepts and drops.
class Listener {
public:
    Listener(const std::string& path, std::optional<uid_t> uid = std::nullopt) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (uid && ::setuid(*uid) != 0) std::_Exit(2);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, path.data(), path.size());
            // An abstract name is exactly as long as its bytes.
            const socklen_t len =
                path[0] == '\0'
                    ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())
                    : socklen_t{sizeof a};
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0)
                std::_Exit(3);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }
        ::close(ready[1]);
        char c;
        ok_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Listener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

constexpr uid_t kOther = 54321;

} // namespace

TEST(Client, RefusesFieldsThatWouldBreakTheFrame) {
    EXPECT_EQ(cli::frameFieldProblem("/srv", "ann", {"restart", "web", "", "a b\tc\n"}), "");
    EXPECT_EQ(cli::frameFieldProblem("/srv", "ann", {"x\x07y", "ü"}), "");
    for (char bad = 1; bad <= 6; ++bad) {
        std::string arg = std::string("we") + bad + "b";
        auto msg = cli::frameFieldProblem("/srv", "ann", {"restart", arg});
        EXPECT_TRUE(msg.starts_with("Error: argument 2 \"we\\x0")) << msg;
        EXPECT_TRUE(msg.ends_with(" — refusing to send it")) << msg;
    }
    EXPECT_TRUE(cli::frameFieldProblem("/srv/a\x02"
                                       "b",
                                       "ann", {"list"})
                    .starts_with("Error: working directory \"/srv/a\\x02b\""));
    EXPECT_TRUE(cli::frameFieldProblem("/srv", "a\x04", {"list"}).starts_with("Error: user name"));
}

TEST(Client, DisplaySocket) {
    EXPECT_EQ(cli::displaySocket(std::string("\0kiv", 4)), "@kiv");
    EXPECT_EQ(cli::displaySocket("/run/kiv/kiv.sock"), "/run/kiv/kiv.sock");
}

TEST(Client, DiscoveryOwnerCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
    kivtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string foreign = dir / "foreign.sock", own = dir / "own.sock",
                      missing = dir / "none.sock";
    Listener foreignDaemon(foreign, kOther), rootDaemon(own);
    ASSERT_TRUE(foreignDaemon.ok() && rootDaemon.ok());

    // A root daemon is trusted on any path.
    auto r = cli::dialDaemonFrom({missing, own}, 1000, dir / "x.sock", "ann");
    EXPECT_TRUE(r.conn.valid()) << r.message;

    // Another uid's daemon is never used, even as the last resort.
    r = cli::dialDaemonFrom({foreign, missing}, 1000, foreign, "ann");
    EXPECT_FALSE(r.conn.valid());
    EXPECT_FALSE(r.refused) << "the last path's error decides: " << r.message;
    r = cli::dialDaemonFrom({missing, foreign}, 1000, foreign, "ann");
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.message, "daemon socket " + foreign +
                             " is owned by uid 54321, not root — "
                             "refusing to talk to it");

    // Its own uid is trusted only on its own socket path.
    r = cli::dialDaemonFrom({foreign}, kOther, foreign, "ann");
    EXPECT_TRUE(r.conn.valid()) << r.message;
    r = cli::dialDaemonFrom({foreign}, kOther, dir / "elsewhere.sock", "ann");
    EXPECT_TRUE(r.refused);

    // An abstract name anyone may bind: another uid there is no daemon, with a warning, so a
    // root client starts its own instead of being locked out.
    const std::string squatted = std::string("\0kivtest-legacy-", 16) + std::to_string(::getpid());
    Listener squatter(squatted, kOther);
    ASSERT_TRUE(squatter.ok());
    for (const auto& candidates : {std::vector<std::string>{missing, squatted}, {squatted}}) {
        r = cli::dialDaemonFrom(candidates, 0, missing, "root");
        EXPECT_FALSE(r.conn.valid());
        EXPECT_FALSE(r.refused) << r.message;
        EXPECT_EQ(r.warning, "Warning: daemon socket @" + squatted.substr(1) +
                                 " is owned by uid 54321, not root — ignoring it");
    }
    r = cli::dialDaemonFrom({squatted, own}, 0, missing, "root");
    EXPECT_TRUE(r.conn.valid()) << "a trusted daemon after it is still found";
    EXPECT_TRUE(r.warning.empty());

    // Nothing listening at all: not refused, so the client may start a daemon.
    r = cli::dialDaemonFrom({missing}, 1000, missing, "ann");
    EXPECT_FALSE(r.conn.valid());
    EXPECT_FALSE(r.refused);
    r = cli::dialDaemonFrom({}, 1000, missing, "ann");
    EXPECT_EQ(r.message, "no daemon socket");
}

TEST(Client, PermissionDeniedDoesNotEndDiscovery) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    kivtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "closed").c_str(), 0700);
    ::mkdir((dir / "mine").c_str(), 0700);
    ::chmod((dir / "mine").c_str(), 0777);
    const std::string closed = dir / "closed/kiv.sock", own = dir / "mine/kiv.sock";
    Listener rootDaemon(closed), ownDaemon(own, kOther);
    ASSERT_TRUE(rootDaemon.ok() && ownDaemon.ok());

    // Dial from a child running as the ordinary uid; its verdict comes back as exit status.
    auto dialAs = [&](std::vector<std::string> candidates, std::string* message) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setuid(kOther) != 0) std::_Exit(9);
            auto r = cli::dialDaemonFrom(candidates, kOther, own, "ann");
            (void)!::write(out[1], r.message.data(), r.message.size());
            std::_Exit(r.conn.valid() ? 0 : r.refused ? 1 : 2);
        }
        ::close(out[1]);
        char buf[512];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        ::close(out[0]);
        if (n > 0) message->assign(buf, static_cast<size_t>(n));
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WEXITSTATUS(st);
    };
    std::string msg;
    EXPECT_EQ(dialAs({closed, own, std::string("\0kiv", 4)}, &msg), 0) << msg;
    // When the closed socket was the last chance, its permission text is the answer.
    EXPECT_EQ(dialAs({dir / "mine/none.sock", closed}, &msg), 1);
    EXPECT_EQ(msg, "permission denied on " + closed +
                       " — the kiv CLI needs root or membership of group kiv (sudo usermod -aG "
                       "kiv ann, then log in again)");
}

TEST(Client, OnlyAKivDaemonIsSignalled) {
    // An unrelated process (not this executable).
    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        std::_Exit(127);
    }
    // This executable with "--daemon" as its only word.
    pid_t standIn = ::fork();
    if (standIn == 0) {
        ::setenv("KIVTEST_STAND_IN", "sleep", 1);
        ::execl("/proc/self/exe", "kiv", "--daemon", nullptr);
        std::_Exit(127);
    }
    // The same executable without "--daemon".
    pid_t plain = ::fork();
    if (plain == 0) {
        ::setenv("KIVTEST_STAND_IN", "sleep", 1);
        ::execl("/proc/self/exe", "kiv", "list", nullptr);
        std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto check = [](pid_t pid) {
        kiv::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return fd.valid() && cli::isKivDaemon(fd.get(), pid);
    };
    EXPECT_FALSE(check(other));
    EXPECT_FALSE(check(plain));
    EXPECT_TRUE(check(standIn));

    // killDaemon leaves a pid that is not a daemon alone and stops one that is.
    kivtest::TempDir dir;
    const std::string saved = global::PidFile;
    global::PidFile = dir / "kiv.pid";
    auto writePid = [&](pid_t pid) { std::ofstream(global::PidFile) << pid; };
    writePid(other);
    cli::killDaemon();
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "an unrelated process was signalled";
    writePid(standIn);
    cli::killDaemon();
    int st = 0;
    EXPECT_EQ(::waitpid(standIn, &st, WNOHANG), standIn);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    global::PidFile = saved;
    for (pid_t p : {other, plain}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
}
