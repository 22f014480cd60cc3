// Launching real children: the environment they get, the users they run as, the checks that
// refuse a launch, and the start-up report to a waiting command.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.hpp"

namespace kiv::workers {
namespace {

using kivtest::LaunchTest;
using kivtest::Rig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Prefix of the daemon's own lines in the child's logs. The tests compare it as part of the whole
// string, colour codes included, while LinesOfAFastWriterArriveWhole looks only for its inner part
// to tell these lines from child output.
constexpr std::string_view kKiv = "ç64-[ç82-KIVç64-]çR- ";

// Returns the value of the first entry for the name. The "=" belongs to the prefix test, so asking
// for KIV does not match KIV_HEALTH_PORT, and "<unset>" keeps an absent name apart from an empty
// value.
std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env)
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "<unset>";
}
// Index of the first entry for the name. An absent name gives -1, so one on the right-hand side of
// EXPECT_LT fails the check.
long posOf(const std::vector<std::string>& env, const std::string& name) {
    for (size_t i = 0; i < env.size(); ++i)
        if (env[i].rfind(name + "=", 0) == 0) return static_cast<long>(i);
    return -1;
}
int occurrences(const std::vector<std::string>& env, const std::string& name) {
    return static_cast<int>(std::count_if(
        env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }));
}

// Runs env_dump.sh as the child and returns the environment it received.
std::vector<std::string> dumpEnv(Rig& r) {
    // An absolute path in the Rig's own directory. Use dumpEnv once per Rig: waitFile returns as
    // soon as the file exists, so a file left by an earlier call would satisfy it.
    const std::string out = r.tmp / "env.out";
    // Replaces whatever command the Rig was built with, which is why the callers pass an empty
    // one.
    r.set([&](Worker& w) {
        w.EditLocked()->Exec = "/bin/sh";
        w.EditLocked()->Args = {kivtest::fixture("env_dump.sh"), out};
    });
    r.c->Start();
    // If the file does not appear within 8 seconds the result is an empty list, so callers assert
    // that it is not empty and print the error log.
    return kivtest::splitNul(kivtest::waitFile(out));
}

TEST_F(LaunchTest, EnvironmentOrderAndLastOccurrence) {
    Rig r("", {}, 2);
    r.tmp.Write("app.env", "DUP=file\nB_FILE=1\n");
    r.set([](Worker& w) {
        // DUP is set twice here and once more in app.env, and KIV=0 competes with the daemon's own
        // KIV=1. The last occurrence must win and the earlier ones must be dropped: worker,
        // worker2, file ends as the single entry DUP=file.
        w.EditLocked()->Env = {"A_WORKER=1", "DUP=worker", "KIV=0", "DUP=worker2"};
        w.EditLocked()->EnvIndex = "MY_INDEX";
        w.EditLocked()->EnvFile = "app.env"; // relative: below Path
        w.healthPort = 4321;
    });
    const auto env = dumpEnv(r);
    ASSERT_FALSE(env.empty()) << r.err->joined();
    EXPECT_EQ(valueOf(env, "KIV"), "1");
    EXPECT_EQ(valueOf(env, "MY_INDEX"), "2"); // 0-based: the third child
    EXPECT_EQ(valueOf(env, "DUP"), "file");
    EXPECT_EQ(occurrences(env, "DUP"), 1);
    EXPECT_EQ(occurrences(env, "KIV"), 1);
    EXPECT_EQ(valueOf(env, "KIV_HEALTH_PORT"), "4321");
    EXPECT_EQ(valueOf(env, "KIV_HEALTH_URL"), "http://127.0.0.1:4321/ping");
    EXPECT_EQ(valueOf(env, "KIVTEST_PWD"), r.tmp.path());
    // Base, worker env, KIV=1, index, env file, health: each later group after the earlier.
    EXPECT_LT(posOf(env, "PATH"), posOf(env, "A_WORKER"));
    EXPECT_LT(posOf(env, "A_WORKER"), posOf(env, "KIV"));
    EXPECT_LT(posOf(env, "KIV"), posOf(env, "MY_INDEX"));
    EXPECT_LT(posOf(env, "MY_INDEX"), posOf(env, "B_FILE"));
    EXPECT_LT(posOf(env, "B_FILE"), posOf(env, "KIV_HEALTH_PORT"));
    EXPECT_THAT(r.out->all(), ::testing::Contains(std::string(kKiv) + "ç2-Child startingçR-"));
}

