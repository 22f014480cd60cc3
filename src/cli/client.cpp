#include "cli/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/colors.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "control/frames.hpp"
#include "global/exit.hpp"
#include "global/paths.hpp"
#include "text/text.hpp"

extern char** environ;

namespace kiv::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServiceUnit = "/etc/systemd/system/kiv.service";
constexpr std::string_view kReadyLine = "DAEMON INIT DONE";
constexpr size_t kMaxDaemonLine = 64 * 1024;
constexpr std::string_view kBootConfigComplete =
    "Every registered worker is in the boot config — a daemon restart brings them all back";

// ---- connection state ----
Fd daemonConn;
bool outputEnabled = false;
// Translated reply text not yet written: it goes out whenever the reader would wait for the
// daemon and before the process ends, so a long report costs a few writes, not one a frame,
// and a streamed line is never held back.
std::string pendingOut;

void Print(std::string_view text) {
    if (outputEnabled) pendingOut += parseColors(text);
}

void flushOut() {
    if (pendingOut.empty()) return;
    if (!writeOut(pendingOut)) {
        // Whoever read the output has gone (`kiv log web | head`): a command that follows a log
        // would go on with nobody to read it. The client ends as a program in a pipe does when
        // its reader leaves; what the daemon was asked to do goes on without it.
        if (errno == EPIPE) {
            ::signal(SIGPIPE, SIG_DFL);
            ::raise(SIGPIPE);
        }
        outputEnabled = false;
    }
    pendingOut.clear();
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sends the one request frame of this client and prints the replies until the final one.
// Everything happens on the calling thread: a client start makes no thread of its own.
[[noreturn]] void sendAndRead(std::string_view frame) {
    const int fd = daemonConn.get();
    if (!sendAll(fd, frame)) {
        Print("cli write error\n");
        // The read below then ends and reports the disconnect.
        ::shutdown(fd, SHUT_RDWR);
    }
    int status = control::ReadReplies(
        fd, [](std::string_view t) { Print(t); }, flushOut);
    flushOut();
    global::Exit(status);
}

// ---- sockets ----

// A connected unix stream socket, or the errno of the failure.
std::pair<Fd, int> connectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return {Fd(), ENAMETOOLONG};
    std::memcpy(addr.sun_path, path.data(), path.size());
    // An abstract name is exactly as long as its bytes; a path ends at its terminating zero.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                           (!path.empty() && path[0] == '\0' ? 0 : 1));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {Fd(), errno};
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return {Fd(), errno};
    return {std::move(fd), 0};
}

