/*
 * Tests how the daemon merges its root config files and acts on the result. Parsed files go into a
 * process-wide merge in which later files win; the dashboard, the loader and the reload logic then
 * read that merge. Outside effects pass through the replaceable functions in seams(), which the
 * tests swap for fakes that record calls. Because seams, ConfigFile and the merge are shared by
 * the whole process, the fixture saves or clears them around each test. The last test drives
 * ConfigPoller by hand, tick by tick, without a thread or a delay.
 */
#include "daemon/rootconfig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "capture.hpp"
#include "daemon/seams.hpp"
#include "global/cli.hpp"
#include "global/config.hpp"
#include "global/paths.hpp"
#include "support.hpp"

using namespace kiv;
using namespace kiv::daemon;
using namespace std::chrono_literals;

namespace {

// A parse failure is recorded as a test failure and an empty Config is returned, so the test
// carries on without reading a missing value.
Config parse(const std::string& text) {
    config_parser::VisitedFiles visited;
    auto c = config_parser::Parse(text, "/", visited);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : Config{};
}

// Restores the seams and the merge state after each test.
class RootConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = seams();
        savedConfigFile = global::ConfigFile;
        resetRootConfigs();
    }
    void TearDown() override {
        // The fakes capture this fixture and locals of the test body, so they must be gone before
        // another test runs.
        seams() = saved;
        global::ConfigFile = savedConfigFile;
        resetRootConfigs();
    }
    // A dashboard fake that records its calls.
    void FakeGUI() {
        // guiBind is the fake's whole state: empty means stopped, otherwise it holds the running
        // address.
        auto& s = seams();
        s.GuiIsRunning = [this] { return !guiBind.empty(); };
        s.GuiBindSpec = [this] { return guiBind; };
        s.GuiStart = [this](const std::string& b) -> Result<void> {
            calls.push_back("start " + b);
            // Addresses starting with 10. stand for a failing listen. The call is already recorded
            // by then, but guiBind stays unchanged.
            if (b.rfind("10.", 0) == 0) return Fail("listen tcp " + b + ": refused");
            guiBind = b;
            return Ok();
        };
        s.GuiStop = [this] {
            calls.push_back("stop");
            guiBind.clear();
        };
        s.GuiSetPassword = [this](const std::string& p) { calls.push_back("password " + p); };
    }

    Seams saved;
    std::string savedConfigFile;
    LogCapture logs;
    std::string guiBind;
    std::vector<std::string> calls;
    kivtest::TempDir dir;
};

} // namespace

TEST_F(RootConfigTest, LaterFilesWinAndOverridesAreLogged) {
    std::map<std::string, Config> cfgs = {
        {"/home/u/.kiv/config.conf",
         parse("daemon { gui_port 8080; gui_bind 0.0.0.0; } telemetry off; worker { name a; }")},
        {"/etc/kiv/kiv.conf", parse("daemon { gui_port 9090; gui_bind 0.0.0.0; } remote_logging "
                                    "true; worker { name b; }")},
    };
    // The vector sets the precedence, not the map, whose sorted keys would put /etc before /home.
    // Only gui_port differs between the files, so it alone is logged, and the worker blocks are
    // left out of the merge.
    Config m = mergeRootConfigs({"/home/u/.kiv/config.conf", "/etc/kiv/kiv.conf"}, cfgs);
    EXPECT_EQ(m.GetString("daemon:gui_port"), "9090");
    EXPECT_EQ(m.GetString("daemon:gui_bind"), "0.0.0.0");
    EXPECT_EQ(m.GetString("telemetry"), "off");
    EXPECT_EQ(m.GetString("remote_logging"), "true");
    EXPECT_FALSE(m.Has("worker"));
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << "the same value in both files logs nothing";
    EXPECT_EQ(lines[0], "DAEMON config: daemon:gui_port from /etc/kiv/kiv.conf overrides the "
                        "value set in /home/u/.kiv/config.conf");
}