TEST_F(LaunchTest, MissingEnvFileIsIgnored) {
    Rig r("", {});
    r.set([](Worker& w) { w.EditLocked()->EnvFile = "/nonexistent/kiv.env"; });
    // A refused launch would write no dump, and valueOf would return "<unset>". Reading "1"
    // therefore proves that the child ran.
    EXPECT_EQ(valueOf(dumpEnv(r), "KIV"), "1");
}

TEST_F(LaunchTest, RefusedLaunchesReportMessageAndHint) {
    // Each case breaks one setting of a launch that would otherwise work. The message is a
    // function because it can contain the Rig's temporary path, known only once the Rig exists;
    // the hint is fixed text.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(Rig&)> setup;
        std::function<std::string(Rig&)> message;
        std::string hint;
    };
    const std::string execHint = "install it, or set an absolute path for ç11-execçR- in kiv.conf";
    const Case cases[] = {
        {"missing path", false,
         [](Rig& r) { r.set([&](Worker& w) { w.EditLocked()->Path = r.tmp / "gone"; }); },
         [](Rig& r) {
             return "path ç11-" + (r.tmp / "gone") +
                    "çR- does not exist or is not accessible (stat " + (r.tmp / "gone") +
                    ": No such file or directory)";
         },
         "check the ç11-pathçR- setting in your kiv.conf"},
        {"root-owned path without user", true,
         [](Rig& r) { r.set([](Worker& w) { w.EditLocked()->User = ""; }); },
         [](Rig& r) {
             // Reached because the Rig's directory was created by root and the setup clears the
             // "root" user that the Rig sets by default.
             return "no ç11-userçR- configured and ç11-pathçR- " + r.tmp.path() +
                    " is owned by root — refusing to run as root";
         },
         "set ç11-userçR- in your kiv.conf (ç11-user rootçR- if root is really intended) — "
         "ç11-kiv healconfçR- finds and fixes these"},
        {"unknown user", true,
         [](Rig& r) { r.set([](Worker& w) { w.EditLocked()->User = "kiv-nobody"; }); },
         [](Rig&) {
             return std::string("user ç11-kiv-nobodyçR- could not be resolved (unknown user "
                                "kiv-nobody) — refusing to start as root");
         },
         "check the ç11-userçR- setting in your kiv.conf"},
        {"relative exec", false,
         [](Rig& r) { r.set([](Worker& w) { w.EditLocked()->Exec = "./prog"; }); },
         [](Rig&) {
             // The three exec cases differ in the form of the name: "./prog" has a slash but is
             // not absolute, a bare name is searched in $PATH, and an absolute path fails at stat.
             return std::string("exec ç11-./progçR- could not be resolved to an absolute path");
         },
         execHint},
        {"exec not found", false,
         [](Rig& r) { r.set([](Worker& w) { w.EditLocked()->Exec = "kiv-no-such-prog"; }); },
         [](Rig&) {
             return std::string(
                 "exec ç11-kiv-no-such-progçR- not found: executable file not found in $PATH");
         },
         execHint},
        {"exec not accessible", false,
         [](Rig& r) { r.set([&](Worker& w) { w.EditLocked()->Exec = r.tmp / "gone/prog"; }); },
         [](Rig& r) {
             const auto p = r.tmp / "gone/prog";
             return "exec ç11-" + p + "çR- is not accessible (stat " + p +
                    ": No such file or directory)";
         },
         "check the binary exists and parent directories are readable"},
        {"env_file symlink", false,
         [](Rig& r) {
             // The link's target exists and is a regular file, so the refusal can only come from
             // the link itself and not from a missing file.
             r.tmp.Write("real.env", "A=1\n");
             (void)::symlink((r.tmp / "real.env").c_str(), (r.tmp / "link.env").c_str());
             r.set([](Worker& w) { w.EditLocked()->EnvFile = "link.env"; });
         },
         [](Rig& r) {
             return "ç11-env_fileçR- " + (r.tmp / "link.env") +
                    " is a symlink — refusing to follow it";
         },
         "the file must be a regular file, not a symlink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        // A fresh Rig for each case keeps settings and log lines of one refusal out of the next.
        Rig r("/bin/sh", {"-c", "exit 0"});
        r.withCLI();
        c.setup(r);
        r.c->Start();
        const std::string msg = c.message(r);
        // ElementsAre allows exactly one line, so a second error would fail too. The waiting
        // command gets the same message without the log prefix, followed by the hint.
        EXPECT_THAT(r.err->all(), ElementsAre(std::string(kKiv) + msg));
        EXPECT_THAT(r.cli->all(),
                    ElementsAre(" ç196-✗çR- " + msg + "\n", "  ç51-→çR- " + c.hint + "\n"));
        // The Rig starts the child as "new", so "stopped" shows that the refusal itself updated
        // the status.
        EXPECT_EQ(r.status(), "stopped");
        EXPECT_EQ(r.pid(), 0);
    }
}

