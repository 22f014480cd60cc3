// reload and restart: the replies that end a command, the root files and their hook, and with
// real children the reload that restarts only what changed, the restart that re-reads its
// block, the forced rebuild, and a non-root caller who may not move a worker to another user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../commands_load/helpers.hpp"
#include "commands/commands.hpp"
#include "commands/reload.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "support.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Calls the load, reload and restart handlers directly with a Reply that collects their lines,
// then checks the text, the registry and the child processes. The tests with real children write a
// config into a temporary directory, load it, rewrite it and run a command. Equal process ids
// before and after mean a worker was left alone, different ones that it was restarted. The
// registry, the root config path, the hooks and the log sink belong to the whole process, so the
// fixture and the log capture reset them after each use.
std::string fixture(const std::string& name) {
    return kivtest::FixturesDir() + "/config/reload/" + name;
}

// The reply with the elapsed time of its last line left out.
std::string untimed(const std::string& text) {
    // Cuts at the last dash, so an earlier one in the reply stays part of the comparison.
    return text.substr(0, text.rfind(" — ")) + " — T";
}

// Every line is a progress line: the connection, not the handler, ends the reply.
bool allProgress(const Reply& r) {
    for (const auto& l : r.all())
        if (!l.more) return false;
    // A reply without lines does not count as progress; the dashboard case, which has no reply,
    // relies on this.
    return !r.all().empty();
}

// The process log's lines while it lives, each followed by a line feed.
class LogCapture {
public:
    LogCapture() {
        // The sink keeps a pointer to this object and may be called from worker threads, hence the
        // lock and the deleted copies.
        global::SetLogSink([this](logger::Kind, std::string_view m, const logger::LineMeta&) {
            std::lock_guard lk(mu_);
            text_ += std::string(m) + "\n";
        });
    }
    // Removes the sink instead of restoring an earlier one, so only one capture can be in use at a
    // time.
    ~LogCapture() { global::SetLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }

private:
    mutable std::mutex mu_;
    std::string text_;
};

// Each test starts with an empty registry and no root config file, and leaves no children or hooks
// behind.
class ReloadTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    std::string savedConfigFile;
    // Details of the reload events alone, in the order they came; the other events are dropped by
    // the hook.
    std::vector<std::string> events;
    std::mutex eventsMu;

    void SetUp() override {
        clearRegistry();
        // Saved before it is cleared, so TearDown can put it back. With no root file set, a plain
        // reload falls back to the files of the registered workers.
        savedConfigFile = global::ConfigFile;
        global::ConfigFile.clear();
        // The hook points at this fixture, which is destroyed after the test, so TearDown has to
        // remove it.
        workers::SetEventHook(
            [this](std::string_view e, std::string_view, int, int, std::string_view detail) {
                std::lock_guard lk(eventsMu);
                if (e == "reload") events.push_back(std::string(detail));
            });
    }
    void TearDown() override {
        // Workers are stopped while the registry still lists them; cleared first, it would leave
        // their children running with nothing here to find them.
        for (const auto& w : workers::RegistrySnapshot())
            w->Stop();
        workers::SetEventHook(nullptr);
        SetRootConfigReloadedHook(nullptr);
        global::ConfigFile = savedConfigFile;
        clearRegistry();
    }

    // The handler is a plain function pointer, so a lambda passed in its place must not capture
    // anything. cwd is the directory relative file names are resolved against.
    static Reply run(void (*handler)(const CLIPtr&), std::vector<std::string> params,
                     const std::string& cwd = "/") {
        Reply r(std::move(params), cwd);
        handler(r.cli);
        return r;
    }
    // restart by root, who may run a worker as anyone.
    static Reply restart(std::vector<std::string> params) {
        Reply r(std::move(params), "/");
        r.cli->Root = true;
        r.cli->User = "root";
        Cli_Restart(r.cli);
        return r;
    }

    // A long-sleeping worker that comes up quickly and logs below the test's directory.
    std::string sleeper(const std::string& name, const std::string& extra = "") const {
        // The sleep outlasts any test, so a child that disappears was stopped on purpose. extra
        // comes last in the block, which lets a test change one setting and keep the rest
        // identical.
        return "worker {\n    name " + name + ";\n    exec /bin/sleep;\n    params 1000;\n" +
               "    startup_grace 100;\n    kill_timeout 500;\n    log " + dir.path() + "/" + name +
               ".log;\n    " + userLine() + "\n    " + extra + "\n}\n";
    }

    // Puts a worker in the registry without starting a process; the running status is only set by
    // hand. An empty confFile makes it an ad-hoc worker.
    workers::WorkerPtr registered(const std::string& name, const std::string& confFile) {
        auto w = std::make_shared<workers::Worker>();
        w->Edit()->Name = name;
        w->Edit()->ConfFile = confFile;
        w->Status = "running";
        workers::RegisterWorker(w);
        return w;
    }

    static void load(const std::string& path) {
        auto r = run(Cli_Load, {path});
        // A failed load does not end the test here, so callers assert that the workers exist
        // before using them.
        EXPECT_TRUE(r.has("All workers loaded")) << r.text();
    }
};

