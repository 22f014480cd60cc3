// No orphans: where the root daemon can write a cgroup v2 hierarchy, each instance of a worker
// is everything in its cgroup leaf. What an ordinary user's program leaves behind, even in
// sessions of their own, ends with its instance: when the program exits and when `stop` ends
// it. A daemon restarted after a crash ends what the earlier one left. Where the daemon cannot
// write the hierarchy, `info` says that a stop reaches the process group only.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::Kiv;
using kivtest::TestUser;

namespace {

constexpr const char* kRootPidFile = "/run/kiv/kiv.pid";
constexpr const char* kDaemonLog = "/var/log/kiv.log";
constexpr int kChildren = 50;

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The cgroup v2 mount point when the hierarchy there takes new cgroups and has cgroup.kill;
// "" otherwise.
std::string writableHierarchy() {
    const std::string info = kivtest::ReadFile("/proc/self/mountinfo");
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("\\d+ \\d+ \\S+ / (\\S+) \\S+.* - cgroup2 ")))
        return "";
    const std::string probe = m[1].str() + "/kivtest-probe-" + std::to_string(::getpid());
    if (::mkdir(probe.c_str(), 0755) != 0) return "";
    const bool kill = ::access((probe + "/cgroup.kill").c_str(), F_OK) == 0;
    ::rmdir(probe.c_str());
    return kill ? m[1].str() : "";
}

// An ordinary user in the kiv group, who reaches the root daemon's socket.
TestUser kivUser(const std::string& name) {
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0) return {};
    TestUser u = kivtest::EnsureUser(name);
    u.gid = ::getgrnam("kiv")->gr_gid;
    return u;
}

// A program that starts kChildren sleeps, each in a session of its own and ignoring SIGTERM,
// writes their pids and exits once the test lets it (`release`), or with `stay` keeps running
// itself (ignoring SIGTERM as well).
struct Spawner {
    kivtest::TempDir dir;
    std::string script, pids;
    explicit Spawner(bool stay) {
        ::chmod(dir.path().c_str(), 0777);
        pids = dir / "pids";
        const std::string body = "trap '' TERM\nfor i in $(seq " + std::to_string(kChildren) +
                                 "); do setsid sleep 300 & echo $! >> " + pids + "; done\n";
        script =
            dir.Write("spawn.sh",
                      body + (stay ? "exec sleep 300\n"
                                   : "while [ ! -e " + (dir / "go") + " ]; do sleep 0.05; done\n"),
                      0755);
    }
    std::vector<int> children() const {
        std::vector<int> out;
        std::string text = kivtest::ReadFile(pids);
        for (size_t i = 0; i < text.size();) {
            const size_t nl = text.find('\n', i);
            if (nl == std::string::npos) break;
            out.push_back(std::atoi(text.substr(i, nl - i).c_str()));
            i = nl + 1;
        }
        return out;
    }
    bool allSpawned() const { return children().size() == kChildren; }
    void release() const { dir.Write("go", ""); }
};

// The worker's leaf below the root daemon's base, from the ID that `info` shows.
std::string leafOf(const std::string& mount, const std::string& name, const std::string& info) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("  \\(([^)]+)\\)\n"))) return "";
    std::string id = m[1].str();
    for (auto& ch : id)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return mount + "/kiv.daemon/" + name + "-" + id + "-0";
}

int procsIn(const std::string& leaf) {
    const std::string text = kivtest::ReadFile(leaf + "/cgroup.procs");
    int n = 0;
    for (char ch : text)
        n += ch == '\n';
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// A root daemon, and an ordinary user in the kiv group whose worker runs a Spawner.
class CgroupE2E : public ::testing::Test {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        mount = writableHierarchy();
        if (mount.empty()) GTEST_SKIP() << "no writable cgroup v2 hierarchy with cgroup.kill";
        user = kivUser("kivorphans");
        if (user.name.empty()) GTEST_SKIP() << "cannot create the kiv group";
        ASSERT_EQ(Kiv({"list"}).status, 0) << "the root daemon";
    }
    void TearDown() override {
        if (!mount.empty() && !user.name.empty()) {
            EXPECT_EQ(Kiv({"exit", "daemon", "--warned"}).status, 0);
        }
    }
    // Runs the spawner as the user's worker `name` and returns its leaf once the leaf holds
    // `members` processes.
    std::string start(const Spawner& spawner, const std::string& name, int members,
                      const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"run", "/bin/sh", spawner.script, "-name", name};
        args.insert(args.end(), options.begin(), options.end());
        auto run = Kiv(args, &user);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(kivtest::Eventually([&] { return spawner.allSpawned(); }));
        const std::string leaf = leafOf(mount, name, Kiv({"info", name}, &user).out);
        EXPECT_TRUE(kivtest::Eventually([&] { return procsIn(leaf) == members; })) << leaf;
        return leaf;
    }

    DaemonReaper reaper{kRootPidFile};
    std::string mount;
    TestUser user;
};

TEST_F(CgroupE2E, StopEndsEverythingInTheLeaf) {
    Spawner spawner(true);
    const std::string leaf = start(spawner, "orphans", kChildren + 1, {"-kill_timeout", "500"});
    const auto children = spawner.children();

    const auto info = Kiv({"info", "orphans"}, &user);
    EXPECT_TRUE(contains(info.out, "kill mode      group  every process of the instance's cgroup "
                                   "(cgroup.kill after kill_timeout)\n"))
        << info.out;

    auto stop = Kiv({"stop", "orphans"}, &user);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(contains(stop.out, "✔ Worker orphans stopped")) << stop.out;
    int left = 0;
    for (const int pid : children)
        left += kivtest::Alive(pid);
    EXPECT_EQ(left, 0) << "of " << kChildren << " children";
    EXPECT_FALSE(exists(leaf)) << "the empty leaf is removed";
}

