#include "proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace kiv::proc {

namespace {

std::string sysError(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// What the child reports through the exec-error pipe before it gives up.
struct ChildFailure {
    int step;
    int err;
};

constexpr const char* kSteps[] = {"signal mask", "process group", "cgroup", "setgroups",
                                  "setgid",      "setuid",        "chdir",  "parent-death signal",
                                  "stdio",       "close_range",   "exec"};

[[noreturn]] void childFail(int pipeFd, int step) {
    ChildFailure f{step, errno};
    [[maybe_unused]] ssize_t n = ::write(pipeFd, &f, sizeof f);
    ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls on prepared data.
[[noreturn]] void childMain(const SpawnSpec& s, char* const* argv, char* const* envp, int errFd,
                            pid_t parent) {
    sigset_t all;
    sigemptyset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) childFail(errFd, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr); // invalid ones fail: fine
    if (s.newProcessGroup && ::setpgid(0, 0) != 0) childFail(errFd, 1);
    // Join the memory cgroup first, while still privileged, so nothing the program forks
    // escapes its limit.
    if (s.cgroupProcsFd >= 0 && ::write(s.cgroupProcsFd, "0", 1) != 1) childFail(errFd, 2);
    if (s.creds) {
        // Raw system calls: the C library's wrappers would try to reach threads this
        // process does not have.
        if (::syscall(SYS_setgroups, s.creds->groups.size(), s.creds->groups.data()) != 0)
            childFail(errFd, 3);
        if (::syscall(SYS_setresgid, s.creds->gid, s.creds->gid, s.creds->gid) != 0)
            childFail(errFd, 4);
        if (::syscall(SYS_setresuid, s.creds->uid, s.creds->uid, s.creds->uid) != 0)
            childFail(errFd, 5);
    }
    if (!s.dir.empty() && ::chdir(s.dir.c_str()) != 0) childFail(errFd, 6);
    if (s.deathSignal) {
        if (::prctl(PR_SET_PDEATHSIG, s.deathSignal) != 0) childFail(errFd, 7);
        // The parent may have died before the signal was armed.
        if (::getppid() != parent) ::_exit(127);
    }
    int fds[3] = {s.stdinFd, s.stdoutFd, s.stderrFd};
    int devnull = -1;
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) {
            if (devnull < 0) devnull = ::open("/dev/null", O_RDWR);
            fds[i] = devnull;
        }
    }
    // Move the three sources above 2 first, so dup2 onto 0..2 cannot clobber one of them.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0 && fds[i] < 3) {
            int moved = ::fcntl(fds[i], F_DUPFD, 3);
            if (moved < 0) childFail(errFd, 8);
            fds[i] = moved;
        }
    }
    for (int i = 0; i < 3; ++i)
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) childFail(errFd, 8);
    // Everything from 3 up is closed by the exec, the error pipe included; the pipe itself
    // must stay usable until then.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(errFd, 9);
    ::execve(s.program.c_str(), argv, envp);
    childFail(errFd, 10);
}

Result<std::shared_ptr<Process>> spawnHere(const SpawnSpec& s) {
    if (s.program.empty() || s.program[0] != '/') return Fail("exec: program path must be absolute");
    std::vector<std::string> argStore = s.argv.empty() ? std::vector<std::string>{s.program} : s.argv;
    std::vector<std::string> envStore = s.env;
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto errPipe = Pipe();
    if (!errPipe) return Fail(errPipe.error());
    auto [errRead, errWrite] = std::move(*errPipe);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return Fail(sysError("fork", errno));
    if (pid == 0) childMain(s, argv.data(), envp.data(), errWrite.get(), parent);

    errWrite.reset();
    Fd pidfd(pidfdOpen(pid));
    int pidfdErr = errno;
    ChildFailure f{};
    ssize_t n;
    do {
        n = ::read(errRead.get(), &f, sizeof f);
    } while (n < 0 && errno == EINTR);

    if (!pidfd) {
        // Without a pidfd the process cannot be controlled safely; it has not been reaped,
        // so its pid is still ours to kill and reap.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Fail(sysError("pidfd_open", pidfdErr));
    }
    auto proc = std::make_shared<Process>(pid, std::move(pidfd), s.newProcessGroup);
    if (n == static_cast<ssize_t>(sizeof f)) {
        proc->Wait();
        int step = f.step >= 0 && f.step < static_cast<int>(std::size(kSteps)) ? f.step : 10;
        return Fail(sysError(kSteps[step], f.err));
    }
    return proc;
}

// The one thread that forks. Requests run in order.
class Spawner {
public:
    static Spawner& Get() {
        static Spawner* s = new Spawner; // lives for the whole process
        return *s;
    }

    Result<std::shared_ptr<Process>> Run(const SpawnSpec& req) {
        std::packaged_task<Result<std::shared_ptr<Process>>()> task([&] { return spawnHere(req); });
        auto fut = task.get_future();
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        return fut.get();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<Result<std::shared_ptr<Process>>()> job;
                {
                    std::unique_lock lk(mu_);
                    cv_.wait(lk, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result<std::shared_ptr<Process>>()>> jobs_;
};

ExitStatus fromSiginfo(const siginfo_t& info) {
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
        st.code = info.si_status;
    } else {
        st.signal = info.si_status;
        st.core = info.si_code == CLD_DUMPED;
    }
    return st;
}

} // namespace

Result<std::pair<Fd, Fd>> Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
    return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

Result<std::shared_ptr<Process>> Spawn(const SpawnSpec& req) { return Spawner::Get().Run(req); }

Result<void> Process::Signal(int sig) {
    std::lock_guard lk(mu_);
    if (status_) return Fail("process " + std::to_string(pid_) + " has already ended");
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
        return Fail(sysError("pidfd_send_signal", errno));
    return Ok();
}

Result<void> Process::SignalGroup(int sig) {
    std::lock_guard lk(mu_);
    if (status_) return Fail("process " + std::to_string(pid_) + " has already ended");
    if (!ownGroup_) {
        if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
            return Fail(sysError("pidfd_send_signal", errno));
        return Ok();
    }
    // The leader is not reaped (we hold the lock the reaper takes), so its group id cannot
    // belong to anyone else.
    if (::kill(-pid_, sig) != 0) return Fail(sysError("kill", errno));
    return Ok();
}

std::optional<ExitStatus> Process::reap(bool block) {
    std::lock_guard lk(mu_);
    if (status_) return status_;
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    int r;
    do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, flags);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Reaped elsewhere or not our child: treat it as gone so nothing signals it again.
        status_ = ExitStatus{};
        return status_;
    }
    if (info.si_pid == 0) return std::nullopt; // still running
    status_ = fromSiginfo(info);
    return status_;
}

ExitStatus Process::Wait() {
    // Wait for readiness without the lock, so signals can still be sent meanwhile.
    for (;;) {
        if (auto st = WaitFor(std::chrono::milliseconds(-1))) return *st;
    }
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds d) {
    {
        std::lock_guard lk(mu_);
        if (status_) return status_;
    }
    struct pollfd p {pidfd_.get(), POLLIN, 0};
    int timeout = d.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX));
    int r;
    do {
        r = ::poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return std::nullopt;
    return reap(false);
}

bool Process::Reaped() const {
    std::lock_guard lk(mu_);
    return status_.has_value();
}

} // namespace kiv::proc
