#include "proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "safeio/safeio.hpp"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

namespace kiv::proc {

namespace {

std::string sysError(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

// What the child reports before it gives up: it writes into the spawner's memory, which it
// shares until exec, and the spawner reads it once the clone has returned (the child has
// exited by then). A step below 0 means the child got as far as its program.
struct ChildFailure {
    int step = -1;
    int err = 0;
};

constexpr const char* kSteps[] = {
    "signal mask", "process group",       "cgroup", "setgroups",   "setgid",           "setuid",
    "chdir",       "parent-death signal", "stdio",  "close_range", "open-files limit", "exec"};
constexpr int kExecStep = static_cast<int>(std::size(kSteps)) - 1;

// The open-files limit the process had before RaiseOpenFilesLimit raised it; written once,
// before the first spawn, then only read.
struct OpenFilesBefore {
    std::atomic<bool> raised{false};
    rlimit limit{};
};
constinit OpenFilesBefore openFiles; // trivially destroyed: safe for spawns during exit
const rlimit* openFilesBefore() {
    return openFiles.raised.load(std::memory_order_acquire) ? &openFiles.limit : nullptr;
}

// The kernel's view of a signal action (rt_sigaction takes this, not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
constexpr int kMaxSignal = 64;

// Everything the child needs, made before the clone: the child shares the spawner's memory
// until it execs, so it may only make raw system calls on what is already here.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr; // null keeps the daemon's
    bool newProcessGroup = true;
    int cgroupProcsFd = -1; // -1 also when the clone placed the child in its cgroup
    bool setCreds = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    int deathSignal = 0;
    pid_t parent = 0;
    int stdio[3] = {-1, -1, -1};
    ChildFailure* failure = nullptr;
    // Above 0: the child shares the daemon's descriptor table and keeps only the descriptors
    // below this number (where the spawner put stdio) in a table of its own.
    int keepBelow = 0;
    int resetSignals[kMaxSignal] = {}; // signals whose action is not the default
    int resetCount = 0;
    const rlimit* openFiles = nullptr; // the open-files limit to give back, when raised
};

// The child side: never instrumented (a sanitizer's bookkeeping on a stack that is reused
// by every spawn, in memory shared with the daemon, would be wrong or unsafe).
#define KIV_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

KIV_CHILD_SIDE long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(nr, a, b, c, d);
}

[[noreturn]] KIV_CHILD_SIDE void childFail(const ChildPlan& p, int step, long err) {
    __atomic_store_n(&p.failure->err, static_cast<int>(err), __ATOMIC_RELAXED);
    __atomic_store_n(&p.failure->step, step, __ATOMIC_RELEASE);
    sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The error of a raw call that returned -1 (the C library keeps it in errno, which here is
// the suspended spawner's: readable, and nobody else looks at it meanwhile).
KIV_CHILD_SIDE long lastError() {
    return errno;
}

// Runs in the child between clone and exec, on its own stack and in the spawner's memory:
// raw system calls on the prepared plan only, no allocation, no lock of the C library.
KIV_CHILD_SIDE int childMain(void* arg) {
    const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
    // Every signal is blocked (the spawner blocked them before the clone), so no handler of
    // the daemon can run here; actions go back to the default before the mask is opened.
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int i = 0; i < p.resetCount; ++i)
        if (sys(SYS_rt_sigaction, p.resetSignals[i], reinterpret_cast<long>(&dfl), 0, 8) != 0)
            childFail(p, 0, lastError());
    const uint64_t none = 0;
    if (sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8) != 0)
        childFail(p, 0, lastError());
    if (p.newProcessGroup && sys(SYS_setpgid, 0, 0) != 0) childFail(p, 1, lastError());
    // Join the memory cgroup first, while still privileged, so nothing the program forks
    // escapes its limit.
    if (p.cgroupProcsFd >= 0 &&
        sys(SYS_write, p.cgroupProcsFd, reinterpret_cast<long>("0"), 1) != 1)
        childFail(p, 2, lastError());
    if (p.setCreds) {
        if (sys(SYS_setgroups, static_cast<long>(p.groupCount), reinterpret_cast<long>(p.groups)) !=
            0)
            childFail(p, 3, lastError());
        if (sys(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(p, 4, lastError());
        if (sys(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(p, 5, lastError());
    }
    if (p.dir && sys(SYS_chdir, reinterpret_cast<long>(p.dir)) != 0) childFail(p, 6, lastError());
    if (p.deathSignal) {
        if (sys(SYS_prctl, PR_SET_PDEATHSIG, p.deathSignal) != 0) childFail(p, 7, lastError());
        // The parent may have died before the signal was armed.
        if (sys(SYS_getppid) != p.parent) sys(SYS_exit_group, 127);
    }
    if (p.keepBelow > 0 && sys(SYS_close_range, p.keepBelow, ~0U, CLOSE_RANGE_UNSHARE) != 0)
        childFail(p, 9, lastError());
    int fds[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
    // Move the three sources above 2 first, so dup2 onto 0..2 cannot clobber one of them.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 3) {
            const long moved = sys(SYS_fcntl, fds[i], F_DUPFD, 3);
            if (moved < 0) childFail(p, 8, lastError());
            fds[i] = static_cast<int>(moved);
        }
    }
    for (int i = 0; i < 3; ++i)
        if (sys(SYS_dup3, fds[i], i, 0) < 0) childFail(p, 8, lastError());
    // Everything from 3 up is closed by the exec.
    if (sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(p, 9, lastError());
    if (p.openFiles && sys(SYS_setrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(p.openFiles)) != 0)
        childFail(p, 10, lastError());
    sys(SYS_execve, reinterpret_cast<long>(p.program), reinterpret_cast<long>(p.argv),
        reinterpret_cast<long>(p.envp));
    childFail(p, kExecStep, lastError());
}

// The child's stack: one mapping per spawner thread for its life (a thread runs one spawn at
// a time), with a guard page below it.
class ChildStack {
public:
    static constexpr size_t kSize = 256 << 10;
    ChildStack() {
        void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return;
        ::mprotect(m, 4096, PROT_NONE);
        base_ = static_cast<char*>(m);
    }
    // The room above the guard page, as clone3 takes it: a base (null when no stack could be
    // mapped) and a size whose end, the top that clone takes, is 16-byte aligned.
    char* base() const { return base_ ? base_ + 4096 : nullptr; }
    static constexpr size_t usable() { return kSize - 4096 - 64; }
    void* top() const { return base_ ? base() + usable() : nullptr; }

private:
    char* base_ = nullptr;
};

// Low descriptor numbers that only the spawner uses. A child's stdio descriptors are put
// there before the clone; the child then shares the daemon's descriptor table and leaves it
// for a copy of only the numbers up to these. Copying the whole table, and closing all of it
// at exec, would make every spawn cost more with every child already running (each holds
// pipes, a pidfd and /proc files open).
class SpawnSlots {
public:
    static constexpr int kCount = 3; // stdin, stdout, stderr
    SpawnSlots() {
        null_ = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        for (auto& slot : slots_) {
            slot = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!slot || !null_) return;
            end_ = std::max(end_, slot.get() + 1);
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // One past the highest slot number.
    int end() const { return end_; }
    // Puts `fd` in slot i (close-on-exec, as the originals are); the slot's number or -1.
    int place(int i, int fd) {
        return ::dup3(fd, slots_[i].get(), O_CLOEXEC) < 0 ? -1 : slots_[i].get();
    }
    // Lets go of what the slots hold, so that a pipe end placed there closes with its owner.
    void clear() {
        for (auto& slot : slots_)
            (void)::dup3(null_.get(), slot.get(), O_CLOEXEC);
    }

private:
    Fd null_;
    Fd slots_[kCount];
    int end_ = 0;
    bool ok_ = false;
};

// The 64-bit mask after `key` in a /proc status text, or none.
std::optional<uint64_t> statusMask(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view v = text.substr(at + key.size());
    while (!v.empty() && (v.front() == '\t' || v.front() == ' '))
        v.remove_prefix(1);
    uint64_t mask = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mask, 16);
    if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '\n')
        return std::nullopt;
    return mask;
}

// Signals whose action is not the default. Read on every spawn: a handler installed after
// the first spawn must not run in a child that shares our memory. The kernel lists them
// (ignored and caught) in the status file of the spawning thread, which `status` keeps open:
// one read instead of a query for each signal.
int nonDefaultSignals(int (&out)[kMaxSignal], const Fd& status) {
    if (status) {
        char buf[4096];
        const ssize_t got = ::pread(status.get(), buf, sizeof buf, 0);
        const std::string_view text(buf, got > 0 ? static_cast<size_t>(got) : 0);
        const auto ign = statusMask(text, "\nSigIgn:"), cgt = statusMask(text, "\nSigCgt:");
        if (ign && cgt) {
            int n = 0;
            for (int sig = 1; sig <= kMaxSignal; ++sig)
                if (((*ign | *cgt) >> (sig - 1)) & 1) out[n++] = sig;
            return n;
        }
    }
    int n = 0;
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction cur{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &cur, 8) != 0) continue;
        if (cur.handler != SIG_DFL) out[n++] = sig;
    }
    return n;
}

#if defined(__x86_64__)
// clone3 with a stack of our own has no C library wrapper: the child returns from the system
// call on the new stack, so it must not touch the caller's frame. This calls fn(arg) there and
// exits with its result; the parent gets the pid (or -errno) back.
//   long kivClone3(clone_args* args, size_t size, int (*fn)(void*), void* arg)
asm(R"(
    .text
    .p2align 4
    .type kivClone3,@function
kivClone3:
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jnz 1f
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $231, %eax
    syscall
    hlt
1:
    ret
    .size kivClone3, .-kivClone3
)");
extern "C" long kivClone3(void* args, size_t size, int (*fn)(void*), void* arg);

struct Clone3Args { // the kernel's struct clone_args, version 2
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// Clones the child straight into the cgroup `dirFd`, so it never runs outside it and writes
// nothing to join it. -1 with the error where the kernel cannot (before 5.7) or will not.
pid_t cloneIntoCgroup(ChildStack& stack, int flags, int dirFd, const ChildPlan& plan, int& pidfd,
                      int& err) {
    Clone3Args a{};
    a.flags = static_cast<uint64_t>(static_cast<unsigned>(flags)) | kCloneIntoCgroup;
    a.pidfd = reinterpret_cast<uint64_t>(&pidfd);
    a.exitSignal = SIGCHLD;
    a.stack = reinterpret_cast<uint64_t>(stack.base());
    a.stackSize = stack.usable();
    a.cgroup = static_cast<uint64_t>(dirFd);
    const long r = kivClone3(&a, sizeof a, childMain, const_cast<ChildPlan*>(&plan));
    if (r < 0) {
        err = static_cast<int>(-r);
        return -1;
    }
    return static_cast<pid_t>(r);
}
#else
pid_t cloneIntoCgroup(ChildStack&, int, int, const ChildPlan&, int&, int& err) {
    err = ENOSYS;
    return -1;
}
#endif

Result<std::shared_ptr<Process>> spawnHere(const SpawnSpec& s, ChildStack& stack, SpawnSlots& slots,
                                           const Fd& status) {
    if (s.program.empty() || s.program[0] != '/')
        return Fail("exec: program path must be absolute");
    if (!stack.top()) return Fail(sysError("clone", ENOMEM));
    // The child only reads the words (as exec does), so they are passed as they stand.
    auto word = [](const std::string& w) { return const_cast<char*>(w.c_str()); };
    std::vector<char*> argv, envp;
    argv.reserve(s.argv.size() + 2);
    envp.reserve(s.env.size() + 1);
    if (s.argv.empty()) argv.push_back(word(s.program));
    for (const auto& a : s.argv)
        argv.push_back(word(a));
    argv.push_back(nullptr);
    for (const auto& e : s.env)
        envp.push_back(word(e));
    envp.push_back(nullptr);

    Fd devnull;
    if (s.stdinFd < 0 || s.stdoutFd < 0 || s.stderrFd < 0) {
        devnull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devnull) return Fail(sysError("stdio", errno));
    }

    ChildPlan plan;
    plan.program = s.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.dir = s.dir.empty() ? nullptr : s.dir.c_str();
    plan.newProcessGroup = s.newProcessGroup;
    // Joining through cgroup.procs only where the clone does not place the child.
    plan.cgroupProcsFd = s.cgroupDirFd >= 0 ? -1 : s.cgroupProcsFd;
    if (s.creds) {
        plan.setCreds = true;
        plan.uid = s.creds->uid;
        plan.gid = s.creds->gid;
        plan.groups = s.creds->groups.data();
        plan.groupCount = s.creds->groups.size();
    }
    plan.deathSignal = s.deathSignal;
    plan.parent = ::getpid();
    const int given[3] = {s.stdinFd, s.stdoutFd, s.stderrFd};
    for (int i = 0; i < 3; ++i)
        plan.stdio[i] = given[i] >= 0 ? given[i] : devnull.get();
    ChildFailure failure;
    plan.failure = &failure;
    plan.resetCount = nonDefaultSignals(plan.resetSignals, status);
    plan.openFiles = openFilesBefore();
    bool slotted = slots.ok();
    for (int i = 0; slotted && i < 3; ++i) {
        plan.stdio[i] = slots.place(i, plan.stdio[i]);
        slotted = plan.stdio[i] >= 0;
    }
    if (slotted) {
        plan.keepBelow = slots.end();
    } else { // copy the whole table, as a plain clone does
        slots.clear();
        for (int i = 0; i < 3; ++i)
            plan.stdio[i] = given[i] >= 0 ? given[i] : devnull.get();
    }

    // Block every signal, the C library's own included, across the clone: the child starts
    // with them blocked and opens the mask only after resetting the actions.
    uint64_t all = ~uint64_t{0}, saved = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, 8);
    int pidfdNum = -1;
    // CLONE_VFORK: we continue once the child has exec'd or exited, so the plan and its
    // arrays stay valid for as long as the child reads them.
    const int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | (slotted ? CLONE_FILES : 0);
    pid_t pid = -1;
    int cloneErr = 0;
    Fd procs; // the cgroup's own "cgroup.procs", opened only where the clone cannot place the child
    if (s.cgroupDirFd >= 0) {
        pid = cloneIntoCgroup(stack, flags, s.cgroupDirFd, plan, pidfdNum, cloneErr);
        // A kernel without it, or a cgroup it refuses: the child joins by itself, which fails
        // with the reason where the cgroup cannot take it.
        if (pid < 0) {
            plan.cgroupProcsFd = s.cgroupProcsFd;
            if (plan.cgroupProcsFd < 0) {
                procs = Fd(::openat(s.cgroupDirFd, "cgroup.procs",
                                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
                plan.cgroupProcsFd = procs.get();
                if (!procs) cloneErr = errno;
            }
        }
    }
    const bool joinable = s.cgroupDirFd < 0 || pid >= 0 || plan.cgroupProcsFd >= 0;
    if (pid < 0 && joinable) {
        pid = ::clone(childMain, stack.top(), flags | SIGCHLD, &plan, &pidfdNum);
        cloneErr = errno;
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, 8);
    // The child has exec'd or exited: its table no longer needs the slots.
    if (slotted) slots.clear();
    if (pid < 0) return Fail(sysError(joinable ? "clone" : "cgroup", cloneErr));
    Fd pidfd(pidfdNum);

    auto proc = std::make_shared<Process>(pid, std::move(pidfd), s.newProcessGroup);
    if (const int step = __atomic_load_n(&failure.step, __ATOMIC_ACQUIRE); step >= 0) {
        proc->Wait();
        const int shown = step < static_cast<int>(std::size(kSteps)) ? step : kExecStep;
        return Fail(sysError(kSteps[shown], failure.err));
    }
    return proc;
}

// The threads that fork. A child's parent-death signal is tied to the thread that made it, so
// a spawner thread lives as long as the process. While a spawn waits for its child's exec, the
// queue goes on on another thread: a burst of starts (a load of many workers) is otherwise one
// exec after another. The few threads, their stacks and their descriptor slots are all made
// together (at the first spawn, or when the daemon starts), while descriptor numbers are
// still low.
class Spawner {
public:
    static Spawner& Get() {
        static Spawner* s = new Spawner; // lives for the whole process
        return *s;
    }

    Result<std::shared_ptr<Process>> Run(const SpawnSpec& req) {
        if (tlsKit) return spawnHere(req, tlsKit->stack, tlsKit->slots, tlsKit->status);
        Job job;
        job.request = &req;
        auto fut = job.result.get_future();
        push(std::move(job));
        return fut.get();
    }

    void Post(std::function<void()> work) {
        Job job;
        job.work = std::move(work);
        push(std::move(job));
    }

    static bool OnThread() { return tlsKit != nullptr; }

private:
    struct Job {
        const SpawnSpec* request = nullptr; // a spawn, or else
        std::function<void()> work;         // work to run here
        std::promise<Result<std::shared_ptr<Process>>> result;
    };
    struct Kit {
        ChildStack stack;
        SpawnSlots slots;
        Fd status; // the spawner thread's own /proc status file
        // Set, under mu_, when a job is handed to this thread while it sleeps.
        bool woken = false;
        std::condition_variable cv;
    };
    static inline thread_local Kit* tlsKit = nullptr; // the calling spawner thread's

    // The job wakes the thread that went to sleep last: in a run of restarts one after
    // another, that is the same thread each time, whose caches and processor are still warm,
    // rather than each in turn.
    void push(Job job) {
        Kit* wake = nullptr;
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
            if (!idle_.empty()) {
                wake = idle_.back();
                idle_.pop_back();
                wake->woken = true;
            }
        }
        if (wake) wake->cv.notify_one();
    }

    Spawner() : kits_(SpawnerThreads()) {
        idle_.reserve(kits_.size()); // going to sleep never allocates
        for (auto& kit : kits_)
            std::thread([this, &kit] { serve(kit); }).detach();
    }

    void serve(Kit& kit) {
        pthread_setname_np(pthread_self(), "kiv-spawn");
        kit.status = Fd(::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC));
        tlsKit = &kit;
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu_);
                while (jobs_.empty()) {
                    kit.woken = false;
                    idle_.push_back(&kit);
                    kit.cv.wait(lk, [&] { return kit.woken; });
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (job.work) {
                try {
                    job.work();
                } catch (...) { // the work guards itself; this only keeps the thread
                }
                continue;
            }
            try {
                job.result.set_value(spawnHere(*job.request, kit.stack, kit.slots, kit.status));
            } catch (...) {
                job.result.set_exception(std::current_exception());
            }
        }
    }

