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
#include "support.hpp"

namespace kiv::healconf {
namespace {

using namespace std::chrono_literals;
using healtest::RunDoctor;

std::string NodeOrSkip() {
    auto node = lookPath("node");
    return node ? *node : std::string();
}

#define REQUIRE_NODE(var)                                                                          \
    const std::string var = NodeOrSkip();                                                          \
    if (var.empty()) GTEST_SKIP() << "node is not installed"

bool ConversionBuilt() {
    return commands::ConvertPM2("{\"apps\":[]}", "x.json", "").error != "conversion not built";
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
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
        auto run = evaluateWithNode(node, dir / c.file, 20s, 8 << 20);
        EXPECT_EQ(run.error, "") << c.file;
        EXPECT_EQ(run.out, c.expected) << c.file;
    }
}

TEST(HealconfNode, ThePathIsAnArgumentNotProgramText) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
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
    EXPECT_NE(thrown.error.find("ecosystem exploded"), std::string::npos) << thrown.error;

    const auto started = std::chrono::steady_clock::now();
    auto flood = evaluateWithNode(node, dir / "pm2/flood.js", 20s, 8 << 20);
    EXPECT_EQ(flood.error, "node wrote more than 8 MiB");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    auto missing = evaluateWithNode(node, dir / "pm2/none.js", 20s, 8 << 20);
    EXPECT_NE(missing.error.find("none.js"), std::string::npos) << missing.error;
}

TEST(HealconfNode, ARunThatNeverEndsIsKilledWithItsGroup) {
    REQUIRE_NODE(node);
    healtest::Scratch dir;
    ScopedEnv pidfile("KIV_TEST_PIDFILE", dir / "child.pid");
    // Long enough for node to start and write its pid on a loaded machine.
    auto run = evaluateWithNode(node, dir / "pm2/forever.js", 6000ms, 8 << 20);
    EXPECT_EQ(run.error, "node did not finish within 6 s");
    const std::string pid = kivtest::ReadFile(dir / "child.pid");
    ASSERT_FALSE(pid.empty());
    // The grandchild went with the group: gone, or a zombie waiting for its new parent.
    EXPECT_TRUE(kivtest::Eventually(
        [&] {
            const std::string stat = kivtest::ReadFile("/proc/" + pid + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        30s));
}

TEST(HealconfConvert, NodeRunsOnlyForScriptNamesOrConvert) {
    healtest::Scratch dir;
    // A stand-in node that leaves a mark when it is run.
    dir.Write("bin/node", "#!/bin/sh\necho > '" + (dir / "ran") + "'\necho '{}'\n", 0755);
    ScopedEnv path("PATH", dir / "bin");
    // Content that mentions module.exports makes healconf convert, but as JSON.
    auto r = RunDoctor({"pm2/looks-like-js.config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << r.out;
    r = RunDoctor({"pm2/apps.json"}, "", false, "convert");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << r.out;
    RunDoctor({"pm2/common.cjs"});
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
    std::filesystem::remove(dir / "ran");
    RunDoctor({"pm2/looks-like-js.config"}, "", false, "convert");
    EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

TEST(HealconfConvert, WithoutNode) {
    healtest::Scratch dir;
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
        o.Out = [this](std::string_view s) { out += s; };
        // Marks what went through the colour translation.
        o.Colorize = [](std::string_view s) { return "<" + std::string(s) + ">"; };
        result.text =
            "worker {\n    name api;\n    exec /bin/sh;\n    path /tmp;\n    user root;\n}\n";
        result.apps = 1;
    }
    int Run(const std::string& path) {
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
    EXPECT_EQ(road.out, road.result.text);

    FakeRoad none;
    none.result = Converted{};
    EXPECT_EQ(none.Run(dir / "pm2/apps.json"), 1);
    EXPECT_EQ(none.out, "<ç214-⚠çR- No apps found in ç6-" + (dir / "pm2/apps.json") + "çR-\n>");

    FakeRoad bad;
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
    EXPECT_NE(road.out.find("<Checking ç6-out.confçR-\n><ç82-✔çR- nothing to heal\n>"),
              std::string::npos)
        << road.out;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The written file is checked, never fixed: its errors give status 1.
    FakeRoad broken("broken.conf");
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
    ASSERT_EQ(::chown(out.c_str(), user.uid, user.gid), 0);
    FakeRoad road("out.conf");
    EXPECT_EQ(road.Run(dir / "pm2/apps.json"), 0) << road.out;
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(kivtest::ReadFile(out), road.result.text);
}

TEST(HealconfConvert, PrintsOrWritesAndChecksTheOutput) {
    if (!ConversionBuilt()) GTEST_SKIP() << "the conversion is not linked into this build";
    healtest::Scratch dir;
    auto printed = RunDoctor({"pm2/apps.json"}, "", false, "convert");
    EXPECT_EQ(printed.status, 0) << printed.out;
    const std::string src = dir / "pm2/apps.json";
    EXPECT_EQ(printed.out,
              commands::ConvertPM2(kivtest::ReadFile(src), src, commands::OwnerName(src)).text);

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
