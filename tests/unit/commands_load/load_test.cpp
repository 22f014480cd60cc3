// load, boot, check and unload: the replies, and with real children the waves, the in-place
// reload that restarts only what changed, and the unload of one file's workers.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/reload_actions.hpp"
#include "global/paths.hpp"
#include "helpers.hpp"
#include "support.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
    return kivtest::FixturesDir() + "/config/load/" + name;
}

// Each test gets its own temporary directory and event list, but the worker registry and the event
// hook are shared by the whole process. Setup and teardown therefore both clear them, so that a
// worker left by one test cannot be found by name in the next.
class LoadTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    std::vector<std::string> events;
    // Guards events: the hook appends under this lock, and the tests take it before they compare
    // the list.
    std::mutex eventsMu;

    void SetUp() override {
        clearRegistry();
        // The lambda holds this fixture's address, so the hook must be taken out again before the
        // fixture goes away.
        workers::SetEventHook([this](std::string_view e, std::string_view w, int i, int pid,
                                     std::string_view detail) {
            std::lock_guard lk(eventsMu);
            if (w.empty())
                events.push_back(std::string(e) + " " + std::to_string(i) + " " +
                                 std::to_string(pid) + " " + std::string(detail));
        });
    }
    void TearDown() override {
        // Stopping comes first, while the registry still lists the workers. Cleared earlier, it
        // would give this loop nothing to stop, and the sleeping children could outlive the test.
        for (const auto& w : workers::RegistrySnapshot())
            w->Stop();
        // Once the workers are stopped the hook can go; a later event would otherwise write into a
        // destroyed list.
        workers::SetEventHook(nullptr);
        clearRegistry();
    }

    // Calls a command handler directly, with cwd standing for the client's directory. Each command
    // must close its reply with exactly one final message. That is checked with EXPECT because the
    // ASSERT macros cannot be used in a function that returns a value.
    static Reply run(void (*handler)(const CLIPtr&), std::vector<std::string> params,
                     const std::string& cwd) {
        Reply r(std::move(params), cwd);
        handler(r.cli);
        EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
        return r;
    }

    // A long-sleeping worker that comes up quickly.
    static std::string sleeper(const std::string& name, const std::string& extra = "") {
        // The extra text goes in just before the closing brace, so a test can add keys to an
        // otherwise identical block. Two calls with the same arguments give the same text, which
        // the reload tests need in order to change one thing at a time.
        return "worker {\n    name " + name + ";\n    exec /bin/sleep;\n    params 1000;\n" +
               "    startup_grace 100;\n    kill_timeout 500;\n    " + userLine() + "\n    " +
               extra + "\n}\n";
    }
};

