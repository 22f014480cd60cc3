// The client as a user types it: help, refusals, exit statuses, colour output, and its
// conversation with a daemon (a fake one speaking the reply frames, and the real one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "run.hpp"
#include "support.hpp"

using kivtest::RunKiv;
using kivtest::RunResult;

namespace {

using namespace std::chrono_literals;

// Builds one reply frame: 0x01, the length of the text in decimal, 0x02, the text, and a closing
// byte. frame("2\n", '\x03') has the length "2". The length counts bytes, so a "✔" adds three to
// it. In these tests 0x04 closes a frame with more to follow, while 0x03 and 0x05 close the last
// one and lead to exit status 0 and 1.
std::string frame(const std::string& text, char end) {
    return "\x01" + std::to_string(text.size()) + "\x02" + text + end;
}

// Counts newline bytes, so text after the last newline does not count as a line.
size_t countLines(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A unix socket server in the test process that answers each request with canned reply bytes.
class FakeDaemon {
public:
    using Handler = std::function<std::string(const std::string& payload)>;
    // Instead of one reply: writes to the connection for as long as it likes.
    using Streamer = std::function<void(int connection)>;

    // The two public constructors leave the other callback empty, and serve() picks the way to
    // answer by testing streamer_.
    FakeDaemon(const std::string& path, Handler handler)
        : FakeDaemon(path, std::move(handler), Streamer()) {}
    FakeDaemon(const std::string& path, Streamer streamer)
        : FakeDaemon(path, Handler(), std::move(streamer)) {}
    // serve() looks at stop_ between connections, so a connection in progress is finished first
    // and a Streamer has to return for the join to end. The listening socket is closed after the
    // join, as the thread polls it until then.
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    // Returns a copy made under the lock, because the server thread may append while the test
    // reads.
    std::vector<std::string> payloads() {
        std::lock_guard lk(mu_);
        return payloads_;
    }

private:
    FakeDaemon(const std::string& path, Handler handler, Streamer streamer)
        : handler_(std::move(handler)), streamer_(std::move(streamer)) {
        // Close-on-exec keeps the listening socket out of the client processes that the tests fork
        // and exec.
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path must be shorter than sun_path; its terminating zero comes from the zeroed
        // structure.
        std::memcpy(a.sun_path, path.data(), path.size());
        ::unlink(path.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0)
            throw std::runtime_error("fake daemon cannot listen on " + path);
        ::chmod(path.c_str(), 0777); // the client runs as an ordinary user
        // Started last, in the constructor body, when the mutex and the list declared after
        // thread_ already exist; serve() uses both.
        thread_ = std::thread([this] { serve(); });
    }

    // Handles one connection at a time and one request on each: accept, read up to 0x04, record
    // the payload, answer, close.
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle server takes to notice stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string buf;
            char chunk[4096];
            // A request may arrive in several reads, so the bytes are collected until the end mark
            // 0x04 shows up. A client that closes, or is silent for 3 s, ends the wait.
            while (buf.find('\x04') == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 3000) <= 0) break;
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, static_cast<size_t>(n));
            }
            auto end = buf.find('\x04');
            // The payload is what lies between the two marks: in "\x01list\x04" the end mark is at
            // 5, so substr(1, 4) gives "list". Bytes that do not form such a frame are neither
            // recorded nor answered; the connection is just closed.
            if (!buf.empty() && buf[0] == '\x01' && end != std::string::npos) {
                std::string payload = buf.substr(1, end - 1);
                {
                    // Recorded before the answer goes out, so a test whose client has its reply
                    // finds the payload in payloads(). The lock ends with this block and is not
                    // held while a callback runs.
                    std::lock_guard lk(mu_);
                    payloads_.push_back(payload);
                }
                if (streamer_) {
                    streamer_(c);
                } else {
                    std::string reply = handler_(payload);
                    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            ::close(c);
        }
    }

    Handler handler_;
    Streamer streamer_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> payloads_;
};