TEST_F(RootConfigTest, MergeIsOneLevelDeep) {
    std::map<std::string, Config> cfgs = {
        {"a", parse("daemon { x 1; deep { p 1; q 2; } } plain 1; list a; list b;")},
        // Repeated blocks: the later one wins inside the file, silently.
        {"b", parse("daemon { y 2; } daemon { y 3; deep { p 9; } } plain { k v; }")},
    };
    // Inside daemon the keys merge one by one: x comes from a, y from the second block of b. The
    // nested deep block is taken whole from b, so q from a disappears. Repeated plain values such
    // as list are kept together.
    Config m = mergeRootConfigs({"a", "b"}, cfgs);
    EXPECT_EQ(m.GetString("daemon:x"), "1");
    EXPECT_EQ(m.GetString("daemon:y"), "3");
    EXPECT_EQ(m.GetString("daemon:deep:p"), "9");
    EXPECT_EQ(m.GetString("daemon:deep:q"), "") << "a nested block is replaced whole";
    EXPECT_EQ(m.GetString("plain:k"), "v") << "a plain value gives way to a block";
    EXPECT_EQ(m.GetStrings("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(logs.Has("DAEMON config: daemon:deep from b overrides the value set in a"));
    // The change of y from 2 to 3 happens inside b alone, and only overrides between files are
    // logged.
    EXPECT_FALSE(logs.Has("daemon:y from b overrides"));
}

TEST_F(RootConfigTest, ReloadKeepsOrderEvenUnderAnotherSpelling) {
    std::string user = dir.Write("home/.kiv/config.conf", "");
    std::string sys = dir.Write("etc/kiv.conf", "");
    mergeRootConfig(user, parse("daemon { gui_port 8080; }"));
    mergeRootConfig(sys, parse("daemon { gui_port 9090; }"));
    EXPECT_EQ(global::GetDaemonConfig()->GetString("daemon:gui_port"), "9090");
    // The reloaded file keeps its first place in the order, so 9090 from the second file still
    // wins. Appending it anew would let 7070 through.
    mergeRootConfig(user, parse("daemon { gui_port 7070; }"));
    EXPECT_EQ(global::GetDaemonConfig()->GetString("daemon:gui_port"), "9090");
    // After the double slash and the dot parts are resolved, this is the same path as user.
    std::string odd = dir.path() + "//home/./.kiv/../.kiv/config.conf";
    mergeRootConfig(odd, parse("daemon { gui_port 6060; }"));
    EXPECT_EQ(global::GetDaemonConfig()->GetString("daemon:gui_port"), "9090")
        << "a second spelling of the per-user file was merged as a further file";
}

TEST_F(RootConfigTest, EnsureGUIFollowsTheConfig) {
    FakeGUI();
    auto apply = [&](const std::string& text) {
        // The same name is used each time, so every call replaces the previous config instead of
        // adding a file. The parsed config is passed directly and nothing is written to disk.
        mergeRootConfig(dir / "c.conf", parse(text));
        ensureGUI();
    };
    // An address without a port, or port 0, does not start the dashboard.
    apply("daemon { gui_bind 0.0.0.0; }");
    apply("daemon { gui_port 0; }");
    EXPECT_TRUE(calls.empty());
    apply("daemon { gui_port 8080; }");
    apply("daemon { gui_port 8080; gui_password s3cret; }");
    apply("daemon { gui_port 8081; }");
    apply("daemon { gui_port 0; }"); // leaves the running dashboard alone
    EXPECT_EQ(calls, (std::vector<std::string>{"start 127.0.0.1:8080", "password s3cret", "stop",
                                               "start 127.0.0.1:8081"}));
    EXPECT_TRUE(logs.Has("DAEMON GUI bind changed by config reload (127.0.0.1:8080 → "
                         "127.0.0.1:8081), restarting GUI"));
    EXPECT_FALSE(logs.Has("s3cret"));
    calls.clear();
    apply("daemon { gui_port 80; gui_bind 10.0.0.1; }");
    EXPECT_TRUE(logs.Has("GUI: listen tcp 10.0.0.1:80: refused"));
}

TEST_F(RootConfigTest, LoaderReadsUserFileThenPollerOnlyForTrue) {
    FakeGUI();
    std::vector<std::string> loaded;
    seams().Cli_Load = [&](global::CLI& cli) {
        loaded.push_back(cli.Path + " " + cli.Params.at(0) + (cli.Root ? " root" : "") +
                         (cli.Done ? " done" : ""));
        // The two newlines at the end check that they are trimmed before the reply reaches the
        // log.
        cli.Write("loaded\n\n", false);
    };
    int relay = 0;
    seams().EnsureKIVNetwork = [&] { ++relay; };

    global::ConfigFile = dir / "missing.conf";
    bool poller = false;
    loadRootConfigs([&] { poller = true; });
    EXPECT_TRUE(global::GetDaemonConfig()->empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(relay, 0) << "no root file: neither dashboard nor relay is touched";

    global::ConfigFile = dir.Write("u/config.conf", "daemon { auto_reload yes; gui_port 9; }");
    // The value yes does not count as true here, so the poller callback must stay unused.
    loadRootConfigs([&] { poller = true; });
    EXPECT_FALSE(poller);
    ASSERT_FALSE(loaded.empty());
    // The division binds tighter than the plus, so this is the file's directory, a space and the
    // file itself. No suffix follows, so both Root and Done must be false.
    EXPECT_EQ(loaded[0], dir / "u" + " " + global::ConfigFile);
    EXPECT_TRUE(logs.Has("loaded")) << "internal runs reply to the process log";
    EXPECT_FALSE(logs.Has("loaded\n"));
    EXPECT_EQ(calls.at(0), "start 127.0.0.1:9");
    EXPECT_GE(relay, 1);

    global::ConfigFile = dir.Write("u/config.conf", "daemon { auto_reload true; }");
    loadRootConfigs([&] { poller = true; });
    EXPECT_TRUE(poller);

    // A file that does not parse keeps the earlier merge and is still handed to the loader.
    size_t before = loaded.size();
    // The missing semicolon after 1 makes this text fail to parse.
    global::ConfigFile = dir.Write("u/config.conf", "daemon { gui_port 1 }");
    loadRootConfigs(nullptr);
    // The value true comes from the previous load, which shows that the failed parse did not clear
    // the merge.
    EXPECT_EQ(global::GetDaemonConfig()->GetString("daemon:auto_reload"), "true");
    EXPECT_EQ(loaded.size(), before + 1);
}

TEST_F(RootConfigTest, ReloadAllUsesDeclaringFilesElseTheUserFile) {
    std::vector<std::string> reloaded;
    seams().Cli_Reload = [&](global::CLI& cli) { reloaded.push_back(cli.Params.at(0)); };
    std::string a = dir.Write("a.conf", ""), b = dir.Write("b.conf", "");
    global::ConfigFile = dir.Write("user.conf", "");
    seams().RegisteredConfFiles = [] { return std::vector<std::string>{}; };
    reloadAllConfigs();
    EXPECT_EQ(reloaded, (std::vector<std::string>{global::ConfigFile}));
    reloaded.clear();
    seams().RegisteredConfFiles = [&] { return std::vector<std::string>{a, "", b, a}; };
    reloadAllConfigs();
    // Empty names and repeats are dropped and the first-seen order is kept. The user file is
    // reloaded only when no file is registered, yet it is always on the watch list, here in last
    // place.
    EXPECT_EQ(reloaded, (std::vector<std::string>{a, b}));
    EXPECT_EQ(watchedConfigFiles(), (std::vector<std::string>{a, b, global::ConfigFile}));
}

TEST_F(RootConfigTest, PollerReloadsOnMtimeOrSizeChange) {
    std::string a = dir.Write("a.conf", "x");
    std::string late = dir / "late.conf";
    std::vector<std::string> events, reloads;
    seams().EmitWorkerLog = [&](std::string_view e, std::string_view w, int i, int pid,
                                std::string_view d) {
        events.push_back(std::string(e) + "|" + std::string(w) + "|" + std::to_string(i) + "|" +
                         std::to_string(pid) + "|" + std::string(d));
    };
    ConfigPoller p(
        [&] {
            return std::vector<std::string>{a, late};
        },
        [&](const std::string& f) { reloads.push_back(f); });
    // Prime records the present state as the baseline, so the first Tick finds no change. The file
    // late.conf does not exist yet and has nothing to record.
    p.Prime();
    p.Tick();
    EXPECT_TRUE(reloads.empty());

    // Same size, new modification time.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 678}};
    // UTIME_OMIT leaves the access time alone. The new modification time lies far in the past, so
    // the poller has to react to any difference, not just to a newer time.
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), ts, 0), 0);
    p.Tick();
    EXPECT_EQ(reloads, (std::vector<std::string>{a}));
    // The event belongs to no worker: the name is empty, the index is -1 and the pid is 0.
    EXPECT_EQ(events, (std::vector<std::string>{"watch_reload||-1|0|" + a}));
    EXPECT_TRUE(logs.Has("DAEMON auto-reloading config: " + a));

    // Created after the poller started: recorded first, reloaded at its next change.
    dir.Write("late.conf", "1");
    p.Tick();
    EXPECT_EQ(reloads.size(), 1u);
    // Growing from 1 to 2 bytes makes the change visible even if both writes get the same
    // timestamp.
    dir.Write("late.conf", "12");
    p.Tick();
    EXPECT_EQ(reloads.back(), late);

    // Unreadable for a while: skipped, its record kept.
    ::unlink(late.c_str());
    p.Tick();
    // The count stays at 2, one reload for each file, so a vanished file triggers nothing.
    EXPECT_EQ(reloads.size(), 2u);
}
