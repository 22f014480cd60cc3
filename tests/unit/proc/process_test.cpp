#include "proc/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support.hpp"

using namespace kiv::proc;
using namespace std::chrono_literals;

namespace {

struct Ran {
    ExitStatus status;
    std::string out;
};

// Runs /bin/sh -c `script` with the req's other fields and collects stdout.
Ran RunSh(const std::string& script, SpawnSpec req = {}) {
    auto pipe = Pipe();
    EXPECT_TRUE(pipe.ok());
    req.program = "/bin/sh";
    req.argv = {"sh", "-c", script};
    if (req.env.empty()) req.env = {"PATH=/usr/bin:/bin"};
    req.stdoutFd = pipe->second.get();
    auto p = Spawn(req);
    EXPECT_TRUE(p.ok()) << p.error();
    pipe->second.reset();
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe->first.get(), buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    if (p) r.status = (*p)->Wait();
    return r;
}

std::string CgroupV2Mount() {
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream ss(line);
        std::string id, parent, dev, root, mount;
        ss >> id >> parent >> dev >> root >> mount;
        return mount;
    }
    return "";
}

} // namespace

TEST(Spawn, ExitCodesSignalsAndOutput) {
    struct Case {
        std::string script;
        int code, signal;
        std::string out;
    } cases[] = {
        {"echo hi", 0, 0, "hi\n"},
        {"exit 3", 3, 0, ""},
        {"kill -TERM $$", 0, SIGTERM, ""},
        {"echo $KIV; pwd", 0, 0, "1\n/\n"},
    };
    for (const auto& c : cases) {
        SpawnSpec req;
        req.env = {"KIV=1"};
        req.dir = "/";
        Ran r = RunSh(c.script, req);
        EXPECT_EQ(r.status.code, c.code) << c.script;
        EXPECT_EQ(r.status.signal, c.signal) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
    }
}

TEST(Spawn, FailuresAreReportedNotHidden) {
    SpawnSpec req;
    req.program = "/nonexistent/program";
    auto p = Spawn(req);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "exec: No such file or directory");

    req.program = "bin/sh";
    EXPECT_EQ(Spawn(req).error(), "exec: program path must be absolute");

    req.program = "/bin/sh";
    req.dir = "/nonexistent-dir";
    auto d = Spawn(req);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "chdir: No such file or directory");
}

TEST(Spawn, OwnGroupAndOnlyStandardDescriptors) {
    // Extra descriptors of ours must not leak into the child, low or high.
    int leak = ::open("/dev/null", O_RDONLY); // deliberately not close-on-exec
    int high = ::fcntl(leak, F_DUPFD, 900);
    Ran r = RunSh("echo $(ps -o pgid= -p $$) $$; ls /proc/self/fd");
    ::close(leak);
    ::close(high);
    std::istringstream ss(r.out);
    std::string pgid, pid;
    ss >> pgid >> pid;
    EXPECT_EQ(pgid, pid);
    std::string fd, fds;
    while (ss >> fd)
        fds += fd + " ";
    // ls itself opens one directory descriptor (3).
    EXPECT_EQ(fds, "0 1 2 3 ") << r.out;
}

TEST(Process, SignalsOnlyWhileNotReaped) {
    SpawnSpec req;
    req.program = "/bin/sh";
    req.argv = {"sh", "-c", "sleep 30 & wait"};
    auto p = Spawn(req);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_FALSE((*p)->WaitFor(50ms));
    // The group signal reaches the sleeping grandchild too, so the wait ends at once.
    ASSERT_TRUE((*p)->SignalGroup(SIGKILL).ok());
    auto st = (*p)->WaitFor(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE((*p)->Reaped());
    EXPECT_FALSE((*p)->Signal(SIGTERM).ok());
    EXPECT_FALSE((*p)->SignalGroup(SIGTERM).ok());
    EXPECT_EQ((*p)->Wait().signal, SIGKILL); // the status stays
}

TEST(Spawn, RunsWithTheUsersCredentials) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivproc");
    SpawnSpec req;
    req.creds = Credentials{user.uid, user.gid, {user.gid}};
    Ran r = RunSh("id -u; id -g; id -G; cat /etc/shadow >/dev/null 2>&1 || echo denied", req);
    EXPECT_EQ(r.out, std::to_string(user.uid) + "\n" + std::to_string(user.gid) + "\n" +
                         std::to_string(user.gid) + "\ndenied\n");
}