// The command word of a request payload: the text after the first 0x06, up to the next.
std::string commandOf(const std::string& payload) {
    auto at = payload.find('\x06');
    // No separator gives an empty result, and so does an empty command word such as "0
    // 0\x02/\x02user\x06".
    if (at == std::string::npos) return {};
    auto next = payload.find('\x06', at + 1);
    // For "…\x06stop\x06web" this gives "stop". When the command is the last word, npos is passed
    // as the count and takes the rest of the payload.
    return payload.substr(at + 1, next == std::string::npos ? next : next - at - 1);
}

// An ordinary user whose runtime directory (and so whose own control socket) is private to the
// test, so that nothing here meets a daemon of another test.
struct UserSetup {
    kivtest::TestUser user;
    kivtest::TempDir runtime;
    std::string socketDir, socketPath;

    // The directories are made by the test process and stay its own; mode 0755 lets the test user
    // reach the socket but not create one. A test that needs another owner or mode changes
    // socketDir itself.
    explicit UserSetup(const std::string& name) : user(kivtest::EnsureUser(name)) {
        ::chmod(runtime.path().c_str(), 0755);
        socketDir = runtime / "kiv";
        ::mkdir(socketDir.c_str(), 0755);
        socketPath = socketDir + "/kiv.sock";
    }
    std::vector<std::string> env() const { return {"XDG_RUNTIME_DIR=" + runtime.path()}; }
    RunResult run(const std::vector<std::string>& args, int timeoutMs = 10000) const {
        return RunKiv(args, env(), timeoutMs, &user);
    }
};

