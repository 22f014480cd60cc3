// Reload-action signatures and the per-block step's choices that need no running children.
#include <functional>

#include <gtest/gtest.h>

#include "commands/reload_actions.hpp"
#include "helpers.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using workers::Worker;
using workers::WorkerPtr;

// Goes through the default builder instead of filling the config by hand, so the signature is
// taken from a config in its built form. Nothing but the banned paths is set.
std::shared_ptr<workers::VanguardConfig> banPaths(std::vector<std::string> paths) {
    VanguardSpec settings;
    settings.BanPaths = std::move(paths);
    return defaultBuildVanguardConfig(settings);
}

// Puts a worker into the registry without starting a child; Status is just text here. The setup
// callback runs after the defaults, so it can replace any of them, and before registration, so the
// registry receives the finished worker.
WorkerPtr registered(const std::string& name, std::function<void(Worker&)> setup) {
    auto w = std::make_shared<Worker>();
    w->Edit()->Name = name;
    w->Edit()->Exec = "app";
    w->Edit()->Prefix = name;
    w->Status = std::string(workers::StatusStopped);
    w->Edit()->Instances = 1;
    w->Edit()->TrustProxy = true;
    w->Edit()->MicroDedupe = 3;
    w->Edit()->MicroDedupeLog = true;
    w->Edit()->LogTimeFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-";
    setup(*w);
    workers::RegisterWorker(w);
    return w;
}