// Created in the cgroup from its directory, or joining through cgroup.procs where the clone
// cannot place it (here: a directory that is no cgroup), or with only the one way given.
TEST(Spawn, StartsInItsCgroupBeforeTheProgramRuns) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    std::string mount = CgroupV2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    std::string leaf = mount + "/kivtest-proc-" + std::to_string(::getpid());
    if (::mkdir(leaf.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup hierarchy not writable";
    kiv::Fd dir(::open(leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kiv::Fd procs(::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    kiv::Fd notACgroup(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir && procs && notACgroup);
    const struct {
        const char* name;
        int dirFd, procsFd;
    } cases[] = {{"directory", dir.get(), -1},
                 {"cgroup.procs", -1, procs.get()},
                 {"both", dir.get(), procs.get()},
                 {"refused directory", notACgroup.get(), procs.get()}};
    for (const auto& c : cases) {
        SpawnSpec req;
        req.cgroupDirFd = c.dirFd;
        req.cgroupProcsFd = c.procsFd;
        Ran r = RunSh("grep '^0::' /proc/self/cgroup", req);
        EXPECT_NE(r.out.find("/kivtest-proc-"), std::string::npos) << c.name << ": " << r.out;
    }
    dir.reset();
    ::rmdir(leaf.c_str());

    // A refused directory given alone: the child joins through the cgroup.procs found there.
    kivtest::TempDir fake;
    kiv::Fd fakeDir(::open(fake.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fakeDir);
    SpawnSpec req;
    req.cgroupDirFd = fakeDir.get();
    EXPECT_EQ(RunSh("true", req).status.code, 0);
    EXPECT_EQ(kivtest::ReadFile(fake / "cgroup.procs"), "0");
}

namespace {

// The hex mask of a "Sig...:" line of /proc/<pid>/status as the child printed it.
std::string StatusField(const std::string& out, const std::string& key) {
    std::istringstream ss(out);
    std::string line;
    while (std::getline(ss, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "?";
}

void OnUsr1(int) {}

} // namespace

// The daemon ignores SIGPIPE, catches some signals and may block others on the spawning
// side; none of it may reach a child, and the child leads a group of its own.
TEST(Spawn, ChildStartsWithDefaultSignalsAndItsOwnGroup) {
    struct sigaction ign {
    }, usr1{}, oldPipe{}, oldUsr1{};
    ign.sa_handler = SIG_IGN;
    usr1.sa_handler = OnUsr1;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &ign, &oldPipe));
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &usr1, &oldUsr1));
    // Installed only now, after earlier spawns: the spawner must see it anyway.
    // The shell reads its own status with builtins only: while it waits for a command it
    // runs, it blocks signals itself, and a reader started by it could see that mask.
    Ran r = RunSh("while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' $k $v;; "
                  "esac; done </proc/$$/status; echo $(ps -o pgid= -p $$) $$");
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    EXPECT_EQ("\t0000000000000000", StatusField(r.out, "SigBlk")) << r.out;
    EXPECT_EQ("\t0000000000000000", StatusField(r.out, "SigIgn")) << r.out;
    std::istringstream last(r.out.substr(r.out.rfind(':') + 18));
    std::string pgid, pid;
    last >> pgid >> pid;
    EXPECT_FALSE(pid.empty()) << r.out;
    EXPECT_EQ(pgid, pid) << r.out;
}

// Every step of the child's set-up reports its own failure; exec errors say why.
TEST(Spawn, ChildSideFailuresNameTheirStep) {
    kivtest::TempDir dir;
    const std::string plain = dir.Write("plain", "not a program\n", 0644);
    struct Case {
        std::string program, dir, error;
    } cases[] = {
        {"/nonexistent/program", "", "exec: No such file or directory"},
        {plain, "", "exec: Permission denied"},
        {"/bin/sh", plain, "chdir: Not a directory"},
        {"/bin/sh", dir / "missing", "chdir: No such file or directory"},
    };
    for (const auto& c : cases) {
        SpawnSpec req;
        req.program = c.program;
        req.dir = c.dir;
        auto p = Spawn(req);
        ASSERT_FALSE(p.ok()) << c.program;
        EXPECT_EQ(c.error, p.error()) << c.program << " in " << c.dir;
    }
    if (::geteuid() == 0 && kivtest::InSandbox()) {
        // A user that may not enter the directory: the chdir runs after the switch.
        auto user = kivtest::EnsureUser("kivproc");
        const std::string locked = dir / "locked";
        ASSERT_EQ(0, ::mkdir(locked.c_str(), 0700));
        SpawnSpec req;
        req.program = "/bin/sh";
        req.dir = locked;
        req.creds = Credentials{user.uid, user.gid, {user.gid}};
        EXPECT_EQ("chdir: Permission denied", Spawn(req).error());
    }
}

// Three hundred live children spawned one after another cost no thread beyond the spawner's,
// and a spawn costs about the same with three hundred of them alive as with none.
TEST(Spawn, ManyChildrenAddNoThreads) {
    auto spawnSleep = [] {
        SpawnSpec req;
        req.program = "/bin/sleep";
        req.argv = {"sleep", "60"};
        auto p = Spawn(req);
        EXPECT_TRUE(p.ok()) << p.error();
        return p ? *p : nullptr;
    };
    auto first = spawnSleep(); // the spawner thread exists from here on
    const size_t before = kivtest::ThreadCount();
    std::vector<std::shared_ptr<Process>> kids;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        kids.push_back(spawnSleep());
    const auto few = std::chrono::steady_clock::now() - t0;
    while (kids.size() < 300)
        kids.push_back(spawnSleep());
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        kids.push_back(spawnSleep());
    const auto many = std::chrono::steady_clock::now() - t1;
    const size_t after = kivtest::ThreadCount();
    std::printf(
        "threads: %zu before, %zu with %zu children; 20 spawns: %lld us with 21 alive, "
        "%lld us with 301 alive\n",
        before, after, kids.size() + 1,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(few).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(many).count()));
    EXPECT_EQ(before, after);
    kids.push_back(first);
    for (auto& k : kids) {
        if (!k) continue;
        ASSERT_TRUE(k->Signal(SIGKILL).ok());
        EXPECT_EQ(SIGKILL, k->Wait().signal);
    }
}

// Spawns asked for at the same time run side by side on a few spawner threads; each child
// still gets its own stdio and failure report, and the spawner threads stay few.
TEST(Spawn, ConcurrentSpawnsKeepTheirOwnPipes) {
    constexpr int kCallers = 8, kEach = 6;
    std::vector<std::thread> callers;
    std::vector<std::string> bad(kCallers);
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([c, &bad] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(c) + "." + std::to_string(i);
                SpawnSpec req;
                if (i % 2) req.dir = "/nonexistent-dir"; // fails in the child, which reports it
                if (i % 2) {
                    req.program = "/bin/sh";
                    auto p = Spawn(req);
                    if (p.ok() || p.error() != "chdir: No such file or directory")
                        bad[c] += id + ": " + (p.ok() ? "started" : p.error()) + "; ";
                    continue;
                }
                const Ran r = RunSh("echo " + id, req);
                if (r.out != id + "\n" || r.status.code != 0) bad[c] += id + ": " + r.out + "; ";
            }
        });
    for (auto& t : callers)
        t.join();
    for (int c = 0; c < kCallers; ++c)
        EXPECT_EQ("", bad[c]) << "caller " << c;
    int spawners = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        if (kivtest::ReadFile(e.path().string() + "/comm").starts_with("kiv-spawn")) ++spawners;
    EXPECT_GE(spawners, 1);
    EXPECT_LE(spawners, 3);
}