TEST_F(ReloadTest, RepliesThatEndTheCommand) {
    // Three origins that cannot be reloaded: no file at all, a file that does not declare the
    // worker, and a file that does not exist.
    registered("adhoc", "");
    auto dropped = registered("gone", fixture("other.conf"));
    registered("missing", dir.path() + "/nothing.conf");
    const std::string broken = fixture("broken.conf");
    // The expected error text comes from the loader itself, so rewording a parser message does not
    // break this test.
    const std::string brokenError = config_parser::Load(broken).error();
    const std::string nothingError = config_parser::Load(dir.path() + "/nothing.conf").error();
    const std::string noFiles =
        "ç214-⚠çR- No config files to reload\n  ç51-→çR- Load one with ç11-kiv load "
        "<file.conf>çR- (workers started ad-hoc via ç11-kiv runçR- can't be reloaded; use "
        "ç11-kiv restart <name>çR-)\n";
    const std::string usage =
        "  ç51-→çR- Usage: ç11-kiv restart <name> [--force] [--no-reload]çR-\n";
    struct Case {
        void (*handler)(const CLIPtr&);
        std::vector<std::string> params;
        std::string reply;
        std::string event; // detail of the "reload" event; "" for restart
    };
    // Cli_Restart is also called with more arguments further down; the lambda settles on the
    // one-argument call and still converts to the handler pointer.
    auto restartFn = [](const CLIPtr& c) { Cli_Restart(c); };
    // In the -force case the single dash is accepted, the empty parameter is skipped and root.conf
    // is the target, with later ignored. For restart, unknown flags are gathered into one message
    // and reported before the worker is looked up, and a missing worker gives the same reply with
    // or without --force.
    const Case cases[] = {
        {Cli_Reload,
         {"adhoc"},
         "ç196-✗çR- Worker ç6-adhocçR- has no origin conf file (started ad-hoc via ç11-kiv "
         "runçR-)\n  ç51-→çR- Use ç11-kiv restart adhocçR- to re-launch with current settings\n",
         "target=adhoc all=false force=false"},
        {Cli_Reload,
         {"gone", "--force"},
         "ç196-✗çR- Worker ç6-goneçR- is no longer present in ç6-" + fixture("other.conf") +
             "çR-\n  ç51-→çR- If you renamed or removed it, use ç11-kiv reload " +
             fixture("other.conf") + "çR- to apply both the removal and any sibling changes\n",
         "target=gone all=false force=true"},
        {Cli_Reload,
         {"missing"},
         "ç196-✗çR- " + nothingError + "\n  ç51-→çR- Origin file ç6-" + dir.path() +
             "/nothing.confçR- could not be loaded\n",
         "target=missing all=false force=false"},
        {Cli_Reload,
         {"broken.conf"},
         "ç196-✗çR- " + brokenError +
             "\n  ç51-→çR- Check the file path and syntax, or pass a worker name instead\n",
         "target=broken.conf all=false force=false"},
        {Cli_Reload,
         {"-force", "", "root.conf", "later"},
         "ç244-▸çR- Config loaded, applying changes...\nç214-⚠çR- No ç11-worker { }çR- blocks "
         "found in ç6-" +
             fixture("root.conf") + "çR-\n",
         "target=root.conf all=false force=true"},
        {restartFn,
         {"-x", "adhoc", "--bogus"},
         "ç196-✗çR- Unknown flag ç11--x, --bogusçR- for ç11-kiv restartçR-\n" + usage,
         ""},
        {restartFn,
         {"--no-reload", ""},
         "ç196-✗çR- Worker name is missing\n" + usage +
             "  ç51-→çR- See loaded workers with ç11-kiv listçR-\n",
         ""},
        {restartFn, {"ghost"}, "ç196-✗çR- Worker ç6-ghostçR- not found\n", ""},
        {restartFn, {"ghost", "--force"}, "ç196-✗çR- Worker ç6-ghostçR- not found\n", ""},
        {restartFn,
         {"missing", "--force"},
         "ç196-✗çR- " + nothingError + "\n  ç51-→çR- Check the file path and syntax\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        {
            // Released before the handler runs, because the event hook takes the same mutex and
            // would block on it.
            std::lock_guard lk(eventsMu);
            events.clear();
        }
        // Running in the fixtures directory is what lets a bare broken.conf or root.conf be found.
        auto r = run(c.handler, c.params, fixture(""));
        EXPECT_EQ(r.text(), c.reply);
        EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
        std::lock_guard lk(eventsMu);
        // A reload reports its event exactly once even when it is refused; a restart reports none.
        EXPECT_EQ(events,
                  c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    }
    // The refused reload left the worker whose block is gone as it was.
    EXPECT_EQ(dropped->GetStatus(), "running");
    EXPECT_EQ(dropped->Settings()->ConfFile, fixture("other.conf"));

    // With no root file and no worker from a file there is nothing to reload, and a name
    // beside --all plays no part. That is a warning: the reply succeeds.
    clearRegistry();
    registered("adhoc", "");
    // Both calls reach the same warning: once with no parameters, once with --all and a name.
    for (const auto& params : {std::vector<std::string>{}, {"--all", "adhoc"}}) {
        auto r = run(Cli_Reload, params);
        EXPECT_EQ(r.text(), noFiles);
        EXPECT_TRUE(r.endsWithOneFinal());
    }
    std::lock_guard lk(eventsMu);
    // The name beside --all is still recorded in the event, although it selects nothing. The list
    // was left empty by the last restart case, so these two are all it holds.
    EXPECT_EQ(events, (std::vector<std::string>{"target= all=true force=false",
                                                "target=adhoc all=true force=false"}));
}

TEST_F(ReloadTest, RootFilesAreReloadedFirstAndTheHookHearsOfThem) {
    std::vector<std::pair<std::string, std::string>> heard; // path, daemon:gui_port
    // Refers to the local list, so the hook must not outlive the test; TearDown removes it.
    SetRootConfigReloadedHook([&](const std::string& path, const config_parser::Config& c) {
        heard.emplace_back(path, c.GetString("daemon:gui_port"));
    });
    const std::string root = fixture("root.conf");
    global::ConfigFile = root;
    ASSERT_EQ(rootConfFiles(), std::vector<std::string>{root});
    // The path is normalised before it is compared, so a detour through sub/.. still names the
    // root file.
    EXPECT_TRUE(isRootConfFile(fixture("sub/../root.conf")));
    EXPECT_FALSE(isRootConfFile(fixture("other.conf")));

    // A root file exists, so the file of a registered worker is not looked at.
    registered("other", fixture("other.conf"));
    auto r = run(Cli_Reload, {});
    // The count is 1: other.conf, which the registered worker points to, is not included.
    EXPECT_EQ(untimed(r.text()),
              "ç244-▸çR- Reloading ç6-" + root +
                  "çR- (with includes)\nç244-▸çR- Reload complete (ç11-1çR- root file(s) + "
                  "includes) — T");
    EXPECT_TRUE(r.endsWithOneFinal());

    // A root file named the long way round is still one; another file is not.
    run(Cli_Reload, {"sub/../root.conf"}, fixture(""));
    // This file is readable but not a root file, so the hook must stay silent.
    run(Cli_Reload, {"noworkers.conf"}, fixture(""));
    // One entry from the plain reload and one from the reload by the longer path, both reported
    // under the normalised path.
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{root, "0"}, {root, "0"}}));

    // A root file that does not parse is reported and skipped; the reply fails.
    global::ConfigFile = fixture("broken.conf");
    r = run(Cli_Reload, {});
    // The file that failed is not counted, so the closing line says 0, and it still comes after
    // the error.
    EXPECT_EQ(untimed(r.text()), "ç196-✗çR- reload ç6-" + fixture("broken.conf") +
                                     "çR-: " + config_parser::Load(fixture("broken.conf")).error() +
                                     "\nç244-▸çR- Reload complete (ç11-0çR- root file(s) + "
                                     "includes) — T");
    EXPECT_TRUE(r.endsWithOneFinal());
    // Still the two from before: a root file that fails to parse never reaches the hook.
    EXPECT_EQ(heard.size(), 2u);
}

