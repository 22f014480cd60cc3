/*
 * Runs Cli_Update on recorded command lines against workers held in the global registry, then
 * compares the reply text, the failure flag and the worker's settings. The fixture empties that
 * registry around each test, because the command finds its target there by name. A first table
 * shows what single options do to the settings, a second shows that a refused line leaves the
 * worker untouched, and the last test starts real processes to follow a reload and a change of
 * instance count.
 */
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "global/ids.hpp"
#include "handlers/handlers.hpp"
#include "recorder.hpp"
#include "support.hpp"
#include "workers/launch.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {
namespace {

using namespace std::chrono_literals;
using kivtest::Recorder;
using workers::Worker;

class UpdateTest : public ::testing::Test {
protected:
    // Serves as the worker's Path and holds its log file. It is a fixture member, so it outlives
    // TearDown and the folder is still there while workers are being stopped.
    kivtest::TempDir dir;

    void SetUp() override { clearRegistry(); }
    void TearDown() override {
        // A worker left running by a test would keep its sleep process alive, so it is stopped
        // before the registry, the only list TearDown has of them, is emptied.
        for (const auto& w : workers::RegistrySnapshot())
            if (w->GetStatus() != workers::StatusStopped) w->Stop();
        clearRegistry();
    }
    static void clearRegistry() {
        // The lock is taken here, so callers must not hold registryMutex already.
        std::lock_guard lk(workers::registryMutex);
        workers::workerRegistry.clear();
    }

