// Scans as a root daemon runs them: the project is read as the worker's user, and the
// interpreters on this machine answer through supervision's probe as that user. Nothing the
// project holds runs, and nothing only root may read shows in a hint.
#include <sys/stat.h>

#include <string>

#include "helpers.hpp"
#include "workers/worker.hpp"

using namespace kiv::augur;
using augurtest::ScriptedProbe;
using kivtest::TestUser;

namespace {

enum FileKind { Regular, RootOnly, LinkToSecret, LinkToReadable };

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// A fixture project owned by the test user, and supervision's probe for a worker that runs
// there as that user.
class AsWorkerUser : public ::testing::Test {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        user = kivtest::EnsureUser("kivaugur");
    }

    std::string project(const std::string& fixture) {
        const std::string dir = augurtest::copyFixture(tmp, fixture);
        augurtest::chownTree(dir, user.uid, user.gid);
        return dir;
    }

    DiagnoseInput input(const std::string& exec, const std::string& dir,
                        std::vector<std::string> args = {}) {
        worker = std::make_shared<kiv::workers::Worker>();
        worker->Edit()->User = user.name;
        worker->Edit()->Path = dir;
        DiagnoseInput in;
        in.Exec = exec;
        in.Args = std::move(args);
        in.Path = dir;
        in.User = user.name;
        in.Deep = true;
        in.Probe = kiv::workers::probeFor(worker);
        return in;
    }

    // A file only root may read.
    static void rootOnly(const std::string& path, const std::string& content) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(content.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    TestUser user;
    kivtest::TempDir tmp;
    kiv::workers::WorkerPtr worker;
};

} // namespace

TEST_F(AsWorkerUser, NodeProbeResolvesFromTheProjectAndRunsNoneOfIt) {
    AUGUR_REQUIRE_PROGRAM("node");
    const std::string root = project("node");
    const std::string app = root + "/app";
    auto in = input("node", app, {"server.js"});
    auto hints = scanNode(in);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].Text, "ç11-augurçR- — also missing (ç11-2çR-): ç11-kiv-absent-one "
                             "kiv-absent-multiçR-   → ç11-cd " +
                                 app + " && npm install kiv-absent-one kiv-absent-multiçR-");

    // Even a name that looks like an option reaches node only after "--": it is looked up,
    // never obeyed (node would otherwise load "evil" before the script).
    EXPECT_EQ(probeNodeModules(in.Probe, {"--require=evil", "express"}), (Names{"--require=evil"}));
    EXPECT_FALSE(exists(root + "/EVIL_RAN")) << "node_modules/evil was loaded";
}

TEST_F(AsWorkerUser, PythonProbeFindsModulesWithoutImportingThem) {
    AUGUR_REQUIRE_PROGRAM("python3");
    const std::string dir = project("python");
    auto in = input("python3", dir);
    auto hints = scanPython(in);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_TRUE(contains(hints[0].Text, " kiv_absent_req ")) << hints[0].Text;
    EXPECT_TRUE(contains(hints[0].Text, " kiv_absent_from")) << hints[0].Text;
    EXPECT_FALSE(contains(hints[0].Text, "sideeffect")) << "the project's own module is found";
    EXPECT_FALSE(contains(hints[0].Text, " xml")) << hints[0].Text;

    // A lookup that raises ("__main__" has no spec under -c) counts as missing; dotted names
    // are looked up part by part.
    EXPECT_EQ(probePythonModules(in.Probe, {"__main__", "sideeffect", "kiv_absent_mod", "xml.etree",
                                            "xml.kiv_nosuch"}),
              (Names{"__main__", "kiv_absent_mod", "xml.kiv_nosuch"}));
    EXPECT_FALSE(exists(dir + "/IMPORTED")) << "the probe imported the project's module";
}

TEST_F(AsWorkerUser, PerlProbeReportsWhatDoesNotLoad) {
    AUGUR_REQUIRE_PROGRAM("perl");
    const std::string dir = project("perl");
    auto hints = scanPerl(input("perl", dir, {"app.pl"}));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_TRUE(contains(hints[0].Text, "Foo::Bar")) << hints[0].Text;
    EXPECT_TRUE(contains(hints[0].Text, "Kiv::Absent::Module")) << hints[0].Text;
    EXPECT_FALSE(contains(hints[0].Text, "Data::Dumper")) << "a core module loads";
    EXPECT_TRUE(contains(hints[0].Text, "&& cpan ")) << hints[0].Text;
}

TEST_F(AsWorkerUser, ProbeOutputIsCappedAtOneMebibyte) {
    auto in = input("sh", tmp.path());
    auto out = in.Probe("/bin/sh", {"-c", "head -c 3000000 /dev/zero; echo done >&2"});
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.output.size(), 1048576u) << "the rest is read and dropped";
}