// A file reload applies every block with the fewest restarts, stops the workers whose blocks
// left that file, and leaves alone those declared in a file it includes.
TEST_F(ReloadTest, ReloadOfAFileRestartsOnlyWhatChanged) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    // Rewrites both files on each call. inc.conf is written even when it has no block, so the
    // include in main.conf keeps finding a file.
    auto write = [&](const std::string& bExtra, bool withC, bool withD) {
        dir.Write("inc.conf", withD ? sleeper("d") : "");
        return dir.Write("main.conf", sleeper("a") + sleeper("b", bExtra) +
                                          (withC ? sleeper("c") : "") + "include inc.conf;\n");
    };
    const std::string main = write("", true, true);
    load(main);
    auto a = workers::FindByName("a"), b = workers::FindByName("b"), c = workers::FindByName("c"),
         d = workers::FindByName("d");
    ASSERT_TRUE(a && b && c && d);
    // Process ids from before the change; every later claim about who was restarted is measured
    // against them.
    const auto aPids = pids(a), bPids = pids(b), cPids = pids(c), dPids = pids(d);

    // Three changes at once: b gets a new variable, c leaves main.conf and d leaves inc.conf,
    // while a stays identical.
    write("env X=1;", false, false);
    auto r = run(Cli_Reload, {"main.conf"}, dir.path());
    EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
    // Two blocks are applied, a and b. c is no longer there to apply, and the now empty inc.conf
    // adds none.
    EXPECT_TRUE(r.text().starts_with("ç244-▸çR- Config loaded, applying changes...\n"
                                     "ç244-▸çR- Applying ç11-2çR- worker blocks in parallel\n"))
        << r.text();
    EXPECT_TRUE(r.has("ç244-↺çR- Reloading ç6-bçR-\n")) << r.text();
    EXPECT_TRUE(r.has("Worker ç6-cçR- removed from config, stopping\n")) << r.text();
    EXPECT_TRUE(r.all().back().text.starts_with("ç244-▸çR- Reload complete — ")) << r.text();
    EXPECT_FALSE(r.has("Worker ç6-dçR- removed")) << r.text();
    // The relative name given by the caller has become the full path.
    EXPECT_EQ(r.cli->ConfFile, main);

    // An unchanged block keeps its very same child, while b gets a new one and its old child must
    // be gone.
    EXPECT_EQ(pids(a), aPids);
    EXPECT_NE(pids(b), bPids);
    EXPECT_TRUE(gone(bPids.front()));
    EXPECT_TRUE(gone(cPids.front()));
    EXPECT_EQ(c->GetStatus(), "stopped");
    // Removal from the file stops the worker but does not delete it: the same object stays
    // registered and still names main.conf as its origin.
    EXPECT_EQ(workers::FindByName("c"), c);
    EXPECT_EQ(c->Settings()->ConfFile, main);
    // d came from inc.conf, so a reload of main.conf does not treat it as removed, even though its
    // block is gone.
    EXPECT_EQ(pids(d), dPids);
    EXPECT_EQ(d->GetStatus(), "running");

    // The reload of every file does not look for removed blocks: c stays stopped, d runs on.
    r = run(Cli_Reload, {});
    EXPECT_TRUE(r.has("ç244-▸çR- Reloading ç6-" + main + "çR- (with includes)\n")) << r.text();
    // The 2 counts distinct origin files: main.conf for a, b and the stopped c, and inc.conf for
    // d.
    EXPECT_TRUE(r.all().back().text.starts_with(
        "ç244-▸çR- Reload complete (ç11-2çR- root file(s) + includes) — "))
        << r.text();
    EXPECT_FALSE(r.has("removed")) << r.text();
    EXPECT_EQ(c->GetStatus(), "stopped");
    EXPECT_EQ(pids(a), aPids);
    EXPECT_EQ(pids(d), dPids);
}