TEST_F(LaunchTest, PreflightHintsBlockTheLaunch) {
    Rig r("/bin/sh", {"-c", "exit 0"});
    r.withCLI();
    r.set([](Worker& w) { w.EditLocked()->AugurFullScan = true; });
    DiagnoseInput seen;
    SetDiagnoseHook([&](DiagnoseInput in) {
        seen = in;
        // Two hints make the "2 issue(s)" of the log line and one arrow line each in the reply, in
        // this order.
        return Diagnosis{"shell", {{1, "missing dependency"}, {2, "wrong version"}}};
    });
    r.c->Start();
    EXPECT_THAT(r.err->all(),
                ElementsAre(std::string(kKiv) + "augur pre-flight blocked launch (2 issue(s))"));
    EXPECT_THAT(r.cli->all(),
                ElementsAre(" ç196-✗çR- ç11-augurçR- pre-flight blocked launch:\n",
                            "  ç51-→çR- missing dependency\n", "  ç51-→çR- wrong version\n"));
    EXPECT_EQ(r.pid(), 0);
    EXPECT_TRUE(seen.Deep);
    // The scan runs before any child exists, so there is no stderr to hand over.
    EXPECT_TRUE(seen.Stderr.empty());
    ASSERT_TRUE(seen.Probe);
    const auto p = seen.Probe("echo", {"probe", "ran"});
    EXPECT_EQ(p.output, "probe ran\n");
    EXPECT_EQ(p.error, "");
    // The probe returns both streams in one text and keeps the output even when the command fails;
    // the exit status is reported separately in error.
    EXPECT_EQ(seen.Probe("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}).output, "out\nerr\n");
    EXPECT_EQ(seen.Probe("/bin/sh", {"-c", "exit 4"}).error, "exit status 4");
}

TEST_F(LaunchTest, EarlyCrashReportShowsStderrAndHints) {
    const std::string rule =
        "ç244-── child stderr ──────────────────────────────────────────────çR-\n";
    const std::string close =
        "ç244-──────────────────────────────────────────────────────────────çR-\n";
    struct Case {
        const char* script;
        // The last character is also used as the expected exit code below, so an exit case needs a
        // single-digit code.
        std::string how; // "exit 3" or "signal ..."
        std::vector<std::string> middle;
    };
    // As long as the report's limit: the second script writes 10000 bytes, of which the first 8192
    // are shown and 1808 dropped.
    const std::string big(8192, 'x');
    const Case cases[] = {
        {"echo boom >&2; exit 3", "exit 3", {rule, "boom\n\n", close}},
        {"head -c 10000 /dev/zero | tr '\\0' x >&2; exit 1",
         "exit 1",
         {rule, big + "\nç244-(stderr truncated at 8192 bytes)çR-\n", close}},
        {"exit 2", "exit 2", {"ç244-(the child wrote nothing to stderr before exiting)çR-\n"}},
        {"kill -SEGV $$",
         "signal ç1-SIGSEGVçR-(ç11-11çR-)",
         {"ç244-(the child wrote nothing to stderr before exiting)çR-\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Rig r("/bin/sh", {"-c", c.script});
        r.withCLI();
        DiagnoseInput seen;
        // Guards seen, since the hook may run on a thread other than the test's.
        std::mutex mu;
        SetDiagnoseHook([&](DiagnoseInput in) {
            std::lock_guard lk(mu);
            seen = in;
            // Both hints carry the same number and must still be printed separately, in the order
            // given.
            return Diagnosis{"shell", {{1, "first hint"}, {1, "second hint"}}};
        });
        r.c->Start(); // returns once the start-up report is complete
        const auto lines = r.cli->all();
        // The three extra lines are the heading and the two hints: "boom" gives 3 + 3 = 6, a
        // silent child 1 + 3 = 4. This must hold before the lines are indexed below.
        ASSERT_EQ(lines.size(), c.middle.size() + 3) << r.cli->joined();
        // The elapsed time varies, so the heading is matched by pattern. The signal text contains
        // parentheses, which a regular expression would treat as grouping, so it is matched
        // loosely here and literally by the HasSubstr check.
        EXPECT_THAT(lines[0],
                    ::testing::MatchesRegex("ç196-✗çR- ç6-w#1çR- failed during startup \\(" +
                                            std::string(c.how[0] == 's' ? "signal .*" : c.how) +
                                            ", [0-9]+ ms\\)\n"));
        EXPECT_THAT(lines[0], HasSubstr(c.how));
        for (size_t i = 0; i < c.middle.size(); ++i)
            EXPECT_EQ(lines[1 + i], c.middle[i]);
        EXPECT_EQ(lines[lines.size() - 2], "  ç51-→çR- first hint\n");
        EXPECT_EQ(lines.back(), "  ç51-→çR- second hint\n");
        std::lock_guard lk(mu);
        EXPECT_TRUE(seen.Deep);
        EXPECT_TRUE(seen.Probe != nullptr);
        EXPECT_EQ(seen.Exec, "/bin/sh");
        // Takes the digit from the text, so "exit 3" gives '3' - '0' = 3. Death by a signal is
        // expected to hand over 0.
        EXPECT_EQ(seen.ExitCode, c.how[0] == 's' ? 0 : c.how.back() - '0');
    }
}

TEST_F(LaunchTest, StartWaitsTheGraceOnlyOnAFirstStart) {
    Rig r("/bin/sh", {"-c", "sleep 5"});
    r.withCLI();
    r.set([](Worker& w) { w.EditLocked()->StartupGrace = 300; });
    auto t0 = std::chrono::steady_clock::now();
    r.c->Start();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_TRUE(r.cli->all().empty());
    r.c->Stop();

    // A restarted child never makes the launch wait, and its crash is not reported.
    {
        std::lock_guard lk(r.c->childrenMutex);
        // Makes the next launch count as a restart without having to crash the child first.
        r.c->NormalRestarts = 1;
    }
    r.set([](Worker& w) {
        // The child fails well inside the 5000 ms grace, so a first start would have reported it
        // to the command.
        w.EditLocked()->Args = {"-c", "exit 1"};
        w.EditLocked()->StartupGrace = 5000;
    });
    t0 = std::chrono::steady_clock::now();
    r.c->Start();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Wait until the exit has been handled; an empty reply checked earlier would prove nothing.
    ASSERT_TRUE(r.out->waitFor("Child exited with code"));
    EXPECT_TRUE(r.cli->all().empty());
}

// The child's user, as a root daemon runs it.
TEST_F(LaunchTest, RunsAsTheWorkerUserWithItsHomeAndNames) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivlaunch");
    Rig r("", {});
    // The directory belongs to root, but the child runs as the other user and has to create
    // env.out in it.
    ASSERT_EQ(::chmod(r.tmp.path().c_str(), 0777), 0);
    r.set([&](Worker& w) {
        w.EditLocked()->User = u.name;
        w.EditLocked()->Env = {"HOME=/from-worker-env-wins"};
    });
    auto env = dumpEnv(r);
    ASSERT_FALSE(env.empty()) << r.err->joined();
    EXPECT_EQ(valueOf(env, "KIVTEST_UID"), std::to_string(u.uid));
    EXPECT_EQ(valueOf(env, "KIVTEST_GID"), std::to_string(u.gid));
    EXPECT_EQ(valueOf(env, "USER"), u.name);
    EXPECT_EQ(valueOf(env, "LOGNAME"), u.name);
    EXPECT_EQ(valueOf(env, "HOME"), "/from-worker-env-wins"); // the worker's env comes later
    EXPECT_EQ(occurrences(env, "HOME"), 1);
}

TEST_F(LaunchTest, InfersTheUserFromTheDirectoryAndUsesTheRealLoginEnvironment) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivlogin");
    {
        std::ofstream p(u.home + "/.profile");
        // The profile prints text that looks like an assignment and exports a value with a line
        // break. The noise must stay out of the child's environment, and the value must arrive in
        // one piece.
        p << "echo 'profile noise FAKE=1'\nexport MULTI='line one\nline two'\n";
    }
    SetLoginShellRunner(nullptr); // the real su -l
    Rig r("", {});
    // With no user configured, the owner of the worker's directory decides who the child runs as.
    ASSERT_EQ(::chown(r.tmp.path().c_str(), u.uid, u.gid), 0);
    r.set([](Worker& w) { w.EditLocked()->User = ""; });
    // A root-owned env file the user may not read stops the launch: it is read as the user.
    r.tmp.Write("secret.env", "TOKEN=1\n", 0600);
    r.set([](Worker& w) { w.EditLocked()->EnvFile = "secret.env"; });
    r.withCLI();
    r.c->Start();
    ASSERT_TRUE(r.err->waitFor("ç11-env_fileçR- "));
    EXPECT_THAT(r.err->joined(), HasSubstr("Permission denied"));
    // Now the user can read the file, so the same child can be launched again by dumpEnv.
    ASSERT_EQ(::chown((r.tmp / "secret.env").c_str(), u.uid, u.gid), 0);
    {
        std::lock_guard lk(r.w->workerMutex);
        // The refusal has been checked, so the second launch runs without a waiting command.
        r.w->CLI.reset();
    }

    auto env = dumpEnv(r);
    ASSERT_FALSE(env.empty()) << r.err->joined();
    EXPECT_EQ(valueOf(env, "KIVTEST_UID"), std::to_string(u.uid));
    EXPECT_EQ(valueOf(env, "HOME"), u.home);
    EXPECT_EQ(valueOf(env, "USER"), u.name);
    // The dump separates entries by NUL, not by line, so a value spanning two lines can be
    // compared whole.
    EXPECT_EQ(valueOf(env, "MULTI"), "line one\nline two");
    EXPECT_EQ(valueOf(env, "TOKEN"), "1");
    for (const auto& e : env)
        EXPECT_THAT(e, Not(HasSubstr("profile noise")));
}

} // namespace
} // namespace kiv::workers