// What the worker's user cannot read gives no names; links are refused even to a readable
// file; and names that would lead outside the project are never reported.
TEST_F(AsWorkerUser, TheProjectIsReadAsTheWorkersUser) {
    const std::string secretDir = tmp / "secret";
    ASSERT_EQ(::mkdir(secretDir.c_str(), 0700), 0);
    rootOnly(secretDir + "/deps.json", R"({"dependencies": {"kiv-root-secret": "1"}})");
    const std::string readable = tmp.Write("readable.json", R"({"dependencies": {"kiv-x": "1"}})");

    const struct {
        const char* what;
        const char* file;
        std::string content;
        FileKind kind;
        std::vector<Hint> (*scan)(const DiagnoseInput&);
        bool hint;
    } cases[] = {
        {"readable requirements.txt", "requirements.txt", "kiv_absent\n", Regular, scanPython,
         true},
        {"root-only requirements.txt", "requirements.txt", "kiv_root_secret\n", RootOnly,
         scanPython, false},
        {"root-only entry script", "main.py", "import kiv_root_secret\n", RootOnly, scanPython,
         false},
        {"readable package.json", "package.json", R"({"dependencies": {"kiv-absent": "1"}})",
         Regular, scanNode, true},
        {"root-only package.json", "package.json", R"({"dependencies": {"kiv-root-secret": "1"}})",
         RootOnly, scanNode, false},
        {"package.json linked to a root-only file", "package.json", "", LinkToSecret, scanNode,
         false},
        {"package.json linked to a readable file", "package.json", "", LinkToReadable, scanNode,
         false},
        {"a key leading outside", "package.json",
         R"({"dependencies": {"../../outside": "1", "/etc/x": "1"}})", Regular, scanNode, false},
        {"root-only composer.json", "composer.json", R"({"require": {"kiv/secret": "1"}})",
         RootOnly, scanPHP, false},
        {"root-only Gemfile.lock", "Gemfile.lock", "GEM\n  specs:\n    kiv-secret (1)\n", RootOnly,
         scanRuby, false},
    };
    for (const auto& c : cases) {
        kivtest::TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
        const std::string path = dir / c.file;
        switch (c.kind) {
        case Regular:
            dir.Write(c.file, c.content);
            ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
            break;
        case RootOnly:
            rootOnly(path, c.content);
            break;
        case LinkToSecret:
            ASSERT_EQ(::symlink((secretDir + "/deps.json").c_str(), path.c_str()), 0);
            break;
        case LinkToReadable:
            ASSERT_EQ(::symlink(readable.c_str(), path.c_str()), 0);
            break;
        }
        ScriptedProbe probe;
        probe.answer = [](const ScriptedProbe::Call& call) {
            std::string out;
            for (const auto& n : ScriptedProbe::names(call))
                out += n + "\n";
            return kiv::workers::ProbeOutput{out, ""}; // whatever it is asked is missing
        };
        DiagnoseInput in;
        in.Path = dir.path();
        in.User = user.name;
        in.Probe = probe.fn();
        in.Args = {"main.py"};
        const auto hints = c.scan(in);
        EXPECT_EQ(hints.size(), c.hint ? 1u : 0u) << c.what;
        for (const auto& h : hints) {
            EXPECT_FALSE(contains(h.Text, "secret")) << c.what;
            EXPECT_FALSE(contains(h.Text, "outside")) << c.what;
        }
        for (const auto& call : *probe.calls)
            for (const auto& n : ScriptedProbe::names(call))
                EXPECT_FALSE(contains(n, "secret")) << c.what << ": probed " << n;
    }
}

TEST_F(AsWorkerUser, ARootDaemonWithoutAUserScansNothing) {
    // No user configured and a directory owned by root: the launch refuses to guess, and so
    // does the scan. The owner of a directory that is not root's is the user.
    kivtest::TempDir rootsDir;
    rootsDir.Write("package.json", R"({"dependencies": {"kiv-absent": "1"}})");
    auto at = [](const std::string& path, const std::string& user) {
        return augurtest::inputWith([&](DiagnoseInput& in) {
            in.Path = path;
            in.User = user;
        });
    };
    EXPECT_TRUE(scanNode(at(rootsDir.path(), "")).empty());
    EXPECT_EQ(scanNode(at(rootsDir.path(), "root")).size(), 1u);

    const std::string owned = project("node") + "/broken";
    EXPECT_EQ(scanNode(at(owned, "")).size(), 1u);
    EXPECT_TRUE(scanNode(at(owned, "kiv-no-such-user")).empty());
}