TEST_F(ReloadTest, ReloadOfOneWorkerAppliesOnlyItsBlock) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string file = dir.Write("two.conf", sleeper("a") + sleeper("b"));
    load(file);
    auto a = workers::FindByName("a"), b = workers::FindByName("b");
    ASSERT_TRUE(a && b);
    const auto aPids = pids(a), bPids = pids(b);

    // Both blocks change, so if b stays as it was, that is because only a was asked for.
    dir.Write("two.conf", sleeper("a", "env X=1;") + sleeper("b", "env X=1;"));
    // The working directory does not exist, so the file can only be found through the worker's own
    // record of it.
    auto r = run(Cli_Reload, {"a"}, "/nonexistent");
    EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
    EXPECT_TRUE(r.text().starts_with("ç244-▸çR- Reloading ç6-açR- from ç6-" + file + "çR-\n"))
        << r.text();
    EXPECT_TRUE(r.has("ç244-↺çR- Reloading ç6-açR-\n")) << r.text();
    EXPECT_EQ(r.all().back().text, "ç244-▸çR- Reload complete\n");
    EXPECT_NE(pids(a), aPids);
    EXPECT_EQ(pids(b), bPids);
    // The new variable of b is not even stored in its settings, so a later reload still sees the
    // difference.
    EXPECT_EQ(b->Settings()->Env, std::vector<std::string>{});
}