// The client's command line and environment for the test user, made before a fork: the forked
// child then only switches to the user and execs.
struct ClientExec {
    // Everything that allocates happens here. FakeDaemon runs a thread, and in a child forked from
    // a threaded process the allocator's lock may be held by a thread that no longer exists.
    // KIV_BIN must be set, since a string cannot be built from a null pointer.
    ClientExec(const UserSetup& u, std::vector<std::string> a)
        : user(u.user),
          args(std::move(a)), envs{"HOME=" + u.user.home, "USER=" + u.user.name,
                                   "XDG_RUNTIME_DIR=" + u.runtime.path(), "PATH=/usr/bin:/bin"},
          bin(std::getenv("KIV_BIN")) {
        argv.push_back(bin.data());
        // argv and envp point into the strings held in bin, args and envs, so those must not
        // change after construction.
        for (auto& x : args)
            argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // A copy would carry pointers into the strings of the object it was copied from.
    ClientExec(const ClientExec&) = delete;
    ClientExec& operator=(const ClientExec&) = delete;

    // In the forked child, its standard descriptors in place.
    [[noreturn]] void run() const {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Needs root, like the tests that use it.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            std::_Exit(126);
        ::execve(bin.c_str(), argv.data(), envp.data());
        // 127 means the exec failed and 126 above that the switch of user failed. _Exit skips the
        // exit handlers and output buffers inherited from the test process.
        std::_Exit(127);
    }

    kivtest::TestUser user;
    std::vector<std::string> args, envs;
    std::string bin;
    std::vector<char*> argv, envp;
};

// A unix socket bound by a process running as `uid` (what a client sees as the socket's
// owner), at a path or an abstract name; it takes connections and never answers.
class Squatter {
public:
    // The child binds and listens as the given user, then reports through the pipe, so the socket
    // is ready for connections once the constructor returns with ok() true.
    Squatter(const std::string& path, uid_t uid) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The switch comes before bind and listen, so that both the socket file's owner and
            // the credentials a connecting client reads are those of `uid`.
            if (::setuid(uid) != 0) std::_Exit(2);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, path.data(), path.size());
            // A leading zero byte marks a Linux abstract name, which has no file. For "\0kiv" the
            // length below is the offset of sun_path plus 4; passing the whole structure would
            // bind a different, zero-padded name. A path adds 1 for its terminating zero.
            const bool abstract = path[0] == '\0';
            // An abstract name is exactly as long as its bytes.
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                    (abstract ? 0 : 1));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0)
                std::_Exit(3);
            // Connecting to a socket file needs write permission on it, which is opened here to
            // all users; an abstract name has no mode to change.
            if (!abstract) ::chmod(path.c_str(), 0777);
            (void)!::write(ready[1], "r", 1);
            // The socket listens as long as this process lives, so it sleeps until the destructor
            // kills it.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c;
        // The parent has just closed its own write end, so a child that exits early leaves no
        // writer: read returns 0 and ok_ stays false instead of the test hanging here.
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Squatter() {
        // pid_ is -1 when the pipe or the fork failed, and kill(-1, …) would signal all processes
        // it may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Runs the client on a pseudo-terminal (stdin and stdout), typing `input` once the prompt
// appears.
RunResult RunOnTerminal(const std::vector<std::string>& args, const UserSetup& u,
                        const std::string& input) {
    // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal, and
    // O_CLOEXEC keeps the master side out of the client.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // ptsname returns a shared buffer, so the name is copied before the fork.
    std::string slave = ::ptsname(master);
    struct winsize ws {};
    // The size set here is what ShutdownNeedsAConfirmation expects at the head of the request, as
    // "100 30".
    ws.ws_col = 100;
    ws.ws_row = 30;
    const ClientExec client(u, args);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened after setsid: the child now leads a session without a terminal, which lets
        // TIOCSCTTY make this one its controlling terminal. The window size is set before the
        // exec, so the client finds it from its start.
        int s = ::open(slave.c_str(), O_RDWR);
        ::ioctl(s, TIOCSCTTY, 0);
        ::ioctl(s, TIOCSWINSZ, &ws);
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(s, 2);
        client.run();
    }
    RunResult r;
    bool typed = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            continue;
        }
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the client closed the terminal
        r.output.append(buf, static_cast<size_t>(n));
        // The search covers all output so far, since the prompt may arrive split over two reads.
        // `typed` keeps the input from being sent again while the prompt is still in that text.
        if (!typed && r.output.find("[y/N]: ") != std::string::npos) {
            (void)!::write(master, input.data(), input.size());
            typed = true;
        }
    }
    ::close(master);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(ClientE2E, HelpScreens) {
    auto h = RunKiv({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(
        h.output.starts_with("KIV v2.12.0 — Kivrunner\n\nUsage:\n  kiv [command] [options]\n"));
    // The line counts pin the whole screen: a line added to or taken from the help has to be
    // matched here and in the full screen's count below.
    EXPECT_EQ(countLines(h.output), 33u);
    EXPECT_NE(
        h.output.find("Show all commands (15 more: stopall, boot, check, convert, verify, …)"),
        std::string::npos);

    auto full = RunKiv({"-h", "--full"});
    EXPECT_EQ(countLines(full.output), 51u);
    EXPECT_EQ(full.output.find("--full"), std::string::npos);
    // "--full" anywhere else is an ordinary word: the command's help is shown.
    EXPECT_TRUE(
        RunKiv({"status", "--full", "--help"}).output.starts_with("KIV v2.12.0 — status\n"));

    // --help wins over the rest of the line: the misspelt -nmae, refused with status 1 in the next
    // test, is not complained about here.
    auto run = RunKiv({"run", "node", "server.js", "-nmae", "x", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(
        run.output.starts_with("KIV v2.12.0 — run\n\n  Usage: kiv run <exec> [args] [flags]\n"));
    // The count is part of the printed text, so a flag added to or removed from the list changes
    // this number.
    EXPECT_NE(run.output.find("  Flags (92):\n"), std::string::npos);
    // Not a terminal: the list wraps at 80 columns.
    for (size_t at = 0, nl; (nl = run.output.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 78u);

    auto sig = RunKiv({"SIGHUP", "-h"});
    EXPECT_TRUE(sig.output.starts_with("Usage: kiv <SIGNAL> <worker>[#N]\n")) << sig.output;
    // An unknown command together with --help is no refusal: it shows the same screen as `-h
    // --full` and exits 0.
    auto odd = RunKiv({"frobnicate", "--help"});
    EXPECT_EQ(odd.status, 0);
    EXPECT_EQ(odd.output, full.output);
}

TEST(ClientE2E, RefusalsBeforeAnyDaemon) {
    struct Case {
        std::vector<std::string> args;
        std::string want; // exact output
    };
    // Terminal escapes: "38;5;N" picks colour N of the 256-colour palette, and `r` resets it. The
    // whole output is compared, so a colour change fails the cases as a wording change does.
    const std::string red = "\x1b[38;5;196m✗\x1b[0m", arrow = "  \x1b[38;5;51m→\x1b[0m",
                      y = "\x1b[38;5;11m", r = "\x1b[0m";
    // A near miss gets a suggestion and "zzzzzzzzzz" gets none. Arguments are counted with the
    // command as the first, so the bad word in `restart we\x02b` is argument 2. That word is
    // joined from two literals because "\x02b" in one would be read as the single byte 0x2b.
    const Case cases[] = {
        {{"restrat", "web"},
         "Error: unknown command 'restrat'\nDid you mean 'kiv restart'?\n"
         "Run 'kiv --help' to see all commands\n"},
        {{"zzzzzzzzzz"},
         "Error: unknown command 'zzzzzzzzzz'\nRun 'kiv --help' to see all commands\n"},
        {{"run", "app", "a", "-nmae", "web"},
         red + " Unknown flag " + y + "-nmae" + r + " for " + y + "kiv run" + r + "\n" + arrow +
             " Did you mean " + y + "-name" + r + "?\n" + arrow + " Run " + y + "kiv run --help" +
             r + " for the flag list. Nothing was created.\n"},
        {{"run", "app", "-x", "1"},
         red + " Unknown flag " + y + "-x" + r + " for " + y + "kiv run" + r + "\n" + arrow +
             " To pass a flag to \x1b[38;5;6mapp" + r + " itself, use " + y + "-args -x" + r +
             "\n" + arrow + " Run " + y + "kiv run --help" + r +
             " for the flag list. Nothing was created.\n"},
        {{"update", "web", "-instances", "2", "--no_restat"},
         red + " Unknown flag " + y + "--no_restat" + r + " for " + y + "kiv update" + r + "\n" +
             arrow + " Did you mean " + y + "--no_restart" + r + "?\n" + arrow + " Run " + y +
             "kiv update --help" + r + " for the flag list. Nothing was changed.\n"},
        {{"restart", std::string("we\x02") + "b"},
         "Error: argument 2 \"we\\x02b\" contains a control byte (0x01 to 0x06) that a request "
         "cannot carry — refusing to send it\n"},
        {{"list", std::string("\x04")},
         "Error: argument 2 \"\\x04\" contains a control byte (0x01 to 0x06) that a request "
         "cannot carry — refusing to send it\n"},
    };
    for (const auto& c : cases) {
        auto res = RunKiv(c.args);
        EXPECT_EQ(res.status, 1) << c.args[0];
        EXPECT_EQ(res.output, c.want) << c.args[0];
    }
    // A known flag beside it does not save the unknown one: the command is refused and its help
    // follows the error.
    auto sd = RunKiv({"shutdown", "--silent", "--force"});
    EXPECT_EQ(sd.status, 1);
    EXPECT_TRUE(sd.output.starts_with("Error: unknown flag --force for 'kiv shutdown'\n\n"
                                      "KIV v2.12.0 — shutdown\n"))
        << sd.output;
    // verify and upgrade answer without a daemon (uninstall would remove this very binary:
    // its tests run a copy).
    auto verify = RunKiv({"verify"});
    // Wrong usage of verify exits 2, unlike the refusals above, which exit 1.
    EXPECT_EQ(verify.status, 2);
    EXPECT_EQ(verify.output, "Usage: kiv verify <file> <file.sig>\n");
    auto upgrade = RunKiv({"upgrade"}, {"KIV_UPGRADE_BASE="});
    EXPECT_EQ(upgrade.status, 1);
    EXPECT_EQ(upgrade.output, "Error: no release server is configured\n");
}

TEST(ClientE2E, OneRequestAndItsStreamedReply) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivclient");
    // Atomic because the test thread sets it between commands while the server thread reads it. It
    // is declared before `fake`, whose destructor joins that thread before this goes away.
    std::atomic<char> finalEnd{'\x03'};
    FakeDaemon fake(u.socketPath, [&](const std::string& p) -> std::string {
        std::string cmd = commandOf(p);
        if (cmd == "version") return frame("Daemon v2.12.0\n", '\x03');
        // After a complete frame comes a byte that cannot start another, as a frame begins with
        // 0x01.
        if (p.ends_with("\x06garbage")) return frame("half", '\x04') + "x";
        if (p.ends_with("\x06"
                        "cut"))
            return frame("partial\n", '\x04');
        // The client is expected to turn "ç82-" into colour 82 and "çR-" into a reset. The second
        // frame is empty and carries just the final byte, so the exit status depends on that byte
        // and not on the text.
        return frame("ç82-✔çR- " + cmd + " accepted\n", '\x04') + frame("", finalEnd.load());
    });

    auto ok = u.run({"restart", "web", "--force"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output, "\x1b[38;5;82m✔\x1b[0m restart accepted\n");
    const std::string cwd = u.user.home; // RunKiv runs the client in the user's home
    ASSERT_FALSE(fake.payloads().empty());
    // The payload is the terminal size, 0 0 without a terminal, then the working directory and the
    // user name, each after 0x02, then the words of the command line, each after 0x06.
    EXPECT_EQ(fake.payloads().back(),
              "0 0\x02" + cwd + "\x02kivclient\x06restart\x06web\x06--force");

    finalEnd = '\x05';
    // The same accepted text as before, but closed with 0x05: the client exits 1.
    EXPECT_EQ(u.run({"stop", "web"}).status, 1);
    finalEnd = '\x03';

    // No words: an empty command, which the daemon answers with its banner.
    EXPECT_EQ(u.run({}).status, 0);
    EXPECT_EQ(fake.payloads().back(), "0 0\x02" + cwd + "\x02kivclient\x06");
    // A signal word is a command like any other.
    EXPECT_EQ(u.run({"sigHUP", "web#2"}).status, 0);
    // The word reaches the daemon in the case the user typed.
    EXPECT_EQ(commandOf(fake.payloads().back()), "sigHUP");

    auto bad = u.run({"info", "garbage"});
    EXPECT_EQ(bad.status, 1);
    // The text of the complete frame is printed before the bad byte after it is reported.
    EXPECT_EQ(bad.output, "half! Invalid data format\n");
    auto cut = u.run({"log", "cut"});
    EXPECT_EQ(cut.status, 1);
    // The frame ended in 0x04, which promises another one, so the close that follows counts as a
    // lost daemon and not as the end of the reply.
    EXPECT_EQ(cut.output, "partial\n! Daemon disconnected\n");

    auto v = u.run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output, "CLI    v2.12.0\nDaemon v2.12.0\n");
}

// `kiv log web | head`: once the reader of its output has gone, a client following a log ends
// instead of following on for nobody.
TEST(ClientE2E, AFollowEndsWhenItsReaderLeaves) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivclient");
    // A daemon that streams lines until the client hangs up.
    std::atomic<bool> hungUp{false};
    // Declared after hungUp, so its destructor joins the streaming thread while the flag still
    // exists.
    FakeDaemon fake(
        u.socketPath, FakeDaemon::Streamer([&](int c) {
            const std::string line = frame("tick\n", '\x04');
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // As fast as the client takes them: a line waits for room in the socket, and the
            // client's hang-up ends the wait.
            for (auto now = std::chrono::steady_clock::now(); now < deadline;
                 now = std::chrono::steady_clock::now()) {
                pollfd q{c, POLLOUT, 0};
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                // The count of milliseconds is cut to a whole number, so 1 is added: with 0.4 ms
                // left, poll waits 1 ms instead of returning at once in a tight loop.
                if (::poll(&q, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
                // MSG_NOSIGNAL turns the hang-up into an error instead of a SIGPIPE that would end
                // the test process. MSG_DONTWAIT makes a full socket return EAGAIN, which leads
                // back to the poll.
                if (::send(c, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    hungUp = true;
                    return;
                }
            }
        }));

    int out[2];
    // Without O_CLOEXEC the client would inherit the read end, be a reader of its own output, and
    // not see the pipe break when the test closes its end. The copy that dup2 makes on descriptor
    // 1 does stay open across the exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const ClientExec client(u, {"log", "web"});
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        client.run();
    }
    ::close(out[1]);
    // The reader takes the first lines and leaves.
    std::string got;
    char buf[256];
    // Two lines in a row show that the client goes on past the first frame. The loop also ends
    // when the client closes its output, and the check below then fails with what arrived.
    while (got.find("tick\ntick\n") == std::string::npos) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    EXPECT_NE(got.find("tick\ntick\n"), std::string::npos) << got;
    int st = 0;
    // Polled without blocking, so a client that keeps following becomes a failure; it is then
    // killed and reaped and does not outlive the test.
    const bool ended =
        kivtest::Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended) << "the client went on following with nobody reading";
    // The daemon's side sees the end too: its send fails once the client's connection is closed.
    EXPECT_TRUE(kivtest::Eventually([&] { return hungUp.load(); }, 10s));
}

TEST(ClientE2E, ShutdownNeedsAConfirmation) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivclient");
    FakeDaemon fake(u.socketPath, [&](const std::string& p) -> std::string {
        std::string cmd = commandOf(p);
        if (cmd == "workercount") return frame("2\n", '\x03');
        if (cmd == "ephemeral") return frame("ç214-⚠çR- web is ephemeral\n", '\x03');
        return frame("bye\n", '\x03');
    });
    // Counts the exit requests since the start of the test, so the expected numbers add up from
    // step to step: 0, 0, 1, 2.
    auto exitRequests = [&] {
        int n = 0;
        for (const auto& p : fake.payloads())
            n += commandOf(p) == "exit";
        return n;
    };

    // Nobody at a terminal to answer: not confirmed, and that is a failure.
    auto piped = u.run({"shutdown"});
    EXPECT_EQ(piped.status, 1);
    // Pins the order: the daemon's warning, then the worker count in the question, then the
    // cancellation.
    EXPECT_NE(piped.output.find("\x1b[38;5;214m⚠\x1b[0m web is ephemeral\n2 worker(s) running. "
                                "Shutdown? [y/N]: \nCancelled."),
              std::string::npos)
        << piped.output;
    EXPECT_EQ(exitRequests(), 0);

    // "yes" does not confirm, although "Y" does below.
    auto no = RunOnTerminal({"shutdown"}, u, "yes\n");
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.output.find("Cancelled."), std::string::npos) << no.output;
    EXPECT_EQ(exitRequests(), 0);

    auto yes = RunOnTerminal({"shutdown"}, u, "Y\n");
    EXPECT_EQ(yes.status, 0) << yes.output;
    EXPECT_NE(yes.output.find("bye"), std::string::npos);
    ASSERT_EQ(exitRequests(), 1);
    // The terminal's size travels with the request; the user field stays empty.
    std::string cwd = std::filesystem::current_path().string();
    // RunOnTerminal does not change directory, so the client reports the test process's own and
    // not the user's home. The literals are split because "\x06e" and "\x06d" would be read as
    // longer hex escapes.
    EXPECT_EQ(fake.payloads().back(), "100 30\x02" + cwd +
                                          "\x02\x06"
                                          "exit\x06"
                                          "daemon\x06--warned");

    auto silent = u.run({"shutdown", "--silent"});
    EXPECT_EQ(silent.status, 0);
    // With --silent no question is printed, and the request goes out although nobody is at a
    // terminal.
    EXPECT_EQ(silent.output.find("worker(s) running"), std::string::npos) << silent.output;
    EXPECT_EQ(exitRequests(), 2);
}

TEST(ClientE2E, NoDaemonToStop) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivclient");
    // Both spellings treat a missing daemon as success, since the wanted state already holds.
    for (auto args : {std::vector<std::string>{"exit", "daemon"}, {"shutdown"}}) {
        auto r = u.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "Daemon is not running.\n");
    }
    struct stat st {};
    EXPECT_NE(::stat(u.socketPath.c_str(), &st), 0) << "a daemon was started just to be stopped";
}

