/*
 * Checks what the worker management handlers reply and what they leave in the shared registry.
 * Most tests register workers with Add, pass a recorded command to a handler, then compare the
 * reply text and the remaining names. The fixture puts a hook in place of the start, so an
 * accepted run only writes a line. The last test works without the fixture: it loads a conf of
 * sleeping workers on a second thread, holds their launches at a gate and asks for reports
 * meanwhile. It therefore has to open the gate, join its threads, remove its hook and empty the
 * registry itself, in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/commands.hpp"
#include "fakes.hpp"
#include "handlers/handlers.hpp"
#include "support.hpp"
#include "workers/diagnose.hpp"
#include "workers/start_worker.hpp"
#include "workers/vanguard_patterns.hpp"

namespace kiv::handlers {
namespace {

using kivtest::Command;
using kivtest::Reply;

// Replaces the start of a worker for the length of one test. The base class sets up first and
// tears down last, so the hook is in place only while the registry is prepared.
class ManageTest : public kivtest::RegistryTest {
protected:
    // Counts the hook's calls; a run that was refused must leave it at 0.
    std::atomic<int> starts{0};

    void SetUp() override {
        RegistryTest::SetUp();
        // Echoes the name from the worker's settings, so a test can read from the reply which name
        // the run settled on.
        workers::SetStartWorkerHook([this](const WorkerPtr& w, const CLIPtr& cli) {
            ++starts;
            cli->Write("started " + w->Settings()->Name + "\n");
        });
    }
    void TearDown() override {
        // The hook captures this fixture, so it has to go before the fixture is destroyed; a later
        // start would otherwise call into a dead object.
        workers::SetStartWorkerHook(nullptr);
        RegistryTest::TearDown();
    }
};

// The first word is the fallback name. "--restart" takes no value, so a "-name" right after it
// still counts, while after "-env" the word "-name" is consumed as the value and "x" names
// nothing.
TEST(RunName, ReadLikeTheConstructor) {
    const struct {
        std::vector<std::string> words;
        std::string name;
    } cases[] = {
        {{"app"}, "app"},
        {{"app", "a", "b", "-name", "web", "--restart"}, "web"},
        {{"app", "-name"}, "app"},                  // a last "-name" has no value
        {{"app", "-name", " web "}, "web"},         // trimmed
        {{"app", "-name", "x", "-name", "y"}, "y"}, // the last one wins
        {{"app", "-name", "", "-name", "z"}, "z"},  // an empty value is no value
        {{"app", "-args", "-name", "x"}, "app"},    // "-args" swallows the next word
        {{"app", "-env", "-name", "x"}, "app"},     // so does any value option
        {{"app", "--restart", "-name", "w"}, "w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runWorkerName(c.words), c.name) << testing::PrintToString(c.words);
}

TEST_F(ManageTest, RunRefusesEveryRegisteredName) {
    Add("web", "root", "id-web");
    // Registered under its path because a run without "-name" uses the executable as the name.
    // That collision is the one whose reply also suggests choosing another name.
    Add("/bin/app", "root", "id-app", workers::StatusRunning);
    const std::string tail = "  ç51-→çR- Use ç11-kiv listçR- to see all running workers\n";
    const struct {
        std::vector<std::string> words;
        std::string reply;
    } cases[] = {
        {{},
         "ç196-✗çR- Executable is missing\n  ç51-→çR- Usage: ç11-kiv run <exec> [args] [-name "
         "<name>] [flags]çR-\n  ç51-→çR- Run ç11-kiv --help --fullçR- for all available flags\n"},
        {{"/bin/app"},
         "ç196-✗çR- Worker ç6-/bin/appçR- already exists (ç2-runningçR-)\n"
         "  ç51-→çR- Use ç11--name <name>çR- to start with a different name\n"
         "  ç51-→çR- Use ç11-kiv update /bin/app -name <newname>çR- to rename the existing "
         "worker\n" +
             tail},
        {{"/bin/app", "-name", "web"},
         "ç196-✗çR- Worker ç6-webçR- already exists (ç244-stoppedçR-)\n"
         "  ç51-→çR- Use ç11-kiv update web -name <newname>çR- to rename the existing worker\n" +
             tail},
        // The name the worker would finally get is the one checked, so a stopped worker is
        // never taken over through a second "-name" or stray blanks.
        {{"/bin/app", "-name", "fresh", "-name", "web"},
         "ç196-✗çR- Worker ç6-webçR- already exists (ç244-stoppedçR-)\n"
         "  ç51-→çR- Use ç11-kiv update web -name <newname>çR- to rename the existing worker\n" +
             tail},
        {{"/bin/other", "-name", " web"},
         "ç196-✗çR- Worker ç6-webçR- already exists (ç244-stoppedçR-)\n"
         "  ç51-→çR- Use ç11-kiv update web -name <newname>çR- to rename the existing worker\n" +
             tail},
    };
    for (const auto& c : cases) {
        Reply r;
        Cli_Run(Command(r, c.words));
        // A refusal is one single write, so the client never gets half of the hints.
        ASSERT_EQ(r.Parts().size(), 1u);
        EXPECT_EQ(r.Text(), c.reply);
    }
    // No start and an unchanged name list together show that the name is checked before anything
    // is registered or launched.
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"web", "/bin/app"}));

    // The same executable is accepted under a free name: what must be unique is the name, not the
    // program. The new worker goes to the end of the registry.
    Reply fresh;
    Cli_Run(Command(fresh, {"/bin/app", "-name", "api"}));
    EXPECT_EQ(fresh.Text(), "started api\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"web", "/bin/app", "api"}));
}

TEST_F(ManageTest, StopAndStartReplies) {
    auto web = Add("web", "root", "id-web");
    Add("busy", "root", "id-busy", workers::StatusRunning);
    // A worker that is still new is refused by start just as a running one is, with its own status
    // in the reply.
    Add("fresh", "root", "id-fresh", workers::StatusNew);
    const struct {
        // Both handlers share this signature, so one table can drive them.
        void (*handler)(const CLIPtr&, const Target&);
        std::vector<std::string> params;
        std::string reply;
    } cases[] = {
        {Cli_Stop, {}, errMissingName("stop")},
        {Cli_Start, {}, errMissingName("start")},
        {Cli_Stop,
         {"web#2"},
         "ç196-✗çR- Worker ç6-web#2çR- not found\n  ç51-→çR- Did you mean ç6-webçR-?\n"
         "  ç51-→çR- Run ç11-kiv listçR- to see all workers\n"},
        {Cli_Stop, {"id-web"}, "ç214-⚠çR- Worker ç6-webçR- is already stopped\n"},
        {Cli_Start,
         {"busy"},
         "ç214-⚠çR- Worker ç6-busyçR- is already ç2-runningçR-\n"
         "  ç51-→çR- Use ç11-kiv restart busyçR- to restart it\n"},
        {Cli_Start,
         {"id-fresh"},
         "ç214-⚠çR- Worker ç6-freshçR- is already ç63-newçR-\n"
         "  ç51-→çR- Use ç11-kiv restart freshçR- to restart it\n"},
    };
    for (const auto& c : cases) {
        Reply r;
        // Default arguments do not apply through a function pointer, so the empty Target is passed
        // explicitly. With it the handler looks the worker up from its word, by name or by ID:
        // "id-web" finds web, and the reply shows the name.
        c.handler(Command(r, c.params), {});
        EXPECT_EQ(r.Text(), c.reply);
    }
    // This holds although web was already stopped and the reply was only a warning.
    EXPECT_NE(web->CLI, nullptr) << "stop hands the worker this command's record";
}

// With an empty registry the not-found reply points to run and load; a suggestion or the list hint
// would lead nowhere.
TEST_F(ManageTest, NoWorkersLoadedHint) {
    Reply r;
    Cli_Stop(Command(r, {"web"}));
    EXPECT_EQ(r.Text(), "ç196-✗çR- Worker ç6-webçR- not found\n  ç51-→çR- No workers are loaded "
                        "— use ç11-kiv run <exec>çR- or ç11-kiv load <conf>çR-\n");
}

// A handler given an authorised worker acts on nothing else, even when its word now finds
// another one.
TEST_F(ManageTest, HandlersActOnlyOnTheAuthorisedWorker) {
    auto web = Add("web", "me", "id-web");
    auto db = Add("db", "other", "id-db");
    // The target says web while the command's word says "db". A handler that looked the word up
    // again would find the other user's worker and act on it.
    const Target checked{true, web};
    for (auto handler : {Cli_Stop, Cli_Start, Cli_Remove, Cli_Rename, Cli_Copy}) {
        Reply r;
        // "db2" is there for rename and copy, which would otherwise stop at their missing-argument
        // reply before they look at the target.
        handler(Command(r, {"db", "db2"}, "me"), checked);
        EXPECT_TRUE(r.Text().starts_with("ç196-✗çR- Worker ç6-dbçR- not found\n")) << r.Text();
    }
    // Stop hands a worker the command's record, so a null record shows that db was not touched.
    // The name list below shows that nothing was removed, renamed or copied.
    EXPECT_EQ(db->CLI, nullptr);
    EXPECT_EQ(Names(), (std::vector<std::string>{"web", "db"}));
}

TEST_F(ManageTest, StopAllRelaysEveryWorker) {
    Reply empty;
    Cli_StopAll(Command(empty, {}));
    EXPECT_EQ(empty.Text(), "ç214-⚠çR- No workers loaded\n");
    // Having nothing to stop is a warning and does not count as a failed command.
    EXPECT_FALSE(empty.Failed());

    Add("a", "root", "id-a");
    Add("b", "root", "id-b");
    Reply r;
    Cli_StopAll(Command(r, {}));
    auto parts = r.Parts();
    // Two workers give two relayed lines and one closing line. The assertion also protects the
    // indexing below.
    ASSERT_EQ(parts.size(), 3u);
    std::vector<std::string> lines = {parts[0].text, parts[1].text};
    // The two workers may answer in either order, so their lines are sorted before the comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"ç214-⚠çR- Worker ç6-açR- is already stopped\n",
                                               "ç214-⚠çR- Worker ç6-bçR- is already stopped\n"}));
    EXPECT_TRUE(parts[0].more && parts[1].more) << "the workers' final lines become progress";
    EXPECT_EQ(parts[2].text, "ç82-✔çR- All workers stopped\n");
    // Only the closing line may end the reply; if a worker's own final line did, the client would
    // leave before the others had answered.
    EXPECT_FALSE(parts[2].more);
}

TEST_F(ManageTest, RemoveOnlyWhatIsStopped) {
    Add("a", "root", "id-a");
    Add("web", "root", "id-web");
    Add("z", "root", "id-z");
    Add("live", "root", "id-live", workers::StatusRunning);
    auto closing = Add("closing", "root", "id-closing", workers::StatusClosing);
    // Status and flag are set by hand, which shows a worker in the middle of stopping without a
    // real stop to time.
    closing->Stopping = true;
    const struct {
        std::vector<std::string> params;
        std::string reply;
    } cases[] = {
        {{}, errMissingName("remove")},
        {{"id-web"}, "ç82-✔çR- Worker ç6-webçR- removed\n"},
        {{"live"},
         "ç196-✗çR- Worker ç6-liveçR- is ç2-runningçR-\n  ç51-→çR- Run ç11-kiv stop liveçR- "
         "first\n"},
        {{"closing"},
         "ç214-⚠çR- Worker ç6-closingçR- is currently stopping — wait and try again\n"},
        {{"liv"},
         "ç196-✗çR- Worker ç6-livçR- not found\n  ç51-→çR- Did you mean ç6-liveçR-?\n"
         "  ç51-→çR- Run ç11-kiv listçR- to see all workers\n"},
    };
    // The cases share one registry and run in order. Only "id-web" removes something; the near
    // miss "liv" gets a suggestion and must not be taken for live.
    for (const auto& c : cases) {
        Reply r;
        Cli_Remove(Command(r, c.params));
        EXPECT_EQ(r.Text(), c.reply);
    }
    // Web stood between a and z, so this also shows that a removal from the middle keeps the order
    // of the others.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "z", "live", "closing"}));
}

TEST_F(ManageTest, RenameInPlace) {
    auto web = Add("web", "root", "id-web");
    web->Edit()->LogFile = "/srv/web.log";
    auto api = Add("api", "root", "id-api");
    // Gives api a prefix that differs from its name. Rename carries the prefix along for web but
    // has to leave this one alone.
    api->Edit()->Prefix = "custom";
    const struct {
        std::vector<std::string> params;
        std::string reply;
    } cases[] = {
        {{"web"}, "ç196-✗çR- Arguments missing\n  ç51-→çR- Usage: ç11-kiv rename <old> <new>çR-\n"},
        {{"id-web", "x"}, "ç196-✗çR- Worker ç6-id-webçR- not found\n"},
        {{"web", "web"}, "ç196-✗çR- Worker ç6-webçR- already exists\n"},
        {{"web", "api"}, "ç196-✗çR- Worker ç6-apiçR- already exists\n"},
        {{"web", "site"}, "ç82-✔çR- Renamed ç6-webçR- → ç6-siteçR-\n"},
        {{"api", "api2"}, "ç82-✔çR- Renamed ç6-apiçR- → ç6-api2çR-\n"},
    };
    // Order matters here: the refusals need both old names still registered, so the two renames
    // that succeed come last. Unlike stop, rename finds a worker by name only, which is why
    // "id-web" is not found.
    for (const auto& c : cases) {
        Reply r;
        Cli_Rename(Command(r, c.params));
        EXPECT_EQ(r.Text(), c.reply);
    }
    EXPECT_EQ(web->Settings()->Name, "site");
    EXPECT_EQ(web->Settings()->Prefix, "site");
    // The ID survives a rename, so whatever refers to the worker by ID still finds it.
    EXPECT_EQ(web->ID, "id-web");
    EXPECT_EQ(web->Settings()->LogFile, "/srv/web.log") << "log paths keep the old name";
    EXPECT_EQ(api->Settings()->Prefix, "custom") << "a prefix of its own stays";
}

// rename and copy refuse names that could not identify a worker afterwards.
TEST_F(ManageTest, NewNamesAreChecked) {
    Add("web", "root", "id-web");
    // An empty name, a line feed, a tab, "web#2" and a leading dash are refused. The accepted
    // names further down show that inner blanks, accented letters, dots and colons are allowed.
    for (std::string bad : {"", "two\nlines", "tab\there", "web#2", "-name"}) {
        for (auto handler : {Cli_Rename, Cli_Copy}) {
            Reply r;
            handler(Command(r, {"web", bad}), {});
            EXPECT_TRUE(r.Text().starts_with("ç196-✗çR- worker name")) << r.Text();
            EXPECT_EQ(r.Parts().size(), 1u);
        }
    }
    // Ten refused commands, five names through two handlers, must leave the registry as it was.
    EXPECT_EQ(Names(), std::vector<std::string>{"web"});
    for (std::string good : {"web 2", "wéb", "a.b:c"}) {
        Reply r;
        Cli_Copy(Command(r, {"web", good}));
        EXPECT_FALSE(r.Failed()) << good << ": " << r.Text();
    }
}

TEST_F(ManageTest, CopyMakesAStoppedTwin) {
    // The source is running and has many settings filled in, so a value that is carried over can
    // be told from one that is reset.
    auto src = Add("web", "alice", "id-web", workers::StatusRunning);
    src->Edit()->Path = "/srv/web";
    src->Edit()->Exec = "/usr/bin/node";
    src->Edit()->Args = {"server.js"};
    src->Edit()->Env = {"PORT=3000"};
    src->Edit()->Instances = 3;
    src->Edit()->LogFile = "/srv/web/web.log";
    src->Edit()->ConfFile = "/etc/kiv/kiv.conf";
    src->Edit()->RestartOnExitCodes = {3, 4};
    src->Edit()->ServerURLs = {"http://:8080"};
    src->Edit()->KillMode = "process";
    src->Edit()->HealthCheck = "http://127.0.0.1:8080/health";
    src->Edit()->StatsdCfg = std::make_shared<workers::StatsdConfig>();
    kiv::workers::Writable(src->Edit()->StatsdCfg).Host = "127.0.0.1:8125";
    // Set on the source so that the null pointer found in the copy shows that this part is left
    // out on purpose and was not merely absent.
    src->Edit()->VanguardCfg = std::make_shared<workers::VanguardConfig>();
    {
        // The inner block frees the mutex before the copy runs; a handler that takes it on this
        // same thread would otherwise deadlock.
        std::lock_guard info(src->infoMutex);
        src->Info.Errors = 7;
    }

    Reply r;
    Cli_Copy(Command(r, {"web", "web2"}));
    EXPECT_EQ(r.Text(), "ç82-✔çR- Copied ç6-webçR- → ç6-web2çR- (stopped)\n"
                        "  ç51-→çR- Run ç11-kiv start web2çR- to start it\n");
    ASSERT_EQ(Names(), (std::vector<std::string>{"web", "web2"}));
    auto copy = workers::FindByName("web2");
    // The checks below dereference the copy, so the test has to stop here if the name was not
    // registered.
    ASSERT_NE(copy, nullptr);
    // The twin starts out stopped although its source is running; only the settings are copied,
    // not the run state.
    EXPECT_EQ(copy->Status, workers::StatusStopped);
    // The twin needs an ID of its own, since handlers such as stop also find workers by ID.
    EXPECT_NE(copy->ID, "id-web");
    EXPECT_EQ(copy->ID.size(), 20u);
    EXPECT_EQ(copy->Settings()->Prefix, "web2");
    // The source's conf file is not carried over, so the twin does not claim to come from that
    // file.
    EXPECT_EQ(copy->Settings()->ConfFile, "");
    EXPECT_EQ(copy->Settings()->User, "alice");
    EXPECT_EQ(copy->Settings()->Path, "/srv/web");
    EXPECT_EQ(copy->Settings()->Exec, "/usr/bin/node");
    EXPECT_EQ(copy->Settings()->Args, src->Settings()->Args);
    EXPECT_EQ(copy->Settings()->Env, src->Settings()->Env);
    EXPECT_EQ(copy->Settings()->Instances, 3);
    EXPECT_EQ(copy->Settings()->LogFile, "/srv/web/web.log") << "the twin writes to the same files";
    EXPECT_EQ(copy->Settings()->RestartOnExitCodes, src->Settings()->RestartOnExitCodes);
    EXPECT_EQ(copy->Settings()->ServerURLs, src->Settings()->ServerURLs);
    EXPECT_EQ(copy->Settings()->KillMode, "process");
    EXPECT_EQ(copy->Settings()->HealthCheck, src->Settings()->HealthCheck);
    ASSERT_NE(copy->Settings()->StatsdCfg, nullptr);
    EXPECT_NE(copy->Settings()->StatsdCfg, src->Settings()->StatsdCfg) << "a record of its own";
    EXPECT_EQ(copy->Settings()->StatsdCfg->Host, "127.0.0.1:8125");
    EXPECT_EQ(copy->Settings()->CrashHookCfg, nullptr);
    EXPECT_EQ(copy->Settings()->VanguardCfg, nullptr);
    EXPECT_EQ(copy->Settings()->Dashboard, nullptr);
    // State of the current run starts afresh: no command record, no children, and 0 errors where
    // the source has 7.
    EXPECT_EQ(copy->CLI, nullptr);
    EXPECT_EQ(copy->GetInfo().Errors, 0);
    EXPECT_TRUE(copy->GetChildren().empty());

    // These come after the successful copy because the last case needs web2 to be registered
    // already. Copy, like rename, finds its source by name only.
    const struct {
        std::vector<std::string> params;
        std::string reply;
    } refusals[] = {
        {{"web"},
         "ç196-✗çR- Arguments missing\n  ç51-→çR- Usage: ç11-kiv copy <name> <newname>çR-\n"},
        {{"id-web", "x"}, "ç196-✗çR- Worker ç6-id-webçR- not found\n"},
        {{"web", "web2"}, "ç196-✗çR- Worker ç6-web2çR- already exists\n"},
    };
    for (const auto& c : refusals) {
        Reply x;
        Cli_Copy(Command(x, c.params));
        EXPECT_EQ(x.Text(), c.reply);
    }
    EXPECT_EQ(Names().size(), 2u);
}

} // namespace
} // namespace kiv::handlers

namespace kiv::handlers {
namespace {

using namespace std::chrono_literals;

// Reports never queue behind a start. A load's launches are first held in their pre-flight
// check (the diagnosis hook waits for the test): list, info and log must answer before the
// test lets them go on. Then, while the launches wait out their start-up graces, every round
// of reports must answer in well under a grace.
TEST(ReportsDuringLoad, ListInfoAndLogAnswerWhileStartsAreUnderWay) {
    // The conf below runs its workers as root, so this requirement comes before anything is set
    // up.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    constexpr int kWorkers = 40;
    // Also written into the conf as the startup grace. It is long enough for half of it, 2,000 ms,
    // to tell a report that answered directly from one that waited for a start.
    constexpr auto kGrace = 4000ms;
    // Holds launches inside the diagnosis hook. Once opened it stays open, so launches that arrive
    // later pass straight through and a second Open changes nothing.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int held = 0;
        void Open() {
            std::lock_guard lk(mu);
            open = true;
            cv.notify_all();
        }
        int Held() {
            std::lock_guard lk(mu);
            return held;
        }
    };
    auto gate = std::make_shared<Gate>();
    // The hook owns a share of the gate, so the gate lives for as long as the hook is installed.
    workers::SetDiagnoseHook([gate](workers::DiagnoseInput) {
        std::unique_lock lk(gate->mu);
        // Counted under the same mutex that Held() takes, and wait() gives that mutex up. While
        // the gate is shut, a count above 0 therefore means that a launch is already waiting.
        ++gate->held;
        gate->cv.wait(lk, [&] { return gate->open; });
        return workers::Diagnosis{};
    });
    kivtest::TempDir dir;
    std::string conf = "daemon { start_concurrency 0; }\n";
    // Writes w0 to w39 with two instances each, 80 processes in all. They sleep for 1,000 seconds,
    // so none ends by itself during the test.
    for (int i = 0; i < kWorkers; ++i)
        conf += "worker {\n    name w" + std::to_string(i) +
                ";\n    exec /bin/sleep;\n    params 1000;\n    instances 2;\n"
                "    augur_full_scan true;\n    startup_grace " +
                std::to_string(kGrace.count()) +
                ";\n    kill_timeout 500;\n    user root;\n    path " + dir.path() + ";\n}\n";
    const std::string file = dir.Write("many.conf", conf);

    Reply loadReply;
    auto load = Command(loadReply, {file});
    // The load runs on its own thread so that this one can ask for reports meanwhile. It uses
    // locals by reference and must be joined before they go.
    std::thread loader([&] { commands::Cli_Load(load); });
    auto loadDone = [&] {
        return loadReply.Text().find("All workers loaded") != std::string::npos;
    };
    // A reply has ended once one of its parts came with `more` false.
    auto answered = [](const Reply& r) {
        const auto parts = r.Parts();
        return std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p.more; });
    };
    // One round of reports about `w`; true when each ended its reply.
    auto reports = [&](const WorkerPtr& w) {
        const std::string name = w->Settings()->Name;
        // The target is filled in by hand, as if the caller had already been authorised for this
        // worker.
        Target t;
        t.worker = w;
        t.resolved = true;
        Reply list, info, log;
        Cli_List(Command(list, {}));
        Cli_Info(Command(info, {name}), t);
        Cli_Log(Command(log, {name, "--no-follow"}), t);
        EXPECT_NE(list.Text().find(name), std::string::npos) << list.Text();
        EXPECT_NE(info.Text().find(name), std::string::npos) << info.Text();
        // List and info must have ended their replies when the handlers return; log may finish a
        // little later and gets up to 10 seconds.
        return answered(list) && answered(info) &&
               kivtest::Eventually([&] { return answered(log); }, 10s);
    };

    const bool held = kivtest::Eventually([&] { return gate->Held() > 0; });
    EXPECT_TRUE(held);
    if (held) {
        std::atomic<bool> done{false};
        // A separate thread, so that a report stuck behind the held launch shows up as a time-out
        // here and does not hang the test.
        std::thread first([&] {
            EXPECT_TRUE(reports(workers::RegistrySnapshot().front()));
            done = true;
        });
        EXPECT_TRUE(kivtest::Eventually([&] { return done.load(); }, 20s))
            << "reports waited for a launch held in its pre-flight check";
        // Has to be checked before the gate opens: it proves that the reports answered while the
        // load was still unfinished.
        EXPECT_FALSE(loadDone());
        gate->Open();
        // Joined only after the gate is open, because a report that did wait for the launch could
        // not return earlier.
        first.join();
    }
    // Needed when no launch was seen in time and the block above was skipped; a launch reaching
    // the hook later would wait for good and the join below would never return.
    gate->Open();

    std::chrono::steady_clock::duration slowest{};
    int rounds = 0;
    while (!loadDone()) {
        const auto registered = workers::RegistrySnapshot();
        const auto a = std::chrono::steady_clock::now();
        // Takes the workers in turn: with 40 registered, round 45 asks about the one at index 5.
        EXPECT_TRUE(reports(registered[rounds % registered.size()]));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - a);
        ++rounds;
    }
    // The loader has to finish before the hook is removed, since its launches go through that
    // hook.
    loader.join();
    workers::SetDiagnoseHook(nullptr);
    // Without at least one round the time limit below would hold trivially, with `slowest` still
    // 0.
    EXPECT_GT(rounds, 0);
    EXPECT_LT(slowest, kGrace / 2);
    EXPECT_NE(loadReply.Text().find(std::to_string(kWorkers) + "çR- running"), std::string::npos)
        << loadReply.Text();
    // Goes through a snapshot, so Stop runs without this thread holding the registry mutex.
    for (const auto& w : workers::RegistrySnapshot())
        w->Stop();
    // No fixture clears the registry here, so the test does it. The registry mutex is taken first
    // and each worker's children mutex inside it.
    std::lock_guard lk(workers::registryMutex);
    for (const auto& w : workers::workerRegistry) {
        std::lock_guard cl(w->childrensMutex);
        w->children.clear();
    }
    workers::workerRegistry.clear();
}

} // namespace
} // namespace kiv::handlers
