#include "run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace kivtest {

std::string KivBin() {
    const char* bin = std::getenv("KIV_BIN");
    if (!bin) throw std::runtime_error("KIV_BIN is not set");
    return bin;
}

RunResult RunKiv(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 int timeoutMs, const TestUser* asUser) {
    const std::string bin = KivBin();
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> extra;
    if (asUser) {
        extra.push_back("HOME=" + asUser->home);
        extra.push_back("USER=" + asUser->name);
    }
    extra.insert(extra.end(), env.begin(), env.end());
    // An entry given here replaces the inherited one of the same name.
    auto overridden = [&](std::string_view entry) {
        auto name = entry.substr(0, entry.find('=') + 1);
        for (const auto& e : extra)
            if (std::string_view(e).substr(0, e.find('=') + 1) == name) return true;
        return false;
    };
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extra.begin(), extra.end());
    std::vector<char*> envp, argv;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binStr = bin;
    argv.push_back(binStr.data());
    std::vector<std::string> argStore = args;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(asUser->gid) != 0 ||
                       ::setuid(asUser->uid) != 0))
            ::_exit(126);
        // A command run without a path works in the caller's directory (logs land there):
        // never the repository.
        if (::chdir(asUser ? asUser->home.c_str() : "/tmp") != 0) ::_exit(125);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        struct pollfd p {
            pipefd[0], POLLIN, 0
        };
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n <= 0) continue;
        ssize_t got = ::read(pipefd[0], buf, sizeof buf);
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    ::close(pipefd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

Typed Kiv(const std::vector<std::string>& args, const TestUser* asUser,
          const std::vector<std::string>& env) {
    const RunResult r = RunKiv(args, env, 20000, asUser);
    return {r.status, Plain(r.output)};
}

PrivateRuntime::PrivateRuntime(const TestUser& user)
    : socketDir(dir / "kiv"), reaper{user.home + "/.kiv/kiv.pid"} {
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir(socketDir.c_str(), 0750);
    if (::chown(socketDir.c_str(), user.uid, user.gid) != 0)
        throw std::runtime_error("cannot give " + socketDir + " to " + user.name);
    env = {"XDG_RUNTIME_DIR=" + dir.path()};
}

std::vector<int> Running(const std::string& part) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadFile(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        const int pid = std::atoi(name.c_str());
        if (cmdline.find(part) != std::string::npos && Alive(pid)) out.push_back(pid);
    }
    return out;
}

RunningReaper::~RunningReaper() {
    for (const int pid : Running(part))
        ::kill(pid, SIGKILL);
}

std::string Plain(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i = s.find('m', i);
            if (i == std::string::npos) break;
            continue;
        }
        out += s[i];
    }
    return out;
}

DaemonReaper::~DaemonReaper() {
    const std::string text = ReadFile(pidFile);
    if (text.empty()) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(text.c_str()), 0));
    if (fd < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    ::close(fd);
}

} // namespace kivtest