TEST_F(ReloadTest, RestartReReadsTheBlock) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string file = dir.Write("web.conf", sleeper("web"));
    load(file);
    auto web = workers::FindByName("web");
    ASSERT_TRUE(web);
    const std::string restarted = "ç82-✔çR- Worker ç6-webçR- restarted\n";
    const std::string rolling = "ç244-↺çR- Restarting ç6-webçR-\n";

    // The steps build on each other: each starts with the worker, the children and the file that
    // the one before left.
    struct Step {
        std::string block; // written to the file before the restart; "" keeps it
        std::vector<std::string> params;
        std::vector<std::string> lines; // each expected somewhere in the reply
        std::vector<std::string> absent;
        size_t children;
        bool allProgress; // the block was applied, so every line is progress
    };
    // A changed variable restarts the worker as part of applying the block, so no second rolling
    // restart follows. Going from 1 to 2 instances only scales, so the rolling restart still comes
    // after it. When the block cannot be read or is gone, the worker is restarted with the
    // settings it has, which is why 2 children remain to the end.
    const Step steps[] = {
        {"",
         {"web"},
         {"ç244-▸çR- Config unchanged in ç6-" + file + "çR-\n", rolling, restarted},
         {"Reloading"},
         1,
         true},
        {sleeper("web", "env X=1;"),
         {"web"},
         {"ç244-▸çR- Applied config from ç6-" + file + "çR- ç244-(ç11-restartçR-ç244-)çR-\n",
          "ç244-↺çR- Reloading ç6-webçR-\n", "ç82-✔çR- Worker ç6-webçR- started\n"},
         {rolling},
         1,
         true},
        {sleeper("web", "env X=1; instances 2;"),
         {"web"},
         {"ç244-▸çR- Applied config from ç6-" + file + "çR- ç244-(ç11-scaleçR-ç244-)çR-\n",
          "ç244-↺çR- Scaling instances to ç11-2çR- for ç6-webçR-\n", rolling, restarted},
         {"Reloading"},
         2,
         true},
        {"worker { name web; exec /bin/sleep\n}\n",
         {"web"},
         {"ç214-⚠çR- Could not re-read ç6-" + file + "çR-: ", rolling, restarted},
         {},
         2,
         false},
        {"", {"--no-reload", "web"}, {rolling, restarted}, {"re-read", "Config"}, 2, false},
        {sleeper("other"),
         {"web"},
         {"ç214-⚠çR- Worker ç6-webçR- is no longer declared in ç6-" + file + "çR-\n", rolling,
          restarted},
         {},
         2,
         false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.lines.front());
        // An empty block leaves the file alone, so the --no-reload step runs against the broken
        // file of the step before and must not mention it.
        if (!s.block.empty()) dir.Write("web.conf", s.block);
        const auto before = pids(web);
        auto r = restart(s.params);
        for (const auto& l : s.lines)
            EXPECT_TRUE(r.has(l)) << l << "\n--- reply:\n" << r.text();
        for (const auto& l : s.absent)
            EXPECT_FALSE(r.has(l)) << l << "\n--- reply:\n" << r.text();
        EXPECT_EQ(allProgress(r), s.allProgress) << r.text();
        // The two kinds of ending exclude each other: either every line is progress or the reply
        // closes with one final line.
        EXPECT_EQ(r.endsWithOneFinal(), !s.allProgress) << r.text();
        EXPECT_EQ(workers::FindByName("web"), web);
        EXPECT_EQ(web->GetStatus(), "running");
        const auto after = pids(web);
        // Stops the test here, since a wrong count would make the slot comparison below
        // meaningless.
        ASSERT_EQ(after.size(), s.children);
        // Compares the slots both lists have. In the scaling step that is 1 of 2, as the second
        // child has no predecessor.
        for (size_t i = 0; i < before.size() && i < after.size(); ++i)
            EXPECT_NE(after[i], before[i]);
        for (int pid : before)
            EXPECT_TRUE(gone(pid));
    }
}