    // A stopped worker with the settings `run /bin/sleep 30` gives.
    WorkerPtr addWorker(const std::string& name = "web") {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = name;
        w->Edit()->Prefix = name;
        w->ID = global::RandomHash();
        w->Edit()->Exec = "/bin/sleep";
        w->Edit()->Args = {"30"};
        w->Edit()->Path = dir.path();
        {
            auto e = w->Edit();
            // Both streams share one file, dir/web.log for the default name. The rename case below
            // relies on this path to show that a new name does not move the log.
            e->LogFile = e->ErrorLogFile = dir / (name + ".log");
        }
        w->Status = "stopped";
        w->Edit()->Instances = 1;
        w->Edit()->TrustProxy = true;
        w->Edit()->StartupGrace = 100;
        // Registration comes last, so the registry receives a worker whose name, command and
        // status are already filled in.
        workers::RegisterWorker(w);
        return w;
    }
};

const std::string kUpdated = "ç82-✔çR- Worker ç6-webçR- updated\n";
const std::string kNothing = "ç214-⚠çR- No recognised flags provided\n  ç51-→çR- Run ç11-kiv "
                             "--help --fullçR- for all available flags\n";

TEST_F(UpdateTest, OptionsChangeTheWorkerByTheirKind) {
    using Check = std::function<void(Worker&)>;
    // Each row gives the option words, whether they count as a change, and the settings to expect
    // afterwards. The range depends on the option: 9000000000 does not fit in 32 bits and is
    // turned down by -restart_delay, yet -max_conns takes it.
    struct Case {
        std::vector<std::string> words; // after "--no-restart"
        // Selects the expected reply and the expected owner. A value can count as a change
        // although nothing usable was in it: "x" for the exit codes empties the list and still
        // reports an update.
        bool changed;
        Check check;
    } cases[] = {
        {{}, false, [](Worker& w) { EXPECT_EQ(w.Settings()->Instances, 1); }},
        {{"-instances", "0"}, false, [](Worker& w) { EXPECT_EQ(w.Settings()->Instances, 1); }},
        {{"-instances", "3"},
         true,
         [](Worker& w) {
             // The setting is raised on a stopped worker, and TotalChildren must follow it to 3
             // although no child process exists.
             EXPECT_EQ(w.Settings()->Instances, 3);
             EXPECT_EQ(w.GetInfo().TotalChildren, 3);
         }},
        {{"-env", "A=1;;B=2"},
         true,
         [](Worker& w) {
             // The text is split at ";" and empty pieces are dropped, so three pieces give two
             // entries. The earlier OLD=1 is gone because the option replaces the list instead of
             // adding to it.
             EXPECT_EQ(w.Settings()->Env, (std::vector<std::string>{"A=1", "B=2"}));
         }},
        {{"-restart_on_exit_codes", "x"},
         true,
         [](Worker& w) { EXPECT_TRUE(w.Settings()->RestartOnExitCodes.empty()); }},
        {{"-depends_on", "db, cache,"},
         true,
         [](Worker& w) {
             // Spaces around a name are trimmed and the empty piece after the last comma is
             // dropped.
             EXPECT_EQ(w.Settings()->DependsOn, (std::vector<std::string>{"db", "cache"}));
         }},
        {{"-log"},
         false,
         [](Worker& w) { EXPECT_EQ(w.Settings()->LogFile, w.Settings()->ErrorLogFile); }},
        // A blank value leaves the next word to be read as an option.
        {{"-log", "  ", "--restart"},
         true,
         [](Worker& w) {
             EXPECT_TRUE(w.Settings()->RestartOnEnd);
             EXPECT_EQ(w.Settings()->LogFile, w.Settings()->ErrorLogFile);
         }},
        {{"-user", " bob "}, true, [](Worker& w) { EXPECT_EQ(w.Settings()->User, "bob"); }},
        {{"stray", "-watch", "src"},
         true,
         [](Worker& w) { EXPECT_EQ(w.Settings()->Watch, "src"); }},
        {{"-log_max_size", "0"}, true, [](Worker& w) { EXPECT_EQ(w.Settings()->LogMaxSize, 0); }},
        {{"-log_max_size", "10X"},
         false,
         [](Worker& w) { EXPECT_EQ(w.Settings()->LogMaxSize, 1024); }},
        {{"-kill_mode", "TREE"},
         true,
         [](Worker& w) { EXPECT_EQ(w.Settings()->KillMode, "group"); }},
        {{"-kill_mode", "other"}, false, [](Worker& w) { EXPECT_EQ(w.Settings()->KillMode, ""); }},
        {{"-max_restarts", "-5"},
         true,
         [](Worker& w) { EXPECT_EQ(w.Settings()->MaxRestarts, -5); }},
        {{"-restart_delay", "9000000000"},
         false,
         [](Worker& w) { EXPECT_EQ(w.Settings()->RestartDelay, 0); }},
        {{"-max_conns", "9000000000"},
         true,
         [](Worker& w) { EXPECT_EQ(w.Settings()->MaxConns, 9000000000); }},
        {{"-crash_hook_log_lines", "-1"},
         true,
         [](Worker& w) {
             // The worker starts without a crash hook configuration and this option creates one.
             // The assertion leaves the check before a null configuration would be dereferenced.
             ASSERT_TRUE(w.Settings()->CrashHookCfg);
             EXPECT_EQ(w.Settings()->CrashHookCfg->LogLines, -1);
             EXPECT_EQ(w.Settings()->CrashHookCfg->URL, "");
         }},
        {{"-crash_hook_debounce", "soon"},
         false,
         [](Worker& w) { EXPECT_FALSE(w.Settings()->CrashHookCfg); }},
        {{"--no_trust_proxy"}, true, [](Worker& w) { EXPECT_FALSE(w.Settings()->TrustProxy); }},
        {{"-exec", "/bin/true"},
         true,
         [](Worker& w) { EXPECT_EQ(w.Settings()->Exec, "/bin/true"); }},
        {{"-name", "api"},
         true,
         [](Worker& w) {
             EXPECT_EQ(w.Settings()->Name, "api");
             EXPECT_EQ(w.Settings()->Prefix, "api");
             // The prefix equalled the old name and followed it, but the log path keeps web.log.
             EXPECT_EQ(w.Settings()->LogFile, w.Settings()->Path + "/web.log");
         }},
        // A prefix that is not the old name stays.
        {{"-prefix", "custom", "-name", "api"},
         true,
         [](Worker& w) {
             EXPECT_EQ(w.Settings()->Name, "api");
             EXPECT_EQ(w.Settings()->Prefix, "custom");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // An earlier row may have renamed its worker, so each row starts from an empty registry
        // and a new "web".
        clearRegistry();
        auto w = addWorker();
        // Starting values that differ from the defaults make the outcomes distinguishable: OLD=1
        // must be replaced, the code 1 must be removed, and 1024 must survive the malformed size
        // "10X".
        w->Edit()->Env = {"OLD=1"};
        w->Edit()->RestartOnExitCodes = {1};
        w->Edit()->LogMaxSize = 1024;
        // With --no-restart in front, no row launches the sleep command, which is why the status
        // can be compared with "stopped" at the end.
        std::vector<std::string> words = {"web", "--no-restart"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Recorder r(words);
        Cli_Update(r.cli);
        {
            // The settings are read under the worker's own lock, and the block releases it before
            // GetStatus is called.
            std::lock_guard lk(w->workerMutex);
            c.check(*w);
            // Only a command that changes something records its caller as the worker's owner.
            EXPECT_EQ(w->Settings()->OwnerUID == r.cli->UID, c.changed);
        }
        const std::string name =
            w->Settings()->Name == "web" ? kUpdated : "ç82-✔çR- Worker ç6-apiçR- updated\n";
        EXPECT_EQ(r.Text(), c.changed ? name : kNothing);
        // A line that changes nothing earns a warning, not a failure.
        EXPECT_FALSE(r.Failed());
        EXPECT_EQ(w->GetStatus(), "stopped");
    }
}

// Most rows place a valid -watch before the bad word. Watch must still be empty afterwards, which
// shows that the whole line is examined before anything is stored. One worker serves all rows for
// the same reason.
TEST_F(UpdateTest, RefusedUpdatesChangeNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string expected; // beginning of the reply
    } cases[] = {
        {{"-watch", "x", "-server", "y"},
         "ç196-✗çR- Unknown flag ç11--serverçR- for ç11-kiv updateçR-\n"},
        {{"-watch", "x", "-name", "api"},
         "ç196-✗çR- A worker named ç6-apiçR- already exists\n  ç51-→çR- Pick a different name or "
         "remove the existing worker first\n"},
        // The name the walk would end with is the one checked.
        {{"-name", "free", "-watch", "x", "-name", "api"}, "ç196-✗çR- A worker named ç6-apiçR-"},
        {{"-watch", "x", "-name", "a#1"}, "ç196-✗çR- worker name \"a#1\" contains \"#\""},
        {{"-watch", "x", "-name", "--web"}, "ç196-✗çR- worker name \"--web\" begins with \"-\""},
    };
    auto w = addWorker();
    addWorker("api");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<std::string> words = {"web"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Recorder r(words);
        Cli_Update(r.cli);
        // Only as many bytes as the row lists are compared, so a row may leave out the rest of a
        // long reply.
        EXPECT_EQ(r.Text().substr(0, c.expected.size()), c.expected);
        EXPECT_TRUE(r.Failed());
        std::lock_guard lk(w->workerMutex);
        EXPECT_EQ(w->Settings()->Name, "web");
        EXPECT_EQ(w->Settings()->Watch, "");
        EXPECT_FALSE(w->CLI);
    }
    Recorder missing({});
    Cli_Update(missing.cli);
    EXPECT_EQ(missing.Text(), errMissingName("update"));
}

TEST_F(UpdateTest, ReloadStartsAStoppedWorkerAndInstancesScaleARunningOne) {
    // The test creates a system account and runs the worker under it, which needs root.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivupdater");
    // The replacement fails on purpose, so the start does not depend on the account's login shell,
    // and the running status below shows that the worker starts without that environment. The hook
    // is shared by later tests, so it is reset at the end.
    workers::SetLoginShellRunner(
        [](auto, const std::string&, const std::string&) -> Result<std::string> {
            return Fail("no login environment in tests");
        });
    auto w = addWorker();
    w->Edit()->User = user.name;

    Recorder start({"web", "--restart"});
    Cli_Update(start.cli);
    // The update is reported first and the reload follows directly after it.
    EXPECT_NE(start.Text().find(kUpdated + "ç244-↺çR- Reloading ç6-webçR-\n"), std::string::npos)
        << start.Text();
    EXPECT_EQ(w->GetStatus(), "running");

    // Suppressing the restart does not suppress scaling: the running worker goes from one child to
    // two without a reload message.
    Recorder scale({"web", "-instances", "2", "--no-restart"});
    Cli_Update(scale.cli);
    EXPECT_EQ(w->GetChildren().size(), 2u);
    EXPECT_EQ(scale.Text().find("Reloading"), std::string::npos);
    workers::SetLoginShellRunner(nullptr);
}

} // namespace
} // namespace kiv::handlers
