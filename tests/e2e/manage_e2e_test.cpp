// Managing workers as a user types the commands: the first command spawns the daemon, then
// run, stop, start, rename, copy, remove, signals and exit against real children; a root
// daemon shared by several users; and a user's private daemon.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::Kiv;
using kivtest::TestUser;

namespace {

using namespace std::chrono_literals;

constexpr const char* kRootPidFile = "/run/kiv/kiv.pid";

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The pid in a "(pid N)" of a signal reply, or 0.
pid_t pidIn(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\(pid ([0-9]+)\\)"))) return 0;
    return static_cast<pid_t>(std::stoi(m[1]));
}

bool gone(const std::string& path, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat st {};
    while (::stat(path.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The uid a process runs as, or -1.
int uidOf(pid_t pid) {
    struct stat st {};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_uid);
}

} // namespace

TEST(ManageE2E, RootManagesWorkersFromTheFirstCommandToExit) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper{kRootPidFile};

    auto run = Kiv({"run", "/bin/sleep", "300", "-name", "nap"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "Starting daemon")) << run.out;
    EXPECT_TRUE(contains(run.out, "✔ Worker nap started")) << run.out;

    auto again = Kiv({"run", "/bin/sleep", "300", "-name", "nap"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.out, "✗ Worker nap already exists (running)")) << again.out;

    // Refused by the client before anything is sent, with the option it probably meant.
    auto typo = Kiv({"run", "/bin/sleep", "300", "-nmae", "other"});
    EXPECT_EQ(typo.status, 1);
    EXPECT_TRUE(contains(typo.out, "-nmae")) << typo.out;
    EXPECT_TRUE(contains(typo.out, "Did you mean -name?")) << typo.out;
    auto unknown = Kiv({"lst"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out,
              "Error: unknown command 'lst'\nDid you mean 'kiv list'?\nRun 'kiv --help' to see all "
              "commands\n");
    auto badSignal = Kiv({"SIGTERN", "nap"});
    EXPECT_EQ(badSignal.status, 1);
    EXPECT_TRUE(contains(badSignal.out, "✗ Unknown signal SIGTERN\n  → Did you mean SIGTERM?"))
        << badSignal.out;
    // Every error reply ends the client with status 1.
    const std::vector<std::vector<std::string>> failing = {
        {"gui", "bogus"},      {"exit"},
        {"stop", "nosuch"},    {"info", "nosuch"},
        {"restart", "nosuch"}, {"SIGHUP", "nosuch"},
        {"log", "nosuch"},     {"env", "nosuch"},
    };
    for (const auto& words : failing) {
        auto r = Kiv(words);
        EXPECT_EQ(r.status, 1) << words.front() << ": " << r.out;
    }
    EXPECT_EQ(Kiv({"workercount"}).out, "1\n") << "nothing was created by the refusals";

    auto signal = Kiv({"SIGCONT", "nap#1"});
    EXPECT_EQ(signal.status, 0) << signal.out;
    const pid_t child = pidIn(signal.out);
    EXPECT_TRUE(contains(signal.out, "✔ Sent continued to nap#1 (pid ")) << signal.out;
    EXPECT_EQ(uidOf(child), 0);

    auto notFound = Kiv({"stop", "nap#2"});
    EXPECT_EQ(notFound.status, 1);
    EXPECT_TRUE(contains(notFound.out, "✗ Worker nap#2 not found\n  → Did you mean nap?"))
        << notFound.out;

    auto stop = Kiv({"stop", "nap"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(contains(stop.out, "✔ Worker nap stopped")) << stop.out;
    EXPECT_EQ(uidOf(child), -1) << "the child is gone";

    auto start = Kiv({"start", "nap"});
    EXPECT_EQ(start.status, 0) << start.out;
    EXPECT_TRUE(contains(start.out, "✔ Worker nap started")) << start.out;
    auto startAgain = Kiv({"start", "nap"});
    EXPECT_EQ(startAgain.status, 0) << "a warning, not a failure";
    EXPECT_TRUE(contains(startAgain.out, "⚠ Worker nap is already running")) << startAgain.out;

    EXPECT_EQ(Kiv({"rename", "nap", "doze"}).out, "✔ Renamed nap → doze\n");
    auto badName = Kiv({"rename", "doze", "doze#2"});
    EXPECT_EQ(badName.status, 1);
    EXPECT_TRUE(contains(badName.out, "contains \"#\"")) << badName.out;
    auto copy = Kiv({"copy", "doze", "doze2"});
    EXPECT_EQ(copy.status, 0) << copy.out;
    EXPECT_EQ(copy.out, "✔ Copied doze → doze2 (stopped)\n  → Run kiv start doze2 to start it\n");

    auto busy = Kiv({"remove", "doze"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "✗ Worker doze is running\n  → Run kiv stop doze first\n");
    auto removed = Kiv({"rm", "doze2"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "✔ Worker doze2 removed\n");

    auto all = Kiv({"stopall"});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_TRUE(contains(all.out, "✔ Worker doze stopped")) << all.out;
    EXPECT_TRUE(all.out.ends_with("✔ All workers stopped\n")) << all.out;

    // The last reply reaches the client before the daemon ends.
    auto exit = Kiv({"exit", "daemon", "--warned"});
    EXPECT_EQ(exit.status, 0) << exit.out;
    EXPECT_TRUE(exit.out.ends_with("Stopping all workers...\nDaemon exiting\n")) << exit.out;
    EXPECT_TRUE(gone(kRootPidFile)) << "the daemon removed its pid file on the way out";
}

// One root daemon, two ordinary users in the kiv group: each manages only their own workers,
// however the worker is named.
TEST(ManageE2E, UsersOfTheRootDaemonManageOnlyTheirOwnWorkers) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create the kiv group";
    const gid_t kivGid = ::getgrnam("kiv")->gr_gid;
    TestUser owner = kivtest::EnsureUser("kivowner");
    TestUser intruder = kivtest::EnsureUser("kivintruder");
    owner.gid = intruder.gid = kivGid; // the clients reach /run/kiv through the group
    DaemonReaper reaper{kRootPidFile};

    ASSERT_EQ(Kiv({"run", "/bin/sleep", "300", "-name", "rootjob"}).status, 0);
    auto own = Kiv({"run", "/bin/sleep", "300", "-name", "ownerjob"}, &owner);
    ASSERT_EQ(own.status, 0) << own.out;
    auto sent = Kiv({"SIGCONT", "ownerjob"}, &owner);
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(uidOf(pidIn(sent.out)), static_cast<int>(owner.uid)) << "it runs as its owner";

    const struct {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"stop", "ownerjob"},
         "✗ Worker ownerjob runs as kivowner, you are kivintruder — managing it needs root\n"
         "  → Run it with sudo kiv stop ownerjob\n"},
        {{"SIGKILL", "ownerjob#1"}, "✗ Worker ownerjob#1 runs as kivowner, you are kivintruder"},
        {{"restart", "", "ownerjob"}, "✗ Worker ownerjob runs as kivowner"},
        {{"rm", "rootjob"}, "✗ Worker rootjob runs as root, you are kivintruder"},
        {{"copy", "rootjob", "mine"}, "✗ Worker rootjob runs as root"},
        {{"run", "/bin/sleep", "1", "-user", "kivowner"},
         "✗ -user kivowner needs root — your workers run as kivintruder\n"},
        {{"stopall"}, "✗ kiv stopall needs root\n"},
        {{"exit", "daemon"}, "✗ kiv exit needs root\n"},
    };
    for (const auto& c : cases) {
        auto r = Kiv(c.args, &intruder);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.out;
        EXPECT_TRUE(r.out.starts_with(c.refusal)) << c.args[0] << ": " << r.out;
    }
    EXPECT_EQ(Kiv({"workercount"}, &intruder).out, "2\n");

    // Includes: her file is read with her rights, what it includes too, whoever asks; an error
    // in root's file is not quoted to her. Each row's reply names the refusal and never shows
    // the file it would have leaked.
    kivtest::TempDir confs;
    ASSERT_EQ(::chmod(confs.path().c_str(), 0755), 0);
    auto block = [](const std::string& name) {
        return "worker {\n    name " + name +
               ";\n    exec /bin/sleep;\n    params 300;\n    user kivowner;\n}\n";
    };
    const std::string hers = confs.Write("hers.conf", block("filejob"));
    ASSERT_EQ(::chown(hers.c_str(), owner.uid, owner.gid), 0);
    const std::string roots = confs.Write("roots.conf", block("rootdecl"), 0600);
    ASSERT_EQ(Kiv({"load", hers}).status, 0);
    ASSERT_EQ(Kiv({"load", roots}).status, 0);
    confs.Write("hers.conf", "include /etc/shadow;\n" + block("filejob"));
    confs.Write("roots.conf", block("rootdecl") + "secret-token-line\n", 0600);
    const std::string shadowHead = kivtest::ReadFile("/etc/shadow").substr(0, 5);
    const struct {
        std::vector<std::string> args;
        const TestUser* as;
        std::string shown, hidden;
    } reads[] = {
        {{"restart", "filejob"}, &owner, "open /etc/shadow: Permission denied", shadowHead},
        {{"load", hers}, nullptr, "open /etc/shadow: Permission denied", shadowHead},
        {{"restart", "rootdecl"},
         &owner,
         roots + " has an error that is not shown: you cannot read this file",
         "secret-token"},
    };
    for (const auto& r : reads) {
        auto got = Kiv(r.args, r.as);
        EXPECT_TRUE(contains(got.out, r.shown)) << r.args[0] << ": " << got.out;
        EXPECT_FALSE(!r.hidden.empty() && contains(got.out, r.hidden))
            << r.args[0] << ": " << got.out;
    }

    auto stopOwn = Kiv({"stop", "ownerjob"}, &owner);
    EXPECT_EQ(stopOwn.status, 0) << stopOwn.out;
    EXPECT_TRUE(contains(stopOwn.out, "✔ Worker ownerjob stopped")) << stopOwn.out;
    EXPECT_EQ(Kiv({"exit", "daemon", "--warned"}).status, 0);
    EXPECT_TRUE(gone(kRootPidFile));
}

// The per-user limits, set low in the system configuration: every road to one more worker or
// more instances stops at them, for a user's own commands and for root's load of her workers;
// runs of one user at once cannot pass them together; root and other users are not held to
// her count.
TEST(ManageE2E, OrdinaryUsersAreHeldToTheirLimits) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string sys = "/etc/kiv/kiv.conf";
    struct stat st {};
    if (::stat(sys.c_str(), &st) == 0) GTEST_SKIP() << sys << " exists";
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create the kiv group";
    const gid_t kivGid = ::getgrnam("kiv")->gr_gid;
    TestUser user = kivtest::EnsureUser("kivlimited");
    TestUser other = kivtest::EnsureUser("kivburst");
    user.gid = other.gid = kivGid;
    std::filesystem::create_directories("/etc/kiv");
    struct RemoveAtEnd {
        std::string path;
        ~RemoveAtEnd() { std::filesystem::remove(path); }
    } removeConf{sys};
    std::ofstream(sys)
        << "daemon {\n    max_workers_per_user 2;\n    max_instances_per_user 4;\n}\n";
    kivtest::TempDir dir;
    const std::string conf =
        dir.Write("hers.conf", "worker {\n    name three;\n    exec /bin/sleep;\n"
                               "    params 300;\n    user kivlimited;\n}\n");
    DaemonReaper reaper{kRootPidFile};
    // The daemon merges the file while it already serves; a reload has merged it on return.
    auto merged = Kiv({"reload", sys});
    ASSERT_EQ(merged.status, 0) << merged.out;

    ASSERT_EQ(Kiv({"run", "/bin/sleep", "300", "-name", "one"}, &user).status, 0);
    ASSERT_EQ(Kiv({"run", "/bin/sleep", "300", "-name", "two"}, &user).status, 0);
    const std::string workersFull = "✗ kivlimited holds 2 workers — the limit is 2 per user "
                                    "(daemon:max_workers_per_user)\n";
    const struct {
        std::vector<std::string> args;
        const TestUser* as;
        std::string refusal;
    } cases[] = {
        {{"run", "/bin/sleep", "300", "-name", "three"}, &user, workersFull},
        {{"copy", "one", "three"}, &user, workersFull},
        {{"update", "one", "-instances", "4"},
         &user,
         "✗ This would give kivlimited 5 instances — the limit is 4 per user "
         "(daemon:max_instances_per_user)\n  → Use fewer instances, or ask root to raise the "
         "limit\n"},
        {{"load", conf}, nullptr, workersFull},
        {{"run", "/bin/sleep", "300", "-name", "three", "-user", "kivlimited"},
         nullptr,
         workersFull},
    };
    for (const auto& c : cases) {
        auto r = Kiv(c.args, c.as);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.out;
        EXPECT_TRUE(contains(r.out, c.refusal)) << c.args[0] << ": " << r.out;
    }
    EXPECT_EQ(Kiv({"workercount"}).out, "2\n") << "nothing was added past the limits";
    auto upTo = Kiv({"update", "one", "-instances", "3", "--no-restart"}, &user);
    EXPECT_EQ(upTo.status, 0) << "exactly at the limit: " << upTo.out;
    EXPECT_EQ(Kiv({"run", "/bin/sleep", "300", "-name", "rootjob", "-instances", "5"}).status, 0)
        << "root is not held to a user's limits";

    constexpr int kAtOnce = 6;
    std::vector<std::future<kivtest::Typed>> burst;
    for (int i = 0; i < kAtOnce; ++i)
        burst.push_back(std::async(std::launch::async, [&other, i] {
            return Kiv({"run", "/bin/sleep", "300", "-name", "burst" + std::to_string(i)}, &other);
        }));
    int started = 0, refused = 0;
    for (auto& f : burst) {
        const kivtest::Typed r = f.get();
        started += r.status == 0;
        refused += r.status == 1 && contains(r.out, "✗ kivburst holds 2 workers — the limit is 2");
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(refused, kAtOnce - 2);
    EXPECT_EQ(Kiv({"workercount"}).out, "5\n");
    EXPECT_EQ(Kiv({"exit", "daemon", "--warned"}).status, 0);
    EXPECT_TRUE(gone(kRootPidFile));
}

// A user without root gets a daemon of their own, whose workers run as that user.
TEST(ManageE2E, PrivateDaemonOfAnOrdinaryUser) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    TestUser user = kivtest::EnsureUser("kivprivate");
    const kivtest::PrivateRuntime runtime(user);
    const std::vector<std::string>& env = runtime.env;

    auto run = Kiv({"run", "/bin/sleep", "300", "-name", "mine"}, &user, env);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "Starting daemon")) << run.out;
    EXPECT_TRUE(contains(run.out, "✔ Worker mine started")) << run.out;
    auto sent = Kiv({"SIGCONT", "mine"}, &user, env);
    EXPECT_EQ(uidOf(pidIn(sent.out)), static_cast<int>(user.uid)) << sent.out;
    // It cannot write /var/log/kiv.log, so it logs beside its socket, and says which file.
    const std::string ownLog = runtime.socketDir + "/kiv.log";
    EXPECT_TRUE(contains(kivtest::ReadFile(ownLog), "DAEMON Starting")) << ownLog;

    auto stop = Kiv({"stop", "mine"}, &user, env);
    EXPECT_EQ(stop.status, 0) << stop.out;
    auto gui = Kiv({"gui"}, &user, env);
    EXPECT_EQ(gui.status, 1);
    EXPECT_TRUE(gui.out.starts_with("✗ kiv gui needs root\n")) << gui.out;
}