// Work run on the spawner threads spawns right there: with every spawner thread holding such
// work until all of them have spawned, a spawn that waited for a free spawner thread would
// never come.
TEST(Spawn, WorkOnTheSpawnerSpawnsInPlace) {
    const int spawners = static_cast<int>(SpawnerThreads());
    EXPECT_FALSE(OnSpawnerThread());
    std::mutex mu;
    std::condition_variable cv;
    int spawned = 0, finished = 0;
    std::vector<std::string> bad;
    for (int i = 0; i < spawners; ++i)
        RunOnSpawner([&] {
            std::string problem = OnSpawnerThread() ? "" : "not on a spawner thread; ";
            const Ran r = RunSh("echo $PPID");
            if (r.out != std::to_string(::getpid()) + "\n") problem += "parent " + r.out;
            std::unique_lock lk(mu);
            ++spawned;
            cv.notify_all();
            if (!cv.wait_for(lk, 20s, [&] { return spawned == spawners; }))
                problem += "the other spawns never came; ";
            if (!problem.empty()) bad.push_back(problem);
            ++finished;
            cv.notify_all();
        });
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return finished == spawners; }));
    EXPECT_TRUE(bad.empty()) << bad.front();
}

// The daemon takes its whole open-files allowance; what it spawns gets the limit it had.
TEST(Spawn, RaisedOpenFilesLimitStaysTheSpawnersOwn) {
    rlimit rl{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max <= 256) GTEST_SKIP() << "hard open-files limit too low to lower the soft one";
    const rlim_t hard = rl.rlim_max;
    rl.rlim_cur = 256;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &rl));
    RaiseOpenFilesLimit();
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &rl));
    EXPECT_EQ(rl.rlim_cur, hard);
    const Ran r = RunSh("ulimit -Sn; ulimit -Hn");
    EXPECT_EQ(r.out, "256\n" + std::to_string(hard) + "\n");
}