TEST_F(CgroupE2E, AProgramThatEndsTakesWhatItLeftBehindWithIt) {
    Spawner spawner(false);
    auto run = Kiv({"run", "/bin/sh", spawner.script, "-name", "leaver", "--no_restart",
                    "-kill_timeout", "500", "-startup_grace", "200"},
                   &user);
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(kivtest::Eventually([&] { return spawner.allSpawned(); }));
    const std::string leaf = leafOf(mount, "leaver", Kiv({"info", "leaver"}, &user).out);
    const auto children = spawner.children();
    spawner.release(); // `run` has returned: the start-up grace is over
    EXPECT_TRUE(kivtest::Eventually([&] {
        for (const int pid : children)
            if (kivtest::Alive(pid)) return false;
        return true;
    }));
    EXPECT_TRUE(kivtest::Eventually([&] { return !exists(leaf); })) << leaf;
    EXPECT_TRUE(kivtest::Eventually([&] {
        return !contains(Kiv({"info", "leaver"}, &user).out, "● running");
    }));
}

TEST_F(CgroupE2E, DaemonRestartedAfterACrashEndsTheOrphansOfTheEarlierRun) {
    Spawner spawner(true);
    const std::string leaf = start(spawner, "crashed", kChildren + 1);

    const int daemon = std::atoi(kivtest::ReadFile(kRootPidFile).c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(kivtest::Eventually([&] { return !kivtest::Alive(daemon); }));
    EXPECT_EQ(procsIn(leaf), kChildren + 1) << "the crash left them running";

    ASSERT_EQ(Kiv({"list"}).status, 0) << "a new daemon";
    const auto children = spawner.children();
    EXPECT_TRUE(kivtest::Eventually([&] {
        for (const int pid : children)
            if (kivtest::Alive(pid)) return false;
        return true;
    }));
    EXPECT_TRUE(kivtest::Eventually([&] { return !exists(leaf); }));
    const std::string line = "cgroup " + leaf + " of an earlier run still held " +
                             std::to_string(kChildren + 1) + " process(es): killed";
    EXPECT_TRUE(contains(kivtest::Plain(kivtest::ReadFile(kDaemonLog)), line))
        << kivtest::ReadFile(kDaemonLog);
}

// A user's own daemon cannot write the root-owned hierarchy: its stops keep to the process
// group, and `info` says so.
TEST(CgroupE2EPrivate, WithoutAWritableHierarchyInfoNamesTheProcessGroupRule) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    TestUser user = kivtest::EnsureUser("kivnocgroup");
    const kivtest::PrivateRuntime runtime(user);
    const std::vector<std::string>& env = runtime.env;

    ASSERT_EQ(Kiv({"run", "/bin/sleep", "300", "-name", "plain"}, &user, env).status, 0);
    auto info = Kiv({"info", "plain"}, &user, env);
    EXPECT_TRUE(std::regex_search(
        info.out,
        std::regex("\n    kill mode      group  process group only — no cgroup: [^\n]+\n")))
        << info.out;
    EXPECT_EQ(Kiv({"stop", "plain"}, &user, env).status, 0);
}

// Without a leaf the daemon's record of its running children is what a daemon started after a
// crash ends them by: none runs on beside its new copy.
TEST(CgroupE2EPrivate, DaemonRestartedAfterACrashEndsTheChildrenItsRecordNames) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    constexpr size_t kInstances = 10;
    TestUser user = kivtest::EnsureUser("kivrecord");
    const kivtest::PrivateRuntime runtime(user);
    const std::vector<std::string>& env = runtime.env;
    const std::string child = kivtest::FixturesDir() + "/children/ignore_term.sh";
    const kivtest::RunningReaper leftovers{child};

    ASSERT_EQ(Kiv({"run", "/bin/sh", child, "-name", "stubborn", "-instances",
                   std::to_string(kInstances)},
                  &user, env)
                  .status,
              0);
    ASSERT_TRUE(kivtest::Eventually([&] { return kivtest::Running(child).size() == kInstances; }));
    const auto earlier = kivtest::Running(child);
    const std::string pidFile = user.home + "/.kiv/kiv.pid";
    const int daemon = std::atoi(kivtest::ReadFile(pidFile).c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(kivtest::Eventually([&] { return !kivtest::Alive(daemon); }));
    for (const int pid : earlier)
        ASSERT_TRUE(kivtest::Alive(pid)) << "the crash left them running";

    ASSERT_EQ(Kiv({"list"}, &user, env).status, 0) << "a new daemon";
    EXPECT_TRUE(kivtest::Eventually([&] {
        for (const int pid : earlier)
            if (kivtest::Alive(pid)) return false;
        return true;
    }));
    // The user cannot write the system's log: her daemon logs in its runtime directory.
    const std::string log = kivtest::Plain(kivtest::ReadFile(runtime.socketDir + "/kiv.log"));
    for (const int pid : earlier)
        EXPECT_TRUE(contains(log, "(pid " + std::to_string(pid) +
                                      ") of an earlier run was still running: killed"))
            << pid << "\n"
            << log;
}