void setDeadline(int fd, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One read of at most `size` bytes; none on a read error or end of stream.
std::optional<std::string> readOnce(int fd, size_t size) {
    std::string buf(size, '\0');
    ssize_t n;
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// A one-shot query with its own deadline and buffer size.
std::optional<std::string> query(std::string_view command, size_t size,
                                 std::chrono::milliseconds deadline, bool writeMustSucceed) {
    DialResult d = dialDaemon();
    if (!d.conn) return std::nullopt;
    setDeadline(d.conn.get(), deadline);
    if (!sendAll(d.conn.get(), control::queryFrame(command)) && writeMustSucceed)
        return std::nullopt;
    auto bytes = readOnce(d.conn.get(), size);
    if (!bytes) return std::nullopt;
    return control::ParseQueryAnswer(*bytes);
}

// ---- processes ----

std::string ownExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string currentDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

std::string currentUser() {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return {};
    return res->pw_name;
}

bool onSearchPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (const auto& dir : text::Split(path, ":")) {
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(full.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Runs a program found on the search path; its exit status and (when asked) its standard
// output and standard error together.
int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipefd[2] = {-1, -1};
    if (output && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (output) {
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    std::vector<std::string> store = argv;
    for (auto& a : store)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    writeEnd.reset();
    if (output) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output->append(buf, static_cast<size_t>(n));
        }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// The spawned daemon announces itself with the ready line on its standard output.
bool awaitReadyLine(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            if (std::string_view(buf).substr(0, nl) == kReadyLine) return true;
            buf.erase(0, nl + 1);
        }
        if (buf.size() > kMaxDaemonLine) return false;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

bool startDaemonViaSystemd() {
    writeLine("Starting daemon via systemd (kiv.service)");
    runProgram({"systemctl", "reset-failed", "kiv"}, nullptr);
    std::string out;
    if (runProgram({"systemctl", "start", "kiv"}, &out) != 0) {
        writeLine("Error: systemctl start kiv failed");
        auto trimmed = text::TrimSpace(out);
        if (!trimmed.empty()) {
            std::string indented;
            for (const auto& line : text::Split(trimmed, "\n"))
                indented += "  " + line + "\n";
            writeOut(indented);
        }
        writeLine("  The daemon on this box is managed by systemd. Start it with:");
        writeLine("      sudo systemctl start kiv");
        global::Exit(1);
    }
    if (waitForDaemon(15s)) return true;
    writeLine("Error: kiv.service was started but the daemon is not answering");
    writeLine("  Check: systemctl status kiv   journalctl -u kiv -n 50");
    global::Exit(1);
}

bool startDaemon() {
    if (systemdOwnsDaemon()) return startDaemonViaSystemd();
    writeLine("Starting daemon");
    std::string exe = ownExecutable();
    if (exe.empty()) {
        writeLine("Error: cannot check daemon executable");
        global::Exit(1);
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        writeLine("Error: cannot listen to daemon");
        global::Exit(1);
    }
    Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("ZORRUN=", 0) != 0) envStore.emplace_back(*e);
    envStore.emplace_back("ZORRUN=LumoxMode");
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string daemonArg = "--daemon";
    char* argv[] = {exe.data(), daemonArg.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The daemon outlives the client: it must not keep any of the client's files open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a Ctrl+C at the client's terminal must not reach the daemon.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        writeLine("Error: cannot start daemon");
        global::Exit(1);
    }
    writeEnd.reset();
    // Reaped if it ends while the client still runs.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (!awaitReadyLine(readEnd.get())) {
        writeLine("Error: daemon exited unexpectedly");
        return false;
    }
    std::this_thread::sleep_for(100ms);
    return true;
}

bool connectToDaemon() {
    DialResult d = dialDaemon();
    if (!d.conn) {
        if (d.refused) {
            writeLine("Error: " + d.message);
            global::Exit(1);
        }
        return false;
    }
    daemonConn = std::move(d.conn);
    return true;
}

std::pair<int, int> frameSize() {
    return terminalSize();
}

} // namespace

// ---- discovery ----

std::string displaySocket(const std::string& path) {
    if (path.empty() || path[0] != '\0') return path;
    std::string shown = "@";
    shown.append(path, 1, std::string::npos);
    return shown;
}

std::optional<uid_t> peerUID(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

DialResult dialDaemonFrom(const std::vector<std::string>& candidates, uid_t self,
                          const std::string& ownSocket, std::string_view userEnv) {
    DialResult last;
    last.message = "no daemon socket";
    for (const auto& path : candidates) {
        // The daemon serves only root peers on the abstract socket: an ordinary user would be
        // let in by the owner check and then dropped, instead of reaching its own daemon.
        if (self != 0 && !path.empty() && path[0] == '\0') continue;
        auto [fd, err] = connectUnix(path);
        if (!fd) {
            DialResult r;
            if (err == EACCES || err == EPERM) {
                // Remembered, not final: the client's own socket may still answer.
                r.refused = true;
                r.message = "permission denied on " + path +
                            " — the kiv CLI needs root or membership of group kiv "
                            "(sudo usermod -aG kiv " +
                            std::string(userEnv) + ", then log in again)";
            } else {
                r.message = displaySocket(path) + ": " + std::strerror(err);
            }
            last = std::move(r);
            continue;
        }
        auto uid = peerUID(fd.get());
        if (uid && (*uid == 0 || (*uid == self && path == ownSocket))) {
            DialResult ok;
            ok.conn = std::move(fd);
            return ok;
        }
        const std::string owner = "daemon socket " + displaySocket(path) + " is owned by uid " +
                                  (uid ? std::to_string(*uid) : std::string("unknown")) +
                                  ", not root";
        DialResult r;
        if (path[0] == '\0') {
            // Any local user may bind an abstract name while no root daemon holds it. Refusing
            // would let her lock root out of its own daemon, so it counts as no daemon at all:
            // the client goes on to start root's, which does without the legacy socket.
            r.message = owner + " — ignoring it";
            r.warning = "Warning: " + r.message;
        } else {
            r.refused = true;
            r.message = owner + " — refusing to talk to it";
        }
        last = std::move(r);
    }
    return last;
}

DialResult dialDaemon() {
    const char* user = std::getenv("USER");
    DialResult r = dialDaemonFrom(global::SocketCandidates(), ::getuid(), global::SocketPath,
                                  user ? user : "");
    // Discovery runs again for every probe and query; the operator is told once.
    static bool warned = false;
    if (!r.warning.empty() && !warned) {
        warned = true;
        writeLine(r.warning);
    }
    return r;
}

bool daemonAnswering() {
    return static_cast<bool>(dialDaemon().conn);
}

bool waitForDaemon(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (daemonAnswering()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

bool systemdOwnsDaemon() {
    struct stat st {};
    // The unit file alone is not enough: on a box not booted with systemd, systemctl cannot
    // start anything.
    return onSearchPath("systemctl") && ::stat(std::string(kServiceUnit).c_str(), &st) == 0 &&
           ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

// ---- queries ----

std::optional<std::string> daemonQuery(std::string_view command, size_t size) {
    return query(command, size, 2s, true);
}

int daemonWorkerCount() {
    auto answer = query("workercount", 64, 500ms, false);
    if (!answer) return -1;
    auto n = text::ParseInt(text::TrimSpace(*answer));
    if (!n) return 0;
    return static_cast<int>(*n);
}

std::string daemonEphemeralWarning() {
    auto answer = daemonQuery("ephemeral", 8192);
    if (!answer || answer->find(kBootConfigComplete) != std::string::npos) return {};
    return parseColors(*answer);
}

void printDaemonVersion() {
    DialResult d = dialDaemon();
    if (!d.conn) {
        writeLine("Daemon: not running");
        return;
    }
    setDeadline(d.conn.get(), 500ms);
    sendAll(d.conn.get(), control::queryFrame("version"));
    auto bytes = readOnce(d.conn.get(), 256);
    if (!bytes) {
        writeLine("Daemon: not responding");
        return;
    }
    if (auto text = control::ParseQueryAnswer(*bytes)) writeOut(parseColors(*text));
}

// ---- the request ----

std::string frameFieldProblem(std::string_view workDir, std::string_view user,
                              const std::vector<std::string>& args) {
    auto unsafe = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) { return c >= '\x01' && c <= '\x06'; });
    };
    const std::string tail = " contains a control byte (0x01 to 0x06) that a request cannot "
                             "carry — refusing to send it";
    for (size_t i = 0; i < args.size(); ++i)
        if (unsafe(args[i]))
            return "Error: argument " + std::to_string(i + 1) + " " + text::Quote(args[i]) + tail;
    if (unsafe(workDir)) return "Error: working directory " + text::Quote(workDir) + tail;
    if (unsafe(user)) return "Error: user name " + text::Quote(user) + tail;
    return {};
}

void runRemote(const std::vector<std::string>& words) {
    const std::string dir = currentDir();
    const std::string user = currentUser();
    if (auto problem = frameFieldProblem(dir, user, words); !problem.empty()) {
        writeLine(problem);
        global::Exit(1);
    }
    outputEnabled = true;
    if (!connectToDaemon()) {
        ::unlink(global::PidFile.c_str());
        if (startDaemon()) {
            if (!connectToDaemon()) {
                writeLine("Error: cannot connect to daemon");
                global::Exit(1);
            }
        } else {
            std::this_thread::sleep_for(300ms);
            if (!connectToDaemon()) {
                writeLine("Error: cannot start daemon");
                global::Exit(1);
            }
        }
    }
    auto [cols, rows] = frameSize();
    std::string command = words.empty() ? std::string() : words.front();
    std::vector<std::string> rest;
    if (words.size() > 1) rest.assign(words.begin() + 1, words.end());
    sendAndRead(control::requestFrame(cols, rows, dir, user, command, rest));
}

// ---- stopping a daemon ----

bool isKivDaemon(int pidfd, pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat self {
    }, other{};
    bool sameBinary = ::stat("/proc/self/exe", &self) == 0 &&
                      ::stat((proc + "/exe").c_str(), &other) == 0 && self.st_dev == other.st_dev &&
                      self.st_ino == other.st_ino;
    if (!sameBinary) {
        // A daemon that outlived an upgrade runs the replaced file, which the kernel names
        // with " (deleted)".
        std::error_code ec1, ec2;
        auto mine = std::filesystem::read_symlink("/proc/self/exe", ec1).string();
        auto theirs = std::filesystem::read_symlink(proc + "/exe", ec2).string();
        const std::string_view deleted = " (deleted)";
        if (ec1 || ec2 || theirs.size() <= deleted.size() ||
            theirs.compare(theirs.size() - deleted.size(), deleted.size(), deleted) != 0 ||
            theirs.substr(0, theirs.size() - deleted.size()) != mine)
            return false;
    }
    auto cmdline = readSmallFile(proc + "/cmdline", 4096);
    if (!cmdline) return false;
    auto parts = text::Split(*cmdline, std::string_view("\0", 1));
    // "<exe>\0--daemon\0" splits into the two words and an empty tail.
    if (parts.size() != 3 || parts[1] != "--daemon" || !parts[2].empty()) return false;
    // Still alive now means the pid named this same process during every read above.
    return pidfdSignal(pidfd, 0) == 0;
}

void killDaemon() {
    auto content = readSmallFile(global::PidFile, 64);
    if (!content) return;
    auto n = text::ParseInt(text::TrimSpace(*content));
    if (!n || *n <= 0 || *n > INT32_MAX || *n == ::getpid()) return;
    const pid_t pid = static_cast<pid_t>(*n);
    Fd pidfd(pidfdOpen(pid));
    if (!pidfd) return; // no such process: nothing to stop
    if (!isKivDaemon(pidfd.get(), pid)) {
        writeLine("Pid file " + global::PidFile + " names pid " + std::to_string(pid) +
                  ", which is not a kiv daemon — leaving it alone");
        return;
    }
    writeLine("Stopping daemon (pid " + std::to_string(pid) + ")");
    if (pidfdSignal(pidfd.get(), SIGTERM) != 0) return;
    for (int i = 0; i < 50; ++i) {
        pollfd p{pidfd.get(), POLLIN, 0};
        // A pidfd becomes readable when its process has ended.
        if (::poll(&p, 1, 100) > 0) return;
    }
}

// ---- shutdown ----

int cliShutdown(const std::vector<std::string>& args) {
    if (!rejectUnknownFlags("shutdown", args, {"--silent"})) return 1;
    const bool silent = std::find(args.begin(), args.end(), "--silent") != args.end();
    const int count = daemonWorkerCount();
    if (count < 0) {
        writeLine("Daemon is not running.");
        return 0;
    }
    if (count > 0) {
        std::string warning = daemonEphemeralWarning();
        if (!warning.empty()) writeOut(warning);
    }
    if (!silent && count > 0) {
        writeOut(std::to_string(count) + " worker(s) running. Shutdown? [y/N]: ");
        if (!stdinIsTerminal()) {
            // Nobody can answer: not confirmed, and a script must not take it for done.
            writeLine("\nCancelled. Standard input is not a terminal — use --silent to shut down "
                      "without asking.");
            return 1;
        }
        std::string line;
        char c;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
            line += c;
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (text::ToLower(text::TrimSpace(word)) != "y") {
            writeLine("Cancelled.");
            return 1;
        }
    }
    if (!silent && count == 0) writeLine("No workers running.");
    const std::string dir = currentDir();
    if (auto problem = frameFieldProblem(dir, "", {}); !problem.empty()) {
        writeLine(problem);
        return 1;
    }
    outputEnabled = true;
    if (!connectToDaemon()) {
        writeLine("Error: cannot connect to daemon.");
        return 1;
    }
    auto [cols, rows] = frameSize();
    sendAndRead(control::requestFrame(cols, rows, dir, "", "exit", {"daemon", "--warned"}));
}

} // namespace kiv::cli