TEST(ClientE2E, NeverTalksToAnotherUsersDaemon) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivclient");
    auto other = kivtest::EnsureUser("kivother");
    ::chmod(u.socketDir.c_str(), 0777);
    Squatter squatter(u.socketPath, other.uid);
    ASSERT_TRUE(squatter.ok());
    // The squatter never replies, so the exact message shows that the client decided from the
    // socket's owner without waiting for an answer.
    auto r = u.run({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: daemon socket " + u.socketPath + " is owned by uid " +
                            std::to_string(other.uid) + ", not root — refusing to talk to it\n");
}

TEST(ClientE2E, AUserOnTheLegacySocketDoesNotLockRootOut) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivsquat");
    // The length is given because the name starts with a zero byte; without it the string would be
    // empty.
    Squatter squatter(std::string("\0kiv", 4), user.uid);
    ASSERT_TRUE(squatter.ok());
    kivtest::DaemonReaper reaper;
    // Root's first command warns once, starts root's daemon and is served by it.
    auto r = kivtest::Kiv({"list"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Warning: daemon socket @kiv is owned by uid " + std::to_string(user.uid) +
                         ", not root — ignoring it\nStarting daemon\n[KIV] No workers loaded\n");
    auto v = kivtest::Kiv({"--version"});
    // The full match also shows that the second command neither repeats the warning nor starts a
    // daemon again.
    EXPECT_EQ(v.out, "CLI    v2.12.0\nDaemon v2.12.0\n");
}

