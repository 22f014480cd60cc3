// The conversion road: evaluation of JavaScript ecosystem files with the real node, and the
// command around the conversion.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/convert.hpp"
#include "healconf/doctor.hpp"
#include "healconf/healconf.hpp"
#include "helpers.hpp"
#include "safeio/userdb.hpp"
#include "support.hpp"

namespace kiv::healconf {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using healtest::RunDoctor;

// An empty string stands for "not installed", which REQUIRE_NODE turns into a skip.
std::string NodeOrSkip() {
    auto node = lookPath("node");
    return node ? *node : std::string();
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave only the helper and the test would go on. It also declares the variable that holds
// the path to node.
#define REQUIRE_NODE(var)                                                                          \
    const std::string var = NodeOrSkip();                                                          \
    if (var.empty()) GTEST_SKIP() << "node is not installed"

bool ConversionBuilt() {
    // Converts an empty app list as a probe. Only this exact error text means that the conversion
    // is absent; any other result counts as built.
    return commands::ConvertPM2("{\"apps\":[]}", "x.json", "").error != "conversion not built";
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    // Empty when the variable was not set before, which differs from being set to an empty string.
    // The destructor uses this to choose between restoring and unsetting.
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
        // The old value is copied before setenv runs, because the pointer from getenv may not stay
        // valid after the environment changes.
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(HealconfNode, EvaluatesEveryModuleForm) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"pm2/computed.js", R"({"apps":[{"name":"web-1","script":"server.js","env":{"PORT":3001}},)"
                            R"({"name":"web-2","script":"server.js","env":{"PORT":3002}}]})"},
        {"pm2/common.cjs", R"({"apps":[{"name":"cjs","script":"app.js","instances":2}]})"},
        {"pm2/module.mjs",
         R"({"apps":[{"name":"esm","script":"app.mjs","args":["--port","80"]}]})"},
        {"pm2/stdin.js", R"({"apps":[{"name":"in","script":"a.js","args":[""]}]})"},
    };
    for (const auto& c : cases) {
        // The last two arguments are the time limit and the output limit; 8 << 20 is 8388608
        // bytes, or 8 MiB.
        auto run = evaluateWithNode(node, dir / c.file, 20s, 8 << 20);
        EXPECT_EQ(run.error, "") << c.file;
        // The result is compact JSON without a final newline, whichever module form the file uses.
        // The computed file also shows that its code was run, as each app has its own port.
        EXPECT_EQ(run.out, c.expected) << c.file;
    }
}