TEST_F(LoadTest, RepliesThatEndTheCommand) {
    // The handlers share one signature, so a plain function pointer lets load, check and unload
    // run from one table.
    struct Case {
        void (*handler)(const CLIPtr&);
        std::vector<std::string> params;
        std::string reply;
    };
    const std::string broken = fixture("broken.conf");
    // These commands end early: no argument, a file that does not parse, a file without worker
    // blocks, or a file no worker came from. The unload case passes a bare name, and its reply
    // shows the path joined to the client's directory.
    const Case cases[] = {
        {Cli_Load,
         {},
         "ç196-✗çR- Config file path is missing\n  ç51-→çR- Usage: ç11-kiv load "
         "<file.conf>çR-\n"},
        {Cli_Check,
         {},
         "ç196-✗çR- Config file path is missing\n  ç51-→çR- Usage: ç11-kiv check "
         "<file.conf>çR-\n"},
        {Cli_Unload,
         {},
         "ç196-✗çR- Config file path is missing\n  ç51-→çR- Usage: ç11-kiv "
         "unload <file.conf>çR-\n"},
        {Cli_Load,
         {broken},
         "ç196-✗çR- line 4: missing ';' after key 'exec'\n  ç51-→çR- Check "
         "the file path and syntax\n"},
        {Cli_Check,
         {broken},
         "ç196-✗çR- line 4: missing ';' after key 'exec'\n  ç51-→çR- "
         "Check the file path and syntax\n"},
        {Cli_Check,
         {fixture("noworkers.conf")},
         "ç214-⚠çR- No ç11-worker { }çR- blocks found in ç6-" + fixture("noworkers.conf") +
             "çR-\n"},
        {Cli_Unload,
         {"nothing.conf"},
         "ç214-⚠çR- No workers loaded from ç244-" + dir.path() + "/nothing.confçR-\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = run(c.handler, c.params, dir.path());
        EXPECT_EQ(r.text(), c.reply);
    }
    // On a file without workers, load says more than check does: it first reports the file as
    // loaded, then warns, then adds a hint.
    auto r = run(Cli_Load, {fixture("noworkers.conf")}, "/");
    EXPECT_EQ(r.text(), "ç244-▸çR- Config loaded: ç6-" + fixture("noworkers.conf") +
                            "çR-\nç214-⚠çR- No "
                            "ç11-worker { }çR- blocks found in ç6-" +
                            fixture("noworkers.conf") +
                            "çR-\n  ç51-→çR- Add a ç11-worker { }çR- block to define a process\n");
    // Of all the commands above, just the unload that matched nothing and the load of the file
    // without workers leave an event. Missing arguments, the broken file and the checks leave
    // none. The unload stands first because it was the last case of the table.
    std::lock_guard lk(eventsMu);
    EXPECT_EQ(events, (std::vector<std::string>{"unload -1 0 " + dir.path() + "/nothing.conf",
                                                "load -1 0 " + fixture("noworkers.conf")}));
}

TEST_F(LoadTest, AWorkerKeyThatIsNoBlockLoadsNothing) {
    dir.Write("x.conf", "worker nothing;\n");
    auto r = run(Cli_Load, {"x.conf"}, dir.path());
    // The duration is whatever the machine took; the count is what matters.
    const std::string text = r.text();
    // The search runs from the end, as the closing summary is what counts here.
    const std::string head = "ç244-▸çR- All workers loaded — ç11-0çR- running in ";
    const auto at = text.rfind(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string took = text.substr(at + head.size());
    // For "12ms\n" the size is 5 and the first character that is no digit sits at 2, which is 5 -
    // 3. The size test rules out a bare "ms\n", which has no digits at all.
    EXPECT_TRUE(took.ends_with("ms\n") && took.size() > 3 &&
                took.find_first_not_of("0123456789") == took.size() - 3)
        << text;
    // The handler leaves the resolved absolute path in the request, although a relative name was
    // passed.
    EXPECT_EQ(r.cli->ConfFile, dir.path() + "/x.conf");
}

TEST_F(LoadTest, CheckReportsBlockByBlock) {
    // This worker is registered but never started; its name alone is enough for check to call the
    // block an existing one.
    auto db = std::make_shared<workers::Worker>();
    db->Edit()->Name = "db";
    workers::RegisterWorker(db);
    // Relative to the client's directory, like load.
    auto r = run(Cli_Check, {"site.conf"}, fixture(""));
    // With an empty name the helper returns the directory with its trailing slash, so file names
    // can be appended directly.
    const std::string d = fixture("");
    // The lines follow the blocks through the include. A block from an included file names that
    // file, and a missing executable is a warning that leaves the syntax verdict alone. The count
    // of 4 takes in the worker that already exists.
    EXPECT_EQ(
        r.text(),
        "  ç244-=çR- ç6-dbçR- — exists (would reload)\n"
        "  ç2-+çR- ç6-cacheçR- — new worker ç244-(from " +
            d +
            "conf.d/cache.conf)çR-\n"
            "  ç2-+çR- ç6-webçR- — new worker ç214-⚠çR- exec not found at /nonexistent/app/app.js\n"
            "  ç2-+çR- ç6-goneçR- — new worker ç214-⚠çR- exec not found at /nonexistent/bin/gone\n"
            "ç244-▸çR- Config ç6-" +
            d + "site.confçR- — syntax OK, 4 worker(s)\n");
    // Check must change nothing: the registry still holds just the worker registered by hand, and
    // no load event was sent.
    EXPECT_EQ(workers::RegistrySnapshot().size(), 1u);
    std::lock_guard lk(eventsMu);
    EXPECT_TRUE(events.empty());
}

// Loading, reloading an unchanged file, changing single blocks, and unloading file by file.
TEST_F(LoadTest, LoadReloadAndUnloadWithRealChildren) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    // Writes both files anew on each call, so the three arguments describe the whole wanted state,
    // not a change to the last one. The include stands between db and web, which fixes the block
    // order as db, cache, web.
    auto write = [&](const std::string& dbExtra, const std::string& webExtra,
                     const std::string& cacheExtra) {
        dir.Write("conf.d/cache.conf", sleeper("cache", cacheExtra));
        return dir.Write("main.conf", "daemon { start_concurrency 2; }\n" + sleeper("db", dbExtra) +
                                          "include conf.d/*.conf;\n" +
                                          sleeper("web", "depends_on db, cache; " + webExtra));
    };
    const std::string main = write("", "", "");
    const std::string cacheFile = dir.path() + "/conf.d/cache.conf";

    auto r = run(Cli_Load, {"main.conf"}, dir.path());
    const std::string out = r.text();
    EXPECT_TRUE(r.has("ç244-▸çR- Config loaded: ç6-" + main + "çR-\n"));
    EXPECT_TRUE(r.has("ç244-▸çR- Starting ç11-3çR- workers in parallel ç244-(ç11-2çR-ç244- at a "
                      "time)çR-\n"));
    EXPECT_TRUE(
        r.all().back().text.starts_with("ç244-▸çR- All workers loaded — ç11-3çR- running in "))
        << out;
    // web waits for its wave: its lines come after both others have started.
    const auto webAt = out.find("Worker ç6-webçR- started");
    EXPECT_GT(webAt, out.find("Worker ç6-dbçR- started"));
    EXPECT_GT(webAt, out.find("Worker ç6-cacheçR- started"));
    std::vector<std::string> order;
    for (const auto& w : workers::RegistrySnapshot())
        order.push_back(w->Settings()->Name);
    // The registry keeps the order of the blocks, with the included one in the place of its
    // include line.
    EXPECT_EQ(order, (std::vector<std::string>{"db", "cache", "web"}));
    // These handles are kept through the reloads below. An in-place update shows up as the same
    // worker object with the same or new pids.
    auto db = workers::FindByName("db"), cache = workers::FindByName("cache"),
         web = workers::FindByName("web");
    ASSERT_TRUE(db && cache && web);
    // A worker belongs to the file its block stands in, not to the file named on the command line.
    // The unload by file at the end depends on this.
    EXPECT_EQ(cache->Settings()->ConfFile, cacheFile);
    EXPECT_EQ(web->Settings()->ConfFile, main);
    const auto dbPids = pids(db), cachePids = pids(cache), webPids = pids(web);

    // The unchanged file: nothing restarts, nothing is rebuilt.
    r = run(Cli_Load, {main}, "/");
    // The arrow marks the restart, scaling and logger lines tested below, so its absence covers
    // all three.
    EXPECT_FALSE(r.has("↺")) << r.text();
    EXPECT_TRUE(r.all().back().text.starts_with("ç244-▸çR- All workers loaded — ç11-3çR- running"));
    EXPECT_EQ(pids(db), dbPids);
    EXPECT_EQ(pids(cache), cachePids);
    EXPECT_EQ(pids(web), webPids);

    // One block changes what its children run with: only that worker restarts.
    write("", "env X=1;", "");
    r = run(Cli_Load, {main}, "/");
    EXPECT_TRUE(r.has("ç244-↺çR- Reloading ç6-webçR-\n")) << r.text();
    EXPECT_NE(pids(web), webPids);
    // A different pid alone would not show that the old child ended, so that is checked as well.
    EXPECT_TRUE(gone(webPids.front()));
    EXPECT_EQ(pids(db), dbPids);
    EXPECT_EQ(pids(cache), cachePids);

    // More instances and another log file: scaled and rebuilt in place.
    write("instances 2;", "env X=1;", "log " + dir.path() + "/cache-other.log;");
    // The env line for web is repeated because leaving it out would be a change too and would
    // restart web. Compared with the last load, just db and cache differ.
    r = run(Cli_Load, {main}, "/");
    EXPECT_TRUE(r.has("ç244-↺çR- Scaling instances to ç11-2çR- for ç6-dbçR-\n")) << r.text();
    EXPECT_TRUE(r.has("ç244-↺çR- Loggers rebuilt for ç6-cacheçR-\n")) << r.text();
    EXPECT_FALSE(r.has("Reloading")) << r.text();
    ASSERT_EQ(pids(db).size(), 2u);
    // Scaling from 1 to 2 keeps the first child and adds one beside it.
    EXPECT_EQ(pids(db).front(), dbPids.front());
    EXPECT_EQ(pids(cache), cachePids);

    // Unloading the including file leaves the included file's worker alone.
    const auto stopped = pids(db);
    r = run(Cli_Unload, {"main.conf"}, dir.path());
    EXPECT_EQ(r.all().back().text,
              "ç82-✔çR- [ç6-dbçR-, ç6-webçR-] unloaded from ç244-" + main + "çR-\n");
    // The pids were read just before the unload because dbPids dates from when db had a single
    // child.
    for (int pid : stopped)
        EXPECT_TRUE(gone(pid));
    ASSERT_EQ(workers::RegistrySnapshot().size(), 1u);
    EXPECT_EQ(cache->GetStatus(), "running");
    // The included file can be unloaded by its own path, though it was never loaded by that path.
    r = run(Cli_Unload, {cacheFile}, "/");
    EXPECT_TRUE(r.has("[ç6-cacheçR-] unloaded"));
    EXPECT_TRUE(workers::RegistrySnapshot().empty());
    EXPECT_TRUE(gone(cachePids.front()));
}

TEST_F(LoadTest, ForcedReloadRecreatesTheWorker) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    dir.Write("one.conf", sleeper("one"));
    run(Cli_Load, {"one.conf"}, dir.path());
    auto old = workers::FindByName("one");
    ASSERT_TRUE(old);
    // The pid is noted now, because the forced reload ends this child.
    const auto oldPid = pids(old).front();
    Reply r;
    // No command handler runs here to resolve a path, so the request's file is set by hand.
    r.cli->ConfFile = dir.path() + "/one.conf";
    // The block is the same text that was loaded, so without the force flag nothing would differ.
    // The last argument alone brings about the new worker.
    reloadWorker(progressOnly(*r.cli), blocksOf(sleeper("one")).front(), true);
    EXPECT_TRUE(r.has("ç244-↺çR- Force-reloading ç6-oneçR- (purge + recreate)\n"));
    auto now = workers::FindByName("one");
    ASSERT_TRUE(now);
    // Holding the old worker keeps its memory in use, so the new one cannot get the same address
    // and the comparison means something.
    EXPECT_NE(now, old);
    EXPECT_NE(now->ID, old->ID);
    EXPECT_TRUE(gone(oldPid));
    EXPECT_EQ(now->GetStatus(), "running");
    EXPECT_EQ(workers::RegistrySnapshot().size(), 1u);
}