TEST(ClientE2E, FirstCommandStartsThePrivateDaemon) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    UserSetup u("kivspawn");
    const std::string pidFile = u.user.home + "/.kiv/kiv.pid";
    // The daemon insists on owning its runtime directory.
    ASSERT_EQ(::chown(u.socketDir.c_str(), u.user.uid, u.user.gid), 0);
    // A pid file left by a daemon that died goes before a new one starts.
    ::mkdir((u.user.home + "/.kiv").c_str(), 0755);
    ASSERT_EQ(::chown((u.user.home + "/.kiv").c_str(), u.user.uid, u.user.gid), 0);
    // A pid that the test can tell from a fresh one: the file must hold something else after the
    // start.
    std::ofstream(pidFile) << "999999";

    auto first = u.run({"--version"});
    EXPECT_EQ(first.output, "CLI    v2.12.0\nDaemon: not running\n") << "--version starts nothing";

    auto r = u.run({});
    ASSERT_TRUE(r.output.starts_with("Starting daemon\n")) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    auto pidText = kivtest::ReadFile(pidFile);
    ASSERT_NE(pidText, "999999");
    const pid_t pid = std::stoi(pidText);
    // Declared as soon as the pid is known, so the daemon is also stopped when a later assertion
    // returns early. It was started by the client and is no child of the test, so waitpid cannot
    // wait for it; a pidfd can, as it becomes readable when the process ends.
    struct Stopper {
        pid_t pid;
        ~Stopper() {
            int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) return;
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5000);
            ::close(fd);
        }
    } stopper{pid};

    // It runs as the user, in a process group of its own, with the daemon's marker.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.user.uid);
    // A group of its own means that an interrupt typed at the client's terminal does not reach the
    // daemon.
    EXPECT_EQ(::getpgid(pid), pid);
    auto environ = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    // The entry is matched with the zero bytes on both sides, so a longer name or value does not
    // pass; it must therefore not be the first entry. The length 18 is needed because the literal
    // itself contains zeros.
    EXPECT_NE(environ.find(std::string("\0ZORRUN=LumoxMode\0", 18)), std::string::npos);
    // Cutting at the first zero drops the program's path, whatever it is, and leaves "--daemon" as
    // the sole argument.
    EXPECT_EQ(
        kivtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline")
            .substr(kivtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find('\0')),
        std::string("\0--daemon\0", 10));
    EXPECT_EQ(::stat(u.socketPath.c_str(), &st), 0) << "the daemon listens on the user's socket";

    // The next command finds it.
    auto again = u.run({"--version"});
    EXPECT_EQ(again.output, "CLI    v2.12.0\nDaemon v2.12.0\n");
    auto banner = u.run({});
    EXPECT_EQ(banner.status, 0);
    // The daemon from the first command is still there, so the banner comes without a second
    // start.
    EXPECT_EQ(banner.output.find("Starting daemon"), std::string::npos) << banner.output;
}