TEST_F(ReloadTest, ForcedRestartAndTheDashboardReloadRebuildTheWorker) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string file = dir.Write("web.conf", sleeper("web"));
    load(file);
    // Lives through all the rebuilds, because the dashboard path has no reply and its lines can
    // only be read from the log.
    const LogCapture log;
    struct Rebuild {
        std::string label;
        std::function<Reply()> run;
    };
    // The flag is accepted with one dash or two and on either side of the name. The dashboard
    // entry returns an empty Reply to fit the same shape.
    const Rebuild rebuilds[] = {
        {"restart --force",
         [] {
             return restart({"web", "--force"});
         }},
        {"restart --force --no-reload",
         [] {
             return restart({"--no-reload", "web", "-force"});
         }},
        {"dashboard",
         [] {
             ReloadConfigWorker("web");
             return Reply();
         }},
    };
    for (const auto& rb : rebuilds) {
        SCOPED_TRACE(rb.label);
        // Looked up again each time, because the rebuild before it replaced the worker.
        auto old = workers::FindByName("web");
        ASSERT_TRUE(old);
        const auto oldPids = pids(old);
        auto r = rb.run();
        auto now = workers::FindByName("web");
        ASSERT_TRUE(now);
        // A new id shows that the worker was recreated and not merely restarted; its file and name
        // carry over.
        EXPECT_NE(now->ID, old->ID);
        EXPECT_EQ(now->GetStatus(), "running");
        EXPECT_EQ(now->Settings()->ConfFile, file);
        EXPECT_TRUE(gone(oldPids.front()));
        // The old worker must leave the registry, or two of the same name would remain.
        EXPECT_EQ(workers::RegistrySnapshot().size(), 1u);
        const std::string shown = rb.label == "dashboard" ? log.text() : r.text();
        EXPECT_NE(shown.find("ç244-↺çR- Force-reloading ç6-webçR- (purge + recreate)"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("ç82-✔çR- Worker ç6-webçR- started"), std::string::npos) << shown;
        EXPECT_EQ(allProgress(r), rb.label != "dashboard") << r.text();
    }

    // A file that no longer parses: the dashboard's reload only logs why.
    dir.Write("web.conf", "worker { name web; exec /bin/sleep\n}\n");
    auto before = workers::FindByName("web");
    ReloadConfigWorker("web");
    // A line feed is put in front of the log so that the pattern, which has to start a line, also
    // matches the very first one.
    EXPECT_NE(("\n" + log.text())
                  .find("\nreload_config worker web: " + config_parser::Load(file).error() + "\n"),
              std::string::npos)
        << log.text();
    // The same object as before: a file that cannot be parsed must not cost the running worker.
    EXPECT_EQ(workers::FindByName("web"), before);
}

