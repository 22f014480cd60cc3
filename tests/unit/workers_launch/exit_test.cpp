// The end of real children: the restart policy with its limits, delays and grace, and Stop
// with its forced kill and kill modes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "rig.hpp"
#include "text/text.hpp"
#include "workers/cgroup.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces because it has to
// name the C library's variable; the sweepers further down are given a copy of this environment.
extern char** environ;

namespace kiv::workers {
namespace {

using kivtest::Alive;
using kivtest::LaunchTest;
using kivtest::Rig;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The prefix of the daemon's own lines about a child. Expectations that include it match from the
// start of the message, not just its wording.
const std::string K = "ç64-[ç82-KIVç64-]çR- ";

// Times at which lines containing `part` were logged.
struct Stamped {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::string>> v;
    // Takes over the child's log and passes each line on to the rig's output, so waitFor and count
    // go on working. The sink keeps a plain pointer to this object, which therefore has to be
    // declared before the rig and so be destroyed after it.
    void attach(Rig& r) {
        auto self = this;
        auto out = r.out;
        r.c->Log.Set([self, out](std::string_view m, const logger::LineMeta&) {
            {
                std::lock_guard lk(self->mu);
                self->v.emplace_back(Clock::now(), std::string(m));
            }
            out->add(m);
        });
    }
    // nth counts matching lines from 1, so at("Child starting", 2) is the time of the first
    // restart. The count goes down on a match only, as && skips the decrement otherwise. With too
    // few matches the result is the clock's zero point.
    Clock::time_point at(std::string_view part, int nth = 1) {
        std::lock_guard lk(mu);
        for (auto& [t, s] : v)
            if (s.find(part) != std::string::npos && --nth == 0) return t;
        return {};
    }
};

// Four runs are expected: the first and three restarts. The fourth failure finds the count at the
// limit of 3 and ends the loop. The configured 100 ms shows up as 500 in each line.
TEST_F(LaunchTest, CrashLoopMeetsTheErrorLimit) {
    Rig r("/bin/sh", {"-c", "exit 1"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->MaxErrorRestarts = 3;
        w.EditLocked()->ErrorRestartDelay = 100; // below the floor of 500
    });
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Not restarting", 1, 10s)) << r.out->joined();
    std::vector<std::string> policy;
    for (const auto& l : r.out->all())
        if (l.find("restart") != std::string::npos || l.find("Not restarting") != std::string::npos)
            policy.push_back(l);
    // Compares the whole filtered list, so an additional restart, a missing one or a different
    // order fails too.
    EXPECT_THAT(policy,
                ::testing::ElementsAre(K + "Error restart ç196-#ç11-1çR- in ç11-500 ç244-msçR-",
                                       K + "Error restart ç196-#ç11-2çR- in ç11-500 ç244-msçR-",
                                       K + "Error restart ç196-#ç11-3çR- in ç11-500 ç244-msçR-",
                                       K + "Not restarting (error limit ç11-3çR- reached)"));
    EXPECT_EQ(r.out->count("Child exited with code ç11-1çR-, runtime: "), 4);
    const auto info = r.w->GetInfo();
    // Two different counts: restarts made after an error, 3, and failed runs, 4. The last failure
    // adds to the second but not to the first.
    EXPECT_EQ(info.ErrorRestarts, 3);
    EXPECT_EQ(info.Errors, 4);
    EXPECT_EQ(info.Running, 0);
    EXPECT_EQ(r.w->GetStatus(), "stopped");
    std::lock_guard lk(r.c->childrenMutex);
    EXPECT_EQ(r.c->Errors, 4);
}

TEST_F(LaunchTest, ErrorDelayAboveTheFloorIsKept) {
    Stamped st; // outlives the rig, whose stop still logs
    Rig r("/bin/sh", {"-c", "exit 1"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->MaxErrorRestarts = 1;
        w.EditLocked()->ErrorRestartDelay = 700;
    });
    st.attach(r);
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Not restarting", 1, 10s));
    EXPECT_EQ(r.out->count("Error restart ç196-#ç11-1çR- in ç11-700 ç244-msçR-"), 1);
    // The two times are taken when the lines are logged, not when the timer starts and fires, so
    // 10 ms of the 700 are left as slack.
    EXPECT_GE(st.at("Child starting", 2) - st.at("Error restart"), 690ms);
}

// The first child runs for about 400 ms, longer than the 300 it needs to be restarted, and its
// second end meets the limit of 1. The quick one leaves the minimum run time at its default, and
// its line shows that to be 1000 ms.
TEST_F(LaunchTest, CleanEndsRestartAfterTheDelayUnlessTooShortOrAtTheLimit) {
    Stamped st;
    Rig r("/bin/sh", {"-c", "sleep 0.4"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnEnd = true;
        w.EditLocked()->MaxRestarts = 1;
        w.EditLocked()->DontRestartBefore = 300;
        w.EditLocked()->RestartDelay = 250;
    });
    st.attach(r);
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Not restarting", 1, 10s)) << r.out->joined();
    EXPECT_EQ(r.out->count(K + "Normal restart ç244-#ç11-1çR- in ç11-250 ç244-msçR-"), 1);
    EXPECT_EQ(r.out->count(K + "Not restarting (normal limit ç11-1çR- reached)"), 1);
    EXPECT_GE(st.at("Child starting", 2) - st.at("Child ended"), 240ms);
    EXPECT_EQ(r.w->GetInfo().NormalRestarts, 1);

    Rig quick("/bin/sh", {"-c", "exit 0"});
    quick.set([](Worker& w) { w.EditLocked()->RestartOnEnd = true; });
    quick.c->Start();
    ASSERT_TRUE(quick.out->waitFor("Not restarting"));
    EXPECT_EQ(quick.out->count(K + "Not restarting (ran < ç11-1000 msçR-)"), 1);
    EXPECT_EQ(quick.out->count(K + "ç11-Child endedçR-, runtime: "), 1);
}

// The streak starts at its limit, so a restart after the first crash proves the reset. It is
// numbered 1 again and waits the 50 ms of RestartDelay, not the 500 ms floor of error restarts.
// The next crash comes without a second reset and meets the limit.
TEST_F(LaunchTest, LongRunForgivesTheErrorStreakAndUsesTheRestartDelay) {
    Rig r("/bin/sh", {kivtest::fixture("crash_once_late.sh"), ""});
    r.set([&](Worker& w) {
        // The script's argument is filled in here because the path lies in the rig's own
        // directory, which exists only once the rig has been built.
        w.EditLocked()->Args[1] = r.tmp / "ran";
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->MaxErrorRestarts = 1;
        w.EditLocked()->ErrorGracePeriod = 300;
        w.EditLocked()->RestartDelay = 50;
    });
    {
        std::lock_guard lk(r.c->childrenMutex);
        r.c->ErrorRestarts = 1; // at the limit already: only the reset lets it restart
    }
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Not restarting", 1, 10s)) << r.out->joined();
    const auto lines = r.out->joined();
    EXPECT_THAT(lines, ::testing::ContainsRegex("Ran ç11-[0-9]+ msçR- \\(≥ err_grace\\) — error "
                                                "restart streak reset"));
    EXPECT_THAT(lines, HasSubstr(K + "Error restart ç196-#ç11-1çR- in ç11-50 ç244-msçR-"));
    EXPECT_THAT(lines, HasSubstr(K + "Not restarting (error limit ç11-1çR- reached)"));
}

// With a list set, the code alone decides for a child that exits: 0 and 5 are refused although
// both restart switches are on, and 3 is accepted. The 250 ms in the signal rows is the default
// restart delay, as this test sets none.
TEST_F(LaunchTest, ExitCodeListDecidesExitsWithACode) {
    struct Case {
        const char* script;
        std::string line;
    };
    const Case cases[] = {
        {"exit 0", K + "Not restarting (exit code ç11-0çR- not in restart_on_exit_codes)"},
        {"exit 5", K + "Not restarting (exit code ç11-5çR- not in restart_on_exit_codes)"},
        {"exit 3", K + "Exit-code restart ç196-#ç11-1çR- (code 3) in ç11-500 ç244-msçR-"},
        // A signal death is the failed rows' business: after a run beyond err_grace they use
        // restart_delay, where the exit-code rows kept the 500 ms floor.
        {"kill -SEGV $$", K + "Error restart ç196-#ç11-1çR- in ç11-250 ç244-msçR-"},
        {"kill -KILL $$", K + "Error restart ç196-#ç11-1çR- in ç11-250 ç244-msçR-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Rig r("/bin/sh", {"-c", c.script});
        r.set([](Worker& w) {
            w.EditLocked()->RestartOnEnd = true;
            w.EditLocked()->RestartOnError = true;
            w.EditLocked()->RestartOnExitCodes = {3, 4};
            w.EditLocked()->MaxErrorRestarts = 1;
            w.EditLocked()->ErrorGracePeriod = 1; // every run lasts longer
        });
        r.c->Start();
        ASSERT_TRUE(r.out->waitFor(c.line)) << r.out->joined();
        // Marks the worker as stopping before the rig goes out of scope, since in three of the
        // cases a restart has just been announced and is still pending.
        r.set([](Worker& w) { w.Stopping = true; });
    }
}

TEST_F(LaunchTest, ExitEventsAndCrashHook) {
    // Guards events and fired, which the two hooks may change on a thread other than the test's.
    std::mutex mu;
    std::vector<std::string> events;
    SetEventHook([&](std::string_view ev, std::string_view, int, int, std::string_view detail) {
        std::lock_guard lk(mu);
        events.push_back(std::string(ev) + " " + std::string(detail));
    });
    int fired = 0;
    SetCrashHookFire([&](auto&, auto&, int code, std::string_view, auto) {
        std::lock_guard lk(mu);
        // Adds the code instead of 1, so the 7 expected at the end shows both that the hook ran
        // and which code it was given.
        fired += code;
    });
    {
        Rig r("/bin/sh", {"-c", "exit 7"});
        r.set(
            [](Worker& w) { w.EditLocked()->CrashHookCfg = std::make_shared<CrashHookConfig>(); });
        r.c->Start();
        ASSERT_TRUE(r.out->waitFor("Child exited with code"));
        ASSERT_TRUE(r.c->wait.WaitFor(5s)); // the exit handler has finished
    }
    {
        // Dies of the SIGTERM of a stop: not failed, not reported to the crash hook.
        Rig r("/bin/sh", {"-c", "exec sleep 30"});
        r.set([](Worker& w) {
            w.EditLocked()->CrashHookCfg = std::make_shared<CrashHookConfig>();
            w.EditLocked()->RestartOnError = true;
        });
        r.c->Start();
        r.c->Stop();
        EXPECT_EQ(r.w->GetInfo().Errors, 0);
        EXPECT_EQ(r.out->count("Error restart"), 0);
    }
    // The hook refers to locals of this test, so it is removed before they go.
    SetCrashHookFire(nullptr);
    std::lock_guard lk(mu);
    EXPECT_EQ(fired, 7);
    // A start and an exit for each of the two children, in that order. The second exit reports
    // code 0 although the child died of a signal; the signal text is what tells it from a clean
    // end.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "child_start ");
    EXPECT_THAT(events[1], ::testing::MatchesRegex("child_exit code=7 signal=\"\" stopping=false "
                                                   "err_restarts=0 runtime_ms=[0-9]+"));
    EXPECT_THAT(events[3], HasSubstr("child_exit code=0 signal=" +
                                     text::Quote("ç202-SIGTERMçR-(ç11-15çR-)") + " stopping=true"));
}

TEST_F(LaunchTest, StopForcesAKillAfterTheTimeout) {
    Rig r("/bin/sh", {kivtest::fixture("ignore_term.sh")});
    r.withCLI();
    r.set([](Worker& w) {
        w.EditLocked()->ForceKillAfter = 300;
        // Set so that the absence of an error restart below means something: a child killed by its
        // own stop must not come back even when failures are restarted.
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->StartupGrace = 1;
    });
    r.c->Start();
    // The stop has to wait for the script's word that it is ready. A SIGTERM that came before the
    // script ignores the signal would end it at once, and the lower bound of 300 ms would not be
    // met.
    ASSERT_TRUE(r.out->waitFor("ready"));
    const auto t0 = Clock::now();
    r.c->Stop();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(r.out->count(K + "ç1-Child terminated by signal ç202-SIGKILLçR-(ç11-9çR-)çR-"), 1);
    EXPECT_EQ(r.cli->count("Child unresponsive, force killing\n"), 1);
    EXPECT_EQ(r.out->count("Error restart"), 0);
    EXPECT_EQ(r.status(), "stopped");
}

TEST_F(LaunchTest, KillModeProcessSparesTheGroupAndReadersDoNotWaitForIt) {
    for (const std::string mode : {"group", "process"}) {
        SCOPED_TRACE(mode);
        Rig r("/bin/sh", {kivtest::fixture("bg_child.sh"), ""});
        r.set([&](Worker& w) {
            w.EditLocked()->Args[1] = r.tmp / "bg.pid";
            w.EditLocked()->KillMode = mode;
        });
        r.c->Start();
        // atoi gives 0 for an empty or unreadable text, and the assertion that follows catches it.
        // Without that, kill() with pid 0 would signal the test's own process group.
        const int bg = std::atoi(kivtest::waitFile(r.tmp / "bg.pid").c_str());
        ASSERT_GT(bg, 0);
        const auto t0 = Clock::now();
        r.c->Stop(); // the background sleep holds the pipes open in process mode
        EXPECT_LT(Clock::now() - t0, 2s);
        std::this_thread::sleep_for(100ms);
        // In group mode the background process has to be gone, in process mode still there. The
        // spared one is then killed by the test, as the stop has left it running.
        EXPECT_EQ(Alive(bg), mode == "process");
        if (Alive(bg)) ::kill(bg, SIGKILL);
    }
}

// Where children get cgroup leaves, an instance is everything in its leaf: what a child leaves
// behind when it ends gets SIGTERM and, if it ignores that, the cgroup kill after kill_timeout.
// Only then does the exit count, and the leaf is removed. The descendants leave the child's
// process group, so only the leaf reaches them.
TEST_F(LaunchTest, DescendantsThatOutliveTheChildEndWithItsInstance) {
    if (daemonCgroups().ensure().state != CgroupReady)
        GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    for (const bool ignoreTerm : {true, false}) {
        SCOPED_TRACE(ignoreTerm ? "ignoring SIGTERM" : "ending on SIGTERM");
        // An ignored SIGTERM stays ignored across fork and exec, so the one trap covers the five
        // sleeps as well. setsid takes each sleep out of the shell's process group. The loop keeps
        // the leader alive until the file "go" appears, which lets the test choose the moment it
        // ends.
        Rig r("/bin/sh",
              {"-c", std::string(ignoreTerm ? "trap '' TERM; " : "") +
                         "for i in 1 2 3 4 5; do setsid sleep 300 & echo $! >> pids; done; "
                         "echo spawned; while [ ! -e go ]; do sleep 0.05; done"});
        r.set([](Worker& w) { w.EditLocked()->ForceKillAfter = 400; });
        r.c->Start();
        ASSERT_TRUE(r.out->waitFor("spawned"));
        std::string leaf;
        {
            // Read while the child runs, because the field is emptied once the instance has ended;
            // the checks at the end still need the path.
            std::lock_guard lk(r.c->childrenMutex);
            leaf = r.c->cgroupLeaf;
        }
        ASSERT_FALSE(leaf.empty());
        std::vector<int> pids;
        for (const auto& p : text::Split(kivtest::ReadFile(r.tmp / "pids"), "\n"))
            if (!p.empty()) pids.push_back(std::atoi(p.c_str()));
        ASSERT_EQ(pids.size(), 5u);
        // At least six and not exactly six: the short sleep of the shell's waiting loop may be in
        // the leaf at this moment too.
        EXPECT_GE(readProcs(leaf).size(), 6u) << "the leader and its five descendants";

        const int leader = r.pid();
        r.tmp.Write("go", ""); // the leader ends; its descendants do not
        ASSERT_TRUE(kivtest::Eventually([&] { return !Alive(leader); }));
        if (ignoreTerm) {
            // The leader is dead, but its descendants have 400 ms before the cgroup kill. A look
            // of 200 ms falls inside that time, so neither the end may be logged nor the status
            // changed yet.
            EXPECT_FALSE(r.out->waitFor("Child ended", 1, 200ms)) << "kill_timeout not over";
            EXPECT_EQ(r.status(), "running");
        }
        ASSERT_TRUE(r.out->waitFor(K + "ç11-Child endedçR-, runtime: "));
        for (const int p : pids)
            EXPECT_TRUE(kivtest::Eventually([&] { return !Alive(p); })) << p;
        // The kernel removes a cgroup only when no process is left in it, so the leaf can
        // disappear only after the descendants have.
        EXPECT_TRUE(kivtest::Eventually([&] { return !std::filesystem::exists(leaf); }));
        EXPECT_TRUE(kivtest::Eventually([&] { return r.status() != "running"; }));
        std::lock_guard lk(r.c->childrenMutex);
        EXPECT_EQ(r.c->cgroupLeaf, "");
    }
}

// Run by the test below as a process of its own: other daemons starting in the cgroup that
// KIV_TEST_SWEEP_FROM names (a /proc/self/cgroup text), each start sweeping the base, until
// the file KIV_TEST_SWEEP_UNTIL appears.
TEST(CgroupSweeper, DISABLED_SweepsTheBaseUntilTold) {
    const char* from = std::getenv("KIV_TEST_SWEEP_FROM");
    const char* until = std::getenv("KIV_TEST_SWEEP_UNTIL");
    // Without both variables there is nothing to sweep and no sign to stop at, so a plain run that
    // includes disabled tests skips this one.
    if (!from || !until) GTEST_SKIP() << "a helper of EveryRunStartsInItsLeaf...";
    CgroupEnv env;
    // Replaces what the process would read about itself, so the base is worked out from the given
    // cgroup and not from the one this helper happens to run in.
    env.selfCgroup = from;
    while (::access(until, F_OK) != 0)
        (void)ensureCgroupBase(env);
}

// Mend: daemons that share the cgroup base (test processes side by side, a daemon starting
// beside another) sweep it as they start, and a sweep may take a leaf away between its
// creation and its lock. Every run still starts in its leaf: none escapes the stop and the
// limit.
TEST_F(LaunchTest, EveryRunStartsInItsLeafWhileOtherDaemonsSweepTheBase) {
    if (daemonCgroups().ensure().state != CgroupReady)
        GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    constexpr int kRuns = 150, kSweepers = 4;
    // Each run appends the line with its own cgroup v2 path, so the file ends up as a list of
    // where the runs took place.
    Rig r("/bin/sh", {"-c", "grep '^0::' /proc/self/cgroup >> cgroups"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnEnd = true;
        // The first run is not a restart, so 149 restarts make the 150 runs.
        w.EditLocked()->MaxRestarts = kRuns - 1;
        w.EditLocked()->DontRestartBefore = 0;
        w.EditLocked()->RestartDelay = 1;      // each run's leaf goes with it and is made anew
        w.EditLocked()->RestartOnError = true; // a run killed by a sweep does not end the test
    });
    const std::string until = r.tmp / "stop-sweeping";
    // The sweepers start where this process started, so that their base is its base.
    const auto mount = findCgroup2Mount(kivtest::ReadFile("/proc/self/mountinfo"));
    ASSERT_TRUE(mount);
    const std::string base = daemonCgroups().current().base;
    // Undoes the daemon's own step down. If the base is /sys/fs/cgroup/x followed by the daemon's
    // group name, the origin is /sys/fs/cgroup/x, and cutting off the mount point leaves /x,
    // written as "0::/x". At the mount point itself nothing is left, and "/" is written.
    const std::string origin = text::Base(base) == kDaemonCgroupName ? text::Dir(base) : base;
    // substr throws when the start lies beyond the end of the string; min keeps it in range should
    // the origin be shorter than the mount point.
    const std::string below = origin.substr(std::min(origin.size(), mount->point.size()));
    r.tmp.Write("origin", "0::" + (below.empty() ? std::string("/") : below) + "\n");
    std::vector<std::string> env{"KIV_TEST_SWEEP_FROM=" + r.tmp / "origin",
                                 "KIV_TEST_SWEEP_UNTIL=" + until};
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Built before the fork: in a process with several threads the child may make only
    // async-signal-safe calls until it execs, and allocating is not one of them. The pointers lead
    // into env, which must not change from here on.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Each sweeper is this same test program, told to run the one helper. The filter alone would
    // not do, because googletest leaves out DISABLED_ tests unless the other flag is given.
    std::string self = "/proc/self/exe", all = "--gtest_also_run_disabled_tests",
                filter = "--gtest_filter=CgroupSweeper.DISABLED_SweepsTheBaseUntilTold";
    char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
    std::vector<pid_t> sweepers;
    for (int i = 0; i < kSweepers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        sweepers.push_back(pid);
    }
    r.c->Start();
    const bool ended = r.out->waitFor("Not restarting", 1, 120s);
    // Written whether or not the runs came to their end, and before the assertion on that.
    // Otherwise the sweepers would go on and the waitpid calls below would not return.
    r.tmp.Write("stop-sweeping", "");
    for (const pid_t pid : sweepers) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Status 127 would mean that the exec failed, in which case nothing was swept and the test
        // would prove little.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "sweeper " << pid;
    }
    ASSERT_TRUE(ended) << r.out->joined();
    const std::string name = cgroupLeafName("w", r.w->ID, 0);
    std::vector<std::string> runs;
    for (const auto& l : text::Split(kivtest::ReadFile(r.tmp / "cgroups"), "\n"))
        if (!l.empty()) runs.push_back(l);
    int outside = 0;
    // Adds 1 for each run whose cgroup path does not end in the leaf's name. The slash in front
    // keeps a longer name with the same ending from passing.
    for (const auto& l : runs)
        outside += !l.ends_with("/" + name);
    EXPECT_EQ(outside, 0) << "of " << kRuns << " runs";
    EXPECT_EQ(r.out->count("Child terminated by signal"), 0) << "a sweep killed a live leaf";
}

// Where a restart follows at once, the next run starts in the leaf the last one left; the
// leaf still goes once no run follows.
TEST_F(LaunchTest, ImmediateRestartsRunInTheInstanceLeafWhichGoesWithTheLastRun) {
    if (daemonCgroups().ensure().state != CgroupReady)
        GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    Rig r("/bin/sh", {"-c", "grep '^0::' /proc/self/cgroup >> cgroups"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnEnd = true;
        w.EditLocked()->MaxRestarts = 2;
        w.EditLocked()->DontRestartBefore = 0;
        // No delay means that the next run follows at once, the case in which the leaf is handed
        // on instead of being removed and made anew.
        w.EditLocked()->RestartDelay = 0;
    });
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Not restarting", 1, 10s)) << r.out->joined();
    EXPECT_EQ(r.out->count(K + "Normal restart ç244-#ç11-2çR- in ç11-0 ç244-msçR-"), 1);
    const std::string name = cgroupLeafName("w", r.w->ID, 0);
    std::vector<std::string> runs;
    for (const auto& l : text::Split(kivtest::ReadFile(r.tmp / "cgroups"), "\n"))
        if (!l.empty()) runs.push_back(l);
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& l : runs)
        EXPECT_THAT(l, ::testing::EndsWith("/" + name));
    // The path is put together from the base and the leaf's name, because the child's own field is
    // expected to be empty by now.
    const std::string leaf = text::JoinPath(daemonCgroups().current().base, name);
    EXPECT_TRUE(kivtest::Eventually([&] { return !std::filesystem::exists(leaf); }));
    std::lock_guard lk(r.c->childrenMutex);
    EXPECT_EQ(r.c->cgroupLeaf, "");
}

TEST_F(LaunchTest, StopOfAPendingRestartReturnsAtOnce) {
    Rig r("/bin/sh", {"-c", "exit 1"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->ErrorRestartDelay = 800;
    });
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Error restart"));
    const auto t0 = Clock::now();
    r.c->Stop();
    EXPECT_LT(Clock::now() - t0, 200ms);
    // Longer than the 800 ms of the pending delay, so a restart that had survived the stop would
    // have started by now and raised the count to 2.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(r.out->count("Child starting"), 1);
    EXPECT_EQ(r.status(), "stopped");
}

TEST_F(LaunchTest, RestartOfARemovedChildDoesNothing) {
    Rig r("/bin/sh", {"-c", "exit 1"});
    r.set([](Worker& w) {
        w.EditLocked()->RestartOnError = true;
        w.EditLocked()->ErrorRestartDelay = 500;
    });
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Error restart"));
    {
        // Takes the child out of its worker while the restart is still waiting its 500 ms.
        // Membership is looked at when the delay is over, so the announced restart is dropped with
        // a line that gives the reason, and the count of starts stays at 1.
        std::lock_guard lk(r.w->childrensMutex);
        r.w->children.clear();
    }
    ASSERT_TRUE(r.out->waitFor(K + "Not restarting (child no longer belongs to the worker)"));
    EXPECT_EQ(r.out->count("Child starting"), 1);
}

} // namespace
} // namespace kiv::workers