TEST(HealconfNode, ThePathIsAnArgumentNotProgramText) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    // The name holds quotes, two forms of command substitution and a semicolon. Pasted into a
    // shell line or into program text it would break the string or create a file named pwned;
    // passed as one argument it is just a path.
    const std::string odd = dir / "a\"b'$(touch pwned)`x`;n.cjs";
    std::filesystem::copy_file(dir / "pm2/common.cjs", odd);
    auto run = evaluateWithNode(node, odd, 20s, 8 << 20);
    EXPECT_EQ(run.error, "");
    EXPECT_NE(run.out.find("\"cjs\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(HealconfNode, FailuresAndLimits) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    auto thrown = evaluateWithNode(node, dir / "pm2/throws.js", 20s, 8 << 20);
    // The message of the exception must reach the caller, not merely the fact that node failed.
    EXPECT_NE(thrown.error.find("ecosystem exploded"), std::string::npos) << thrown.error;

    const auto started = std::chrono::steady_clock::now();
    auto flood = evaluateWithNode(node, dir / "pm2/flood.js", 20s, 8 << 20);
    EXPECT_EQ(flood.error, "node wrote more than 8 MiB");
    // Finishing within the time limit shows that the output limit ended the run, so a script that
    // never stops writing is not left going until the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    auto missing = evaluateWithNode(node, dir / "pm2/none.js", 20s, 8 << 20);
    EXPECT_NE(missing.error.find("none.js"), std::string::npos) << missing.error;
}

TEST(HealconfNode, ARunThatNeverEndsIsKilledWithItsGroup) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    // Node inherits this variable, and the file it names is read afterwards to learn which process
    // to look for.
    ScopedEnv pidfile("KIV_TEST_PIDFILE", dir / "child.pid");
    // Long enough for node to start and write its pid on a loaded machine.
    auto run = evaluateWithNode(node, dir / "pm2/forever.js", 6000ms, 8 << 20);
    EXPECT_EQ(run.error, "node did not finish within 6 s");
    const std::string pid = kivtest::ReadFile(dir / "child.pid");
    // With an empty pid the path below would become /proc//stat, which is the system-wide
    // /proc/stat and says nothing about a process.
    ASSERT_FALSE(pid.empty());
    // The grandchild went with the group: gone, or a zombie waiting for its new parent.
    EXPECT_TRUE(kivtest::Eventually(
        [&] {
            const std::string stat = kivtest::ReadFile("/proc/" + pid + "/stat");
            // In a stat file the state letter follows the command name, which is in parentheses,
            // so ") Z " identifies a zombie. An empty read means that the process entry is gone.
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        30s));
}

// Root runs no user's code as root: a file a user owns, or one in a folder of theirs (which
// they may swap at any time), is evaluated with that user's uid, gid and groups only, in a
// private folder of theirs that is gone afterwards; the run says so in one comment line.
TEST(HealconfNode, RootEvaluatesAUsersFileAsThatUser) {
    REQUIRE_NODE(node);
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivnode");
    kivtest::TempDir dir;
    const std::string proj = dir / "proj";
    ASSERT_EQ(::mkdir(proj.c_str(), 0755), 0);
    ASSERT_EQ(::chown(proj.c_str(), user.uid, user.gid), 0);
    // The script reports its own identity, groups, folder and environment as env values, so they
    // appear in the converted text as KEY=value and can be checked there.
    const std::string probe =
        "module.exports = {apps: [{name: 'probe', script: 'app.js', env: {"
        " ID: process.getuid() + '/' + process.getgid(), GROUPS: process.getgroups().join(':'),"
        " CWD: process.cwd(), HOME: process.env.HOME, TOKEN: process.env.KIV_ROOT_TOKEN || "
        "'none'}}]};\n";
    const std::string own = dir.Write("proj/own.config.js", probe);
    ASSERT_EQ(::chown(own.c_str(), user.uid, user.gid), 0);
    // This file stays root's and only its folder belongs to the user. It must still be evaluated
    // as the user, but the worker block is written with root as its owner.
    const std::string roots = dir.Write("proj/roots.config.js", probe); // in her folder
    const std::string groups = [&] {
        std::string g;
        const auto list = safeio::GroupList(user.name, user.gid);
        // Builds the list in the form the probe prints, with ids joined by ":", so groups 1000 and
        // 27 give "1000:27". The order has to match as well.
        for (gid_t id : list.value_or(std::vector<gid_t>{}))
            g += (g.empty() ? "" : ":") + std::to_string(id);
        return g;
    }();
    // Root's environment stays root's.
    ScopedEnv token("KIV_ROOT_TOKEN", "s3cret");
    const std::string home = safeio::PasswdByUid(user.uid).entry.home;
    // An app naming no user is written with the file's own owner, as pm2 would have run it.
    for (const auto& [file, owner] : {std::pair{own, user.name}, std::pair{roots, "root"s}}) {
        SCOPED_TRACE(file);
        auto r = RunDoctor({file}, "", false, "convert");
        ASSERT_EQ(r.status, 0) << r.out;
        // Searching backwards from position 0 can only match at the start, so this requires the
        // notice to be the first line of the output.
        EXPECT_EQ(r.out.rfind("# " + file +
                                  " is kivnode's: node evaluates it as kivnode, not as "
                                  "root\n",
                              0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find("ID=" + std::to_string(user.uid) + "/" + std::to_string(user.gid)),
                  std::string::npos)
            << r.out;
        // The comma closes the value; without it, "1000" would also match a longer list such as
        // "1000:27".
        EXPECT_NE(r.out.find("GROUPS=" + groups + ","), std::string::npos) << r.out;
        const std::size_t cwd = r.out.find("CWD=/tmp/kiv-node-");
        // The position is used for arithmetic below, so the test must stop here if the text was
        // not found.
        ASSERT_NE(cwd, std::string::npos) << r.out;
        // Takes the path between "CWD=" and the next comma. With the match at 100 and the comma at
        // 125, it starts at 104 and is 125 - 100 - 4 = 21 characters long.
        const std::string folder = r.out.substr(cwd + 4, r.out.find(',', cwd) - cwd - 4);
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        // HOME has to come from the user's account entry, not from root's environment.
        EXPECT_NE(r.out.find("HOME=" + home + ","), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("TOKEN=none"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    user            " + owner + ";\n"), std::string::npos) << r.out;
    }

    // A file of root's in root's folders runs as before.
    const std::string rootDir = dir.Write("root.config.js", probe);
    // The counterpart to the loop: with no user involved there is no notice, the ids are 0/0 and
    // root's environment is passed on.
    auto r = RunDoctor({rootDir}, "", false, "convert");
    EXPECT_EQ(r.out.find("node evaluates it as"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ID=0/0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TOKEN=s3cret"), std::string::npos) << r.out;
}

TEST(HealconfConvert, NodeRunsOnlyForScriptNamesOrConvert) {
    healtest::Scratch dir;
    // A stand-in node that leaves a mark when it is run.
    dir.Write("bin/node", "#!/bin/sh\necho > '" + (dir / "ran") + "'\necho '{}'\n", 0755);
    ScopedEnv path("PATH", dir / "bin");
    // Content that mentions module.exports makes healconf convert, but as JSON.
    auto r = RunDoctor({"pm2/looks-like-js.config"});
    // Read as JSON, this content is invalid, which explains the failing status without node having
    // been started.
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << r.out;
    r = RunDoctor({"pm2/apps.json"}, "", false, "convert");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << r.out;
    RunDoctor({"pm2/common.cjs"});
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
    // The mark is removed so that the last check can only be met by a new run. The same file that
    // was read as JSON above goes to node once convert is asked for by name.
    std::filesystem::remove(dir / "ran");
    RunDoctor({"pm2/looks-like-js.config"}, "", false, "convert");
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

TEST(HealconfConvert, WithoutNode) {
    healtest::Scratch dir;
    // The folder does not exist, so the search for node finds nothing even on machines that have
    // it.
    ScopedEnv path("PATH", dir / "nothing-here");
    auto r = RunDoctor({"pm2/computed.js"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ç196-✗çR- node is needed to evaluate a JavaScript ecosystem file\n  "
                     "ç51-→çR- install node, or export the config to JSON first\n");
}

TEST(HealconfConvert, NodeFailureIsReported) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    auto r = RunDoctor({"pm2/throws.js"});
    EXPECT_EQ(r.status, 1);
    // Only the first line is compared, since the text after it comes from node itself.
    EXPECT_EQ(
        r.out.rfind("ç196-✗çR- node could not evaluate " + (dir / "pm2/throws.js") + ":\n", 0), 0u)
        << r.out;
}

// The command around the conversion, with a conversion that gives a known text.
struct FakeRoad {
    RunOptions o;
    std::string out;
    int calls = 0;
    Converted result;
    explicit FakeRoad(std::string output = {}) {
        o.Command = "convert";
        o.Output = std::move(output);
        // The callback keeps the address of this object, so a FakeRoad must stay where it was
        // built and not be copied or moved.
        o.Out = [this](std::string_view s) { out += s; };
        // Marks what went through the colour translation.
        o.Colorize = [](std::string_view s) { return "<" + std::string(s) + ">"; };
        // A complete worker block, so the check that follows a written file has nothing to report
        // unless a test replaces this text.
        result.text =
            "worker {\n    name api;\n    exec /bin/sh;\n    path /tmp;\n    user root;\n}\n";
        result.apps = 1;
    }
    int Run(const std::string& path) {
        // The callback hands out the stored result, so a test sets it before calling Run. It also
        // checks that the source's JSON and path arrive, which is why these tests use
        // pm2/apps.json.
        return convert(path, o, [this](std::string_view json, std::string_view source) {
            ++calls;
            EXPECT_NE(json.find("\"apps\""), std::string_view::npos);
            EXPECT_TRUE(source.ends_with("apps.json"));
            return result;
        });
    }
};

TEST(HealconfConvert, PrintsTheTextUnchanged) {
    healtest::Scratch dir;
    FakeRoad road;
    EXPECT_EQ(road.Run(dir / "pm2/apps.json"), 0);
    // No angle brackets may appear here. The converted configuration is data, and sending it
    // through the colour translation could alter it.
    EXPECT_EQ(road.out, road.result.text);

    FakeRoad none;
    // A result without apps is a warning with status 1, not an empty configuration printed as a
    // success.
    none.result = Converted{};
    EXPECT_EQ(none.Run(dir / "pm2/apps.json"), 1);
    EXPECT_EQ(none.out, "<ç214-⚠çR- No apps found in ç6-" + (dir / "pm2/apps.json") + "çR-\n>");

    FakeRoad bad;
    // The text and the app count are still set, so this shows that an error takes precedence and
    // nothing of the text is printed.
    bad.result.error = "bad JSON";
    EXPECT_EQ(bad.Run(dir / "pm2/apps.json"), 1);
    EXPECT_EQ(bad.out, "<ç196-✗çR- bad JSON\n>");
}

TEST(HealconfConvert, WritesTheOutputAtomicallyAndChecksIt) {
    healtest::Scratch dir;
    FakeRoad road("out.conf");
    EXPECT_EQ(road.Run(dir / "pm2/apps.json"), 0) << road.out;
    EXPECT_EQ(kivtest::ReadFile(dir / "out.conf"), road.result.text);
    EXPECT_NE(road.out.find("<ç82-✔çR- Wrote ç6-1 workerçR- block(s) → ç6-" + (dir / "out.conf") +
                            "çR-\n  ç51-→çR- Review the WARN comments, then ç11-sudo kiv load " +
                            (dir / "out.conf") + "çR-\n\n>"),
              std::string::npos)
        << road.out;
    // The check is a second step whose lines reach the output separately, each in its own pair of
    // brackets.
    EXPECT_NE(road.out.find("<Checking ç6-out.confçR-\n><ç82-✔çR- nothing to heal\n>"),
              std::string::npos)
        << road.out;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.conf").c_str(), &st), 0);
    // Only the permission bits are compared. A file that did not exist before is created with
    // 0640, so it is not readable by others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The written file is checked, never fixed: its errors give status 1.
    FakeRoad broken("broken.conf");
    // Even with the answer to every fix given in advance, the text on disk must stay as converted.
    // The block below has no name, which is an error the check reports.
    broken.o.Yes = true;
    broken.result.text = "worker {\n    exec /bin/sh;\n}\n";
    EXPECT_EQ(broken.Run(dir / "pm2/apps.json"), 1);
    EXPECT_EQ(kivtest::ReadFile(dir / "broken.conf"), broken.result.text);

    // An existing file keeps its mode.
    dir.Write("kept.conf", "old\n", 0600);
    FakeRoad kept("kept.conf");
    EXPECT_EQ(kept.Run(dir / "pm2/apps.json"), 0);
    ASSERT_EQ(::stat((dir / "kept.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link at the output path is refused; its target stays as it was.
    const std::string victim = dir.Write("victim", "precious\n", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "link.conf").c_str()), 0);
    FakeRoad link("link.conf");
    // Following the link would overwrite whatever it points to, so the run fails and the victim
    // file is read back to prove that it is unchanged.
    EXPECT_EQ(link.Run(dir / "pm2/apps.json"), 1);
    EXPECT_NE(link.out.find("<ç196-✗çR- could not write " + (dir / "link.conf") + ": "),
              std::string::npos)
        << link.out;
    EXPECT_EQ(kivtest::ReadFile(victim), "precious\n");
}

TEST(HealconfConvert, OutputKeepsItsOwner) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivheal");
    healtest::Scratch dir;
    const std::string out = dir.Write("out.conf", "old\n", 0644);
    // The command runs as root while the existing output belongs to a user. A replacement file
    // would end up as root's unless the old owner and group were carried over.
    ASSERT_EQ(::chown(out.c_str(), user.uid, user.gid), 0);
    FakeRoad road("out.conf");
    EXPECT_EQ(road.Run(dir / "pm2/apps.json"), 0) << road.out;
    struct stat st {};
    // Unlike stat, lstat looks at the path itself, so a link left in place of the file would not
    // pass for it.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    // The existing mode is kept here, instead of the 0640 that a new file receives.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(kivtest::ReadFile(out), road.result.text);
}

TEST(HealconfConvert, PrintsOrWritesAndChecksTheOutput) {
    if (!ConversionBuilt()) GTEST_SKIP() << "the conversion is not linked into this build";
    healtest::Scratch dir;
    auto printed = RunDoctor({"pm2/apps.json"}, "", false, "convert");
    EXPECT_EQ(printed.status, 0) << printed.out;
    const std::string src = dir / "pm2/apps.json";
    // The expected text comes from calling the conversion directly with the same content, path and
    // owner, so the command may neither add to it nor change it.
    EXPECT_EQ(printed.out,
              commands::ConvertPM2(kivtest::ReadFile(src), src, commands::OwnerName(src)).text);

    // Here the output is the second plain argument; the refused case below names it with --output,
    // so both ways are covered.
    auto written = RunDoctor({"pm2/apps.json", "out.conf"}, "", false, "convert");
    EXPECT_NE(written.out.find("ç82-✔çR- Wrote ç6-1 workerçR- block(s) → ç6-" + (dir / "out.conf")),
              std::string::npos)
        << written.out;
    EXPECT_NE(written.out.find("Checking ç6-out.confçR-"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A link at the output path is refused and its target left alone.
    const std::string victim = dir.Write("victim", "precious\n", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "link.conf").c_str()), 0);
    auto refused = RunDoctor({"pm2/apps.json", "--output", "link.conf"}, "", false, "convert");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("could not write " + (dir / "link.conf")), std::string::npos);
    EXPECT_EQ(kivtest::ReadFile(victim), "precious\n");
}

} // namespace
} // namespace kiv::healconf
