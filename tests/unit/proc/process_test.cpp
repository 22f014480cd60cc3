#include "proc/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
    while ((n = ::read(pipe->first.get(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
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
    // An extra descriptor of ours must not leak into the child.
    int leak = ::open("/dev/null", O_RDONLY); // deliberately not close-on-exec
    Ran r = RunSh("echo $(ps -o pgid= -p $$) $$; ls /proc/self/fd");
    ::close(leak);
    std::istringstream ss(r.out);
    std::string pgid, pid;
    ss >> pgid >> pid;
    EXPECT_EQ(pgid, pid);
    std::string fd, fds;
    while (ss >> fd) fds += fd + " ";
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

TEST(Spawn, JoinsItsCgroupBeforeTheProgramRuns) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    std::string mount = CgroupV2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    std::string leaf = mount + "/kivtest-proc-" + std::to_string(::getpid());
    if (::mkdir(leaf.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup hierarchy not writable";
    int procs = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(procs, 0);
    SpawnSpec req;
    req.cgroupProcsFd = procs;
    Ran r = RunSh("grep '^0::' /proc/self/cgroup", req);
    ::close(procs);
    ::rmdir(leaf.c_str());
    EXPECT_NE(r.out.find("/kivtest-proc-"), std::string::npos) << r.out;
}