// Settings that differ must never give one signature, however the values are cut.
TEST(ActionSignatures, DifferentSettingsNeverShareASignature) {
    // Each action names the one signature that must tell the two setups apart.
    struct Case {
        const char* what;
        const char* action;
        std::function<void(Worker&)> a, b;
    };
    // Joined carelessly, the two sides of a pair would read the same. {"a b"} and {"a", "b"} both
    // become "a b", and the log files "a|b" with "c" and "a" with "b|c" both become "a|b|c". Other
    // pairs set nothing against something empty: no argument against one empty argument, and a
    // null statsd config against a default one.
    const Case cases[] = {
        {"one argument with a blank vs two", "restart", [](Worker& w) { w.Edit()->Args = {"a b"}; },
         [](Worker& w) {
             w.Edit()->Args = {"a", "b"};
         }},
        {"no argument vs one empty argument", "restart", [](Worker& w) { w.Edit()->Args = {}; },
         [](Worker& w) { w.Edit()->Args = {""}; }},
        {"env items", "restart", [](Worker& w) { w.Edit()->Env = {"A=1 B=2"}; },
         [](Worker& w) {
             w.Edit()->Env = {"A=1", "B=2"};
         }},
        {"a separator inside a text", "loggers",
         [](Worker& w) {
             auto e = w.Edit();
             e->LogFile = "a|b", e->ErrorLogFile = "c";
         },
         [](Worker& w) {
             auto e = w.Edit();
             e->LogFile = "a", e->ErrorLogFile = "b|c";
         }},
        {"listeners", "servers", [](Worker& w) { w.Edit()->ServerURLs = {"x y"}; },
         [](Worker& w) {
             w.Edit()->ServerURLs = {"x", "y"};
         }},
        {"no statsd vs an empty one", "statsd", [](Worker&) {},
         [](Worker& w) { w.Edit()->StatsdCfg = std::make_shared<workers::StatsdConfig>(); }},
        {"firewall paths", "vanguard",
         [](Worker& w) { w.Edit()->VanguardCfg = banPaths({"/a /b"}); },
         [](Worker& w) {
             w.Edit()->VanguardCfg = banPaths({"/a", "/b"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Worker a, b;
        c.a(a);
        c.b(b);
        // The signatures of the named action must differ. The next check adds that no other
        // action's signature does, so the difference leads to that action alone.
        EXPECT_NE(actionSig(a, c.action), actionSig(b, c.action));
        EXPECT_EQ(diffActions(snapActionSigs(a), snapActionSigs(b)),
                  ChangedSet{std::string(c.action)});
    }
}

TEST(ActionSignatures, ListsAndUnknownKeys) {
    // Restart is given first and still printed last, so the text does not follow the order of the
    // arguments.
    EXPECT_EQ(actionList({"restart", "scale", "watcher"}), "scale, watcher, restart");
    EXPECT_EQ(actionList({}), "");
    Worker w;
    // The signature for "noop" is empty whatever the settings are, so a key mapped to it can never
    // show up as a change.
    EXPECT_EQ(actionSig(w, "noop"), "");
    auto included = blockOf("name a; exec b; instancs 2; restart yes;");
    // The origin key is a note about which file a block came from, not something a user wrote, so
    // it must not be reported as unknown. The misspelled "instancs" must be, while "restart yes"
    // has an odd value but a known key.
    included.Set(std::string(config_parser::kOriginKey), config_parser::Value("/x"));
    EXPECT_EQ(unknownConfigKeys(included), (std::vector<std::string>{"instancs"}));
}

class PerBlockStepTest : public NoStartTest {
protected:
    // Gives a request that looks as if a command had already resolved its file, because these
    // tests call the per-block functions directly.
    Reply fromFile(const std::string& file) {
        Reply r;
        r.cli->ConfFile = file;
        return r;
    }
};

// A file's block never lands on a worker that another user made outside any file; the
// daemon's own workers and those of other files are updated in place.
TEST_F(PerBlockStepTest, NameConflictWithAnotherUsersWorker) {
    // A conflict needs both halves: a user who is neither root nor empty, and no config file. With
    // a file of any name, alice's worker is taken over without complaint.
    struct Case {
        const char* what;
        std::string user, confFile;
        bool conflict;
    };
    const Case cases[] = {
        {"run by another user", "alice", "", true},
        {"declared by another file", "alice", "/etc/kiv/other.conf", false},
        {"declared by this file", "alice", "/etc/kiv/site.conf", false},
        {"run as root", "root", "", false},
        {"run with no known user", "", "", false},
    };
    for (const auto& c : cases) {
        for (bool force : {false, true}) {
            if (force && !c.conflict) continue; // a purge would start a real child
            SCOPED_TRACE(std::string(c.what) + (force ? " (force)" : ""));
            clearRegistry();
            // Marked as running with no child behind it, so the update follows the path for live
            // workers.
            auto w = registered("web", [&](Worker& x) {
                x.Edit()->User = c.user;
                x.Edit()->ConfFile = c.confFile;
                x.Edit()->Exec = "/bin/app";
                x.Status = std::string(workers::StatusRunning);
            });
            auto r = fromFile("/etc/kiv/site.conf");
            // Executable and user match the registered worker, so restart_delay is the difference
            // that counts, and changing it calls for no restart. An empty user is written as a
            // quoted empty string, since the key still needs a value.
            reloadWorker(r.cli,
                         blockOf("name web; exec /bin/app; restart_delay 42; user " +
                                 (c.user.empty() ? std::string("\"\"") : c.user) + ";"),
                         force);
            ASSERT_EQ(workers::RegistrySnapshot().size(), 1u);
            // In both outcomes the registered object itself stays; it is neither replaced nor
            // joined by a second one.
            EXPECT_EQ(workers::FindByName("web"), w);
            // Status is read straight from the worker below, so its mutex is held for the checks.
            std::lock_guard lk(w->workerMutex);
            if (c.conflict) {
                EXPECT_TRUE(r.has("ç196-✗çR- Worker ç6-webçR- already exists, started by "
                                  "ç11-aliceçR- outside any config file — name conflict"))
                    << r.text();
                // On a conflict nothing of the block may be applied: the delay is still 0, no file
                // is recorded and the worker still counts as running.
                EXPECT_EQ(w->Settings()->RestartDelay, 0);
                EXPECT_EQ(w->Settings()->ConfFile, c.confFile);
                EXPECT_EQ(w->Status, "running");
            } else {
                EXPECT_FALSE(r.has("conflict")) << r.text();
                EXPECT_EQ(w->Settings()->RestartDelay, 42);
                // An update also moves the worker to the file being loaded, even when it was
                // declared by another one.
                EXPECT_EQ(w->Settings()->ConfFile, "/etc/kiv/site.conf");
            }
        }
    }
}

// The new route would re-initialise a stopped worker of that name: not another user's.
TEST_F(PerBlockStepTest, NewRouteLeavesAnotherUsersStoppedWorkerAlone) {
    // Stopped, owned by alice and without a config file: the same conditions for a conflict as
    // above, now met through addWorker.
    auto w = registered("web", [](Worker& x) { x.Edit()->User = "alice"; });
    auto r = fromFile("/etc/kiv/site.conf");
    addWorker(r.cli, blockOf("name web; exec /bin/root-app;"));
    EXPECT_TRUE(r.has("name conflict")) << r.text();
    std::lock_guard lk(w->workerMutex);
    // Had the block been applied, the executable would now be /bin/root-app.
    EXPECT_EQ(w->Settings()->Exec, "app");
    EXPECT_EQ(w->Status, "stopped");
}

TEST_F(PerBlockStepTest, InPlaceUpdateOfAStoppedWorker) {
    // The path already equals the one in the block below.
    auto w = registered("web", [](Worker& x) {
        x.Edit()->ConfFile = "/etc/kiv/a.conf";
        x.Edit()->Path = "/opt/web";
    });
    auto r = fromFile("/etc/kiv/site.conf");
    // Instances, log and statsd all differ from the registered worker, which on a live one would
    // mean scaling and rebuilding. The misspelled restart_dealy is there on purpose.
    reloadWorker(r.cli,
                 blockOf("name web; exec app; instances 3; path /opt/web; restart_dealy 1; "
                         "log /tmp/x.log; statsd { host 127.0.0.1:1; }"),
                 false);
    // Not live: counters follow, nothing is rebuilt and only the unknown key is reported.
    EXPECT_EQ(r.text(), "ç214-⚠çR- Unknown key(s) in ç6-webçR-: restart_dealy ç244-(no reload "
                        "action mapped)çR-\n");
    // The count goes from 1 to 3 with the setting, though no child is running.
    EXPECT_EQ(w->GetInfo().TotalChildren, 3);
    std::lock_guard lk(w->workerMutex);
    // The worker now belongs to the file of this request instead of a.conf.
    EXPECT_EQ(w->Settings()->ConfFile, "/etc/kiv/site.conf");
    EXPECT_EQ(w->Settings()->Path, "/opt/web");
}

TEST_F(PerBlockStepTest, AlreadyRunningOnTheNewRoute) {
    // The status alone stops addWorker from starting anything; there is no real child.
    registered("web", [](Worker& x) { x.Status = std::string(workers::StatusRunning); });
    auto r = fromFile("");
    addWorker(r.cli, blockOf("name web; exec app;"));
    EXPECT_EQ(r.text(), "ç244-▸çR- Worker ç6-webçR- already running\n");
    // The message is marked as having more to follow, so one block's result does not end the reply
    // for the whole file.
    EXPECT_TRUE(r.all().front().more);
}

TEST_F(PerBlockStepTest, PerBlockRecordNamesTheBlocksFile) {
    Reply r;
    r.cli->ConfFile = "/etc/kiv/kiv.conf";
    auto blocks = blocksOf("worker { name a; } worker { name b; }");
    ASSERT_EQ(blocks.size(), 2u);
    // Just the first block is given an origin, as if it came from an included file. The second has
    // none and falls back to the file of the request.
    blocks[0].Set(std::string(config_parser::kOriginKey),
                  config_parser::Value("/etc/kiv/conf.d/a.conf"));
    EXPECT_EQ(perBlockCLI(*r.cli, blocks[0])->ConfFile, "/etc/kiv/conf.d/a.conf");
    EXPECT_EQ(perBlockCLI(*r.cli, blocks[1])->ConfFile, "/etc/kiv/kiv.conf");
    // Through this wrapper even a plain Write goes out as progress, so code that works on one
    // block cannot close the client's reply early.
    auto p = progressOnly(*r.cli);
    p->Write("done\n");
    EXPECT_TRUE(r.all().back().more);
}

} // namespace
} // namespace kiv::commands