namespace kiv::workers {
namespace {

using kivtest::LaunchTest;
using kivtest::Rig;
using namespace std::chrono_literals;

// A fast writer on both streams: however the reads cut the output, every line is logged
// whole, and a last line without a line break is logged when the child ends.
TEST_F(LaunchTest, LinesOfAFastWriterArriveWhole) {
    constexpr int kLines = 6000;
    // The number is padded to five digits so that each full line has the same length, 41
    // characters, which the check below relies on.
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(kLines) +
                             " ]; do printf 'line %05d of a fast writer, cut anywhere\\n' $i; "
                             "i=$((i+1)); done; printf 'no line break'";
    // Two loops write at the same time, the second with its output sent to stderr. The wait keeps
    // the outer shell alive until both are done, so the child does not end early.
    Rig r("/bin/sh", {"-c", "(" + loop + ") & (" + loop + ") >&2; wait"});
    r.c->Start();
    ASSERT_TRUE(r.out->waitFor("Child ended", 1, 60s));
    for (auto* lines : {r.out.get(), r.err.get()}) {
        // Counts per line number, so the final comparison catches a lost line as 0 and a repeated
        // one as 2.
        std::vector<int> seen(kLines, 0);
        int other = 0, tail = 0;
        for (const auto& l : lines->all()) {
            int n = -1;
            char rest[64] = {};
            if (l == "no line break") {
                ++tail;
            } else if (l.size() == 41 &&
                       std::sscanf(l.c_str(), "line %5d of a %63[^\n]", &n, rest) == 2 &&
                       std::string(rest) == "fast writer, cut anywhere" && n >= 0 && n < kLines) {
                ++seen[static_cast<size_t>(n)];
            } else if (l.find("[ç82-KIV") == std::string::npos) {
                ++other;
                ADD_FAILURE() << "cut or foreign line: " << l;
                // Six bad lines are enough to show the fault; stopping here avoids thousands of
                // failure messages.
                if (other > 5) break;
            }
        }
        EXPECT_EQ(1, tail);
        EXPECT_EQ(std::vector<int>(kLines, 1), seen);
    }
}

// Children are waited on by the daemon's loop: two hundred running children cost no thread
// of their own.
TEST_F(LaunchTest, ManyRunningChildrenAddNoThreads) {
    {
        // Runs one child to its end first, so threads created on first use are already part of the
        // idle count.
        Rig warm("/bin/sh", {"-c", "echo up; echo up >&2"});
        warm.c->Start();
        ASSERT_TRUE(warm.out->waitFor("Child ended"));
    }
    const size_t idle = kivtest::ThreadCount();
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < 200; ++i) {
        // Held by pointer so that a growing vector does not copy or move a Rig, whose destructor
        // stops its child.
        rigs.push_back(std::make_unique<Rig>("/bin/sleep", std::vector<std::string>{"60"}));
        rigs.back()->c->Start();
    }
    for (auto& r : rigs)
        ASSERT_EQ("running", r->status());
    const size_t running = kivtest::ThreadCount();
    std::printf("threads: %zu idle, %zu with 200 running children\n", idle, running);
    // The margin of 4 allows for unrelated threads, yet one thread per child would add 200 and
    // fail clearly.
    EXPECT_LE(running, idle + 4);
    // Destroying the Rigs stops all 200 children, so the last check covers threads left behind by
    // stopping as well.
    rigs.clear();
    EXPECT_LE(kivtest::ThreadCount(), idle + 8);
}

} // namespace
} // namespace kiv::workers