// However a user's file is read again (root's load, a reload of the file or of the worker, a
// restart, a forced one, the dashboard's reload), a `user` in it that is not hers is refused
// and her worker goes on as it was, as her.
TEST_F(ReloadTest, EveryRereadOfAUsersFileRefusesAnotherUser) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto alice = kivtest::EnsureUser("kivrereadalice");
    const std::string home = dir / "alice";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), alice.uid, alice.gid), 0);
    // The owner is set again after each write, since ownership of the file decides which user its
    // workers may run as.
    auto write = [&](const std::string& extra) {
        const std::string p = dir.Write(
            "alice/app.conf", "worker {\n    name web;\n    exec /bin/sleep;\n    params 1000;\n"
                              "    startup_grace 100;\n    kill_timeout 500;\n    log " +
                                  home + "/web.log;\n" + extra + "}\n");
        EXPECT_EQ(::chown(p.c_str(), alice.uid, alice.gid), 0);
        return p;
    };
    auto uidOf = [](int pid) {
        const std::string status = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("\nUid:\t");
        // The pattern is 6 characters long, so the text after it starts with the first id on the
        // line, the real one. stoi stops at the next tab: 1001, tab, 1001 gives 1001. Without such
        // a line the result is -1.
        return at == std::string::npos ? -1 : std::stoi(status.substr(at + 6));
    };
    const std::string file = write("");
    load(file);
    const auto web = workers::FindByName("web");
    ASSERT_TRUE(web);
    ASSERT_EQ(web->GetStatus(), "running");
    // The block names no user, so the worker takes the owner of the file.
    EXPECT_EQ(web->Settings()->User, alice.name);
    EXPECT_EQ(web->Settings()->OwnerUID, static_cast<int32_t>(alice.uid));
    const auto before = pids(web);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(uidOf(before.front()), static_cast<int>(alice.uid));

    write("    user root;\n");
    const LogCapture log;
    // Each route reads the same file with user root in it. As every one is refused, nothing
    // changes between them and they all start from the same state.
    const struct {
        std::string label;
        std::function<std::string()> run;
    } routes[] = {
        {"load",
         [&] {
             Reply r({file}, "/");
             r.cli->Root = true;
             Cli_Load(r.cli);
             return r.text();
         }},
        {"reload of the file", [&] { return run(Cli_Reload, {file}).text(); }},
        {"reload of the worker", [&] { return run(Cli_Reload, {"web"}).text(); }},
        {"restart", [&] { return restart({"web"}).text(); }},
        {"restart --force",
         [&] {
             return restart({"web", "--force"}).text();
         }},
        {"dashboard",
         [&] {
             ReloadConfigWorker("web");
             return log.text();
         }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.label);
        const std::string shown = route.run();
        EXPECT_NE(shown.find("ç196-✗çR- Worker ç6-webçR- in ç6-" + file +
                             "çR-: the file is owned by ç11-" + alice.name +
                             "çR- and may run workers only as ç11-" + alice.name +
                             "çR-, not as user ç11-rootçR- — block skipped"),
                  std::string::npos)
            << shown;
        // Same object, same user and same children: the refusal comes before anything is stopped
        // or stored.
        EXPECT_EQ(workers::FindByName("web"), web);
        EXPECT_EQ(web->Settings()->User, alice.name);
        EXPECT_EQ(pids(web), before);
    }
}