TEST_F(LoadTest, BootLoadsTheSystemRootFile) {
    // The guard must stay ahead of everything else, since this test deletes and writes the real
    // system configuration path.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string root(global::SystemConfigFile);
    // Removing a file that does not exist is no error. The file must be absent for the first
    // reply, and also for the copy below, which throws when its target exists.
    std::filesystem::remove(root);
    auto r = run(Cli_Boot, {}, "/");
    EXPECT_EQ(r.text(), "ç214-⚠çR- No config at ç6-/etc/kiv/kiv.confçR-\n");

    std::filesystem::create_directories("/etc/kiv");
    {
        // The temporary directory lives just for this block; the copy is complete before it is
        // removed.
        kivtest::TempDir scratch;
        std::filesystem::copy_file(scratch.Write("k.conf", sleeper("booted")), root);
    }
    r = run(Cli_Boot, {"ignored.conf"}, "/");
    // Removed before the checks, so that a failing ASSERT does not leave the file on the system.
    std::filesystem::remove(root);
    // Boot puts the system file in place of whatever argument it was given.
    EXPECT_EQ(r.cli->Params, std::vector<std::string>{root});
    EXPECT_TRUE(r.has("ç244-▸çR- Config loaded: ç6-/etc/kiv/kiv.confçR-\n"));
    auto w = workers::FindByName("booted");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Settings()->ConfFile, root);
    EXPECT_EQ(w->GetStatus(), "running");
}