    std::vector<Kit> kits_; // one per thread; never resized
    std::mutex mu_;
    std::vector<Kit*> idle_; // sleeping threads, the last to sleep at the back
    std::deque<Job> jobs_;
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

Result<std::shared_ptr<Process>> Spawn(const SpawnSpec& req) {
    return Spawner::Get().Run(req);
}

std::optional<uint64_t> StartTicks(pid_t pid) {
    if (pid < 1) return std::nullopt;
    const auto stat = safeio::ReadNoFollow("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields follow the last ")". The
    // start time is the 22nd field, the 20th after the name.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    for (int field = 1;; ++field) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (field == 20) {
            uint64_t ticks = 0;
            const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
            if (ec != std::errc() || stop != rest.data() + end) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

std::string BootID() {
    auto id = safeio::ReadNoFollow("/proc/sys/kernel/random/boot_id", 256);
    if (!id) return {};
    while (!id->empty() && (id->back() == '\n' || id->back() == ' '))
        id->pop_back();
    return *id;
}

Fd OpenIfStartedAt(pid_t pid, uint64_t startTicks) {
    if (pid < 1) return Fd();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd || StartTicks(pid) != startTicks) return Fd();
    return pidfd;
}

void SignalHeld(const Fd& pidfd, pid_t pid, int sig, bool group) {
    if (!pidfd) return;
    if (group && ::getpgid(pid) == pid) {
        // Where the kernel signals a group through a pidfd (Linux 6.9), it does; before, the
        // leader was alive when its pidfd was checked a moment ago, so its group id is its own.
        constexpr unsigned kSignalProcessGroup = 1u << 2; // PIDFD_SIGNAL_PROCESS_GROUP
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, kSignalProcessGroup) != 0 &&
            errno == EINVAL)
            (void)::kill(-pid, sig);
    }
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
}

void RaiseOpenFilesLimit() {
    auto& o = openFiles;
    rlimit now{};
    if (o.raised.load() || ::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= now.rlim_max)
        return;
    const rlimit before = now;
    now.rlim_cur = now.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return;
    o.limit = before;
    o.raised.store(true, std::memory_order_release);
}

void PrepareSpawner() {
    (void)Spawner::Get();
}

unsigned SpawnerThreads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 3u);
}

void RunOnSpawner(std::function<void()> work) {
    Spawner::Get().Post(std::move(work));
}

bool OnSpawnerThread() {
    return Spawner::OnThread();
}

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
    // Without a wait, the reap itself tells whether the process has ended.
    if (d.count() == 0) return reap(false);
    struct pollfd p {
        pidfd_.get(), POLLIN, 0
    };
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