// A non-root caller who may manage a worker never moves it to another user through its
// block, by `user` or by a `path` owned by someone else; such a restart changes nothing.
TEST_F(ReloadTest, NonRootRestartNeverHandsTheWorkerToAnotherUser) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto alice = kivtest::EnsureUser("kivalice");
    const auto bob = kivtest::EnsureUser("kivbob");
    // Makes a directory that belongs to the given user; for a block without a user line, the owner
    // of its path decides who runs it.
    auto ownedDir = [&](const std::string& name, const kivtest::TestUser& u) {
        const std::string p = dir / name;
        std::filesystem::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), u.uid, u.gid), 0);
        return p;
    };
    const std::string aliceDir = ownedDir("alice", alice), bobDir = ownedDir("bob", bob);
    // Opens the temporary directory to other users, so that alice's worker can reach her own
    // directory below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Everything but extra stays fixed, so the user, the path and the variables are all that
    // differ between cases.
    auto block = [&](const std::string& extra) {
        return "worker {\n    name web;\n    exec /bin/sleep;\n    params 1000;\n"
               "    startup_grace 100;\n    kill_timeout 500;\n    log " +
               aliceDir + "/web.log;\n    " + extra + "\n}\n";
    };
    const std::string file =
        dir.Write("web.conf", block("user kivalice;\n    path " + aliceDir + ";"));
    load(file);
    auto web = workers::FindByName("web");
    ASSERT_TRUE(web);
    ASSERT_EQ(web->GetStatus(), "running");

    struct Case {
        std::string extra;
        std::vector<std::string> params;
        std::string runsAs; // "" when the restart is allowed
    };
    // The refused cases come first, so the worker still has its first path and no variables when
    // they are checked. A path owned by bob counts as bob even without a user line. The last two
    // keep alice, once by name and once through the owner of the path, and are allowed.
    const Case cases[] = {
        {"user kivbob;", {"web"}, "kivbob"},
        {"user root;", {"web", "--force"}, "root"},
        {"path " + bobDir + ";", {"web"}, "kivbob"},
        {"path " + bobDir + ";", {"--force", "web"}, "kivbob"},
        {"user kivalice;\n    env X=1;", {"web"}, ""},
        {"path " + aliceDir + ";", {"web", "--force"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra + (c.params.size() > 1 ? " --force" : ""));
        dir.Write("web.conf", block(c.extra));
        // Looked up for each case, since an allowed forced restart may put a new worker in its
        // place.
        auto w = workers::FindByName("web");
        ASSERT_TRUE(w);
        const auto before = pids(w);
        Reply r(c.params, "/");
        // The caller is alice and is not marked as root, which is what makes the change of user
        // matter.
        r.cli->User = alice.name;
        r.cli->UID = static_cast<int>(alice.uid);
        Cli_Restart(r.cli, w, true);
        auto now = workers::FindByName("web");
        ASSERT_TRUE(now);
        if (c.runsAs.empty()) {
            EXPECT_FALSE(r.has("✗")) << r.text();
            EXPECT_NE(pids(now), before);
            // Asks for the user it really runs as, because the last block has no user line and
            // gets alice from its path.
            EXPECT_EQ(now->EffectiveUser(), alice.name);
            continue;
        }
        EXPECT_EQ(r.text(), "ç196-✗çR- Worker ç6-webçR-: its block in ç6-" + file +
                                "çR- runs it as ç11-" + c.runsAs + "çR-, you are ç11-" +
                                alice.name +
                                "çR- — changing its user needs root\n"
                                "  ç51-→çR- Run it with ç11-sudo kiv restart webçR-\n");
        EXPECT_TRUE(r.endsWithOneFinal());
        // A refused restart keeps the object, the children and each stored setting, so nothing
        // from the rejected block can take effect on a later start.
        EXPECT_EQ(now, w);
        EXPECT_EQ(pids(now), before);
        EXPECT_EQ(now->Settings()->User, alice.name);
        EXPECT_EQ(now->Settings()->Path, aliceDir);
        EXPECT_EQ(now->Settings()->Env, std::vector<std::string>{});
    }
}

} // namespace
} // namespace kiv::commands