// A switch value that spells neither true nor false is still read as false (for trust_proxy,
// true in any case is on), and load, reload and check say so: one line per key, naming the
// file the block is in, the key's line and the value.
class SwitchValuesTest : public NoStartTest {};

TEST_F(SwitchValuesTest, ValuesThatAreNeitherTrueNorFalseAreNamed) {
    for (const std::string v : {"True", "yes", "1", "on", "false", "true"}) {
        SCOPED_TRACE(v);
        // Without this the workers of the previous value would still be registered under the same
        // names.
        clearRegistry();
        kivtest::TempDir dir;
        // Puts the value in for each '@'. The search starts over from the beginning every time,
        // which ends because none of the values contains an '@' itself.
        auto withValue = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, v);
            return text;
        };
        const std::string main = dir.Write(
            "main.conf", withValue("worker {\n    name a;\n    exec /bin/true;\n    restart @;\n"
                                   "    trust_proxy @;\n}\n"
                                   "worker {\n    name b;\n    exec /bin/true;\n    restart @;\n}\n"
                                   "include more.conf;\n"));
        const std::string more = dir.Write(
            "more.conf", withValue("# included\nworker {\n    name c;\n    exec /bin/true;\n"
                                   "    rolling @;\n}\n"));
        auto warning = [&](const std::string& where, const std::string& key) {
            return "ç214-⚠çR- ç6-" + where + "çR-: ç11-" + key + " " + v +
                   "çR- read as false; write true or false\n";
        };
        // Built in the order the warnings must come. "yes" gives all three lines, "True" leaves
        // out the one for trust_proxy, and "true" and "false" give an empty string, so no warning
        // at all.
        std::string want;
        if (v != "true" && v != "false") want += warning(main + ":4", "restart");
        if (v != "true" && v != "True" && v != "false") want += warning(main + ":5", "trust_proxy");
        if (v != "true" && v != "false") want += warning(more + ":5", "rolling");

        // The warnings come as progress lines of their own, once per reply.
        auto warnings = [](const Reply& r) {
            std::string out;
            for (const auto& l : r.all())
                if (l.text.find("read as false") != std::string::npos) out += l.text;
            return out;
        };
        // The same warnings are expected from all three commands, even though the workers are
        // already registered when the later ones run.
        for (auto handler : {Cli_Load, Cli_Reload, Cli_Check}) {
            Reply r({main}, dir.path());
            handler(r.cli);
            EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
            EXPECT_EQ(warnings(r), want) << r.text();
        }
        auto a = workers::FindByName("a"), c = workers::FindByName("c");
        ASSERT_TRUE(a && c);
        // The stored settings must agree with the warnings: a value reported as read as false
        // really ends up false, and "True" turns on trust_proxy alone.
        EXPECT_EQ(a->Settings()->RestartOnEnd, v == "true");
        EXPECT_EQ(a->Settings()->TrustProxy, v == "true" || v == "True");
        EXPECT_EQ(c->Settings()->Rolling, v == "true");
    }
}

} // namespace
} // namespace kiv::commands
