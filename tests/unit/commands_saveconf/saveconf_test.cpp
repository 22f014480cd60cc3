// saveconf: workers written back read in again as they were; files with content the rewrite
// would drop are refused (or skipped) unless forced; the single-worker mode and its siblings.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "../commands_load/helpers.hpp"
#include "commands/commands.hpp"
#include "commands/reload_actions.hpp"
#include "commands/saveconf.hpp"
#include "commands/waves.hpp"
#include "commands/writer.hpp"
#include "support.hpp"
#include "workers/registry.hpp"
#include "workers/vanguard_patterns.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using Items = std::vector<std::string>;
using workers::Worker;

// Makes the text of one worker block. The default exec line is left out when body brings its own,
// which is decided by a plain search for "exec ", so a body with those characters inside a value
// would lose the default too. The semicolons case below depends on this: its block gets one exec
// line, the quoted path.
std::string block(const std::string& name, const std::string& body = "") {
    const bool ownExec = body.find("exec ") != std::string::npos;
    return "worker {\n    name " + name + ";\n" + (ownExec ? "" : "    exec /bin/true;\n") +
           "    " + userLine() + "\n    " + body + "\n}\n";
}

// The hint that follows a skipped file in the all-files mode; the single-worker refusal spells out
// its own command instead. The text is compared byte for byte, colour marks included.
std::string hintForce() {
    return "  ç51-→çR- Use ç11-kiv saveconf --forceçR- to overwrite, or save the worker(s) "
           "separately with ç11-kiv saveconf <name> <file>çR-\n";
}

class SaveConfTest : public NoStartTest {
protected:
    // Holds the conf files of a test and is the default working directory of its commands, so a
    // bare name such as other.conf resolves to a file in here.
    kivtest::TempDir dir;

    // The blocks of the file made into workers declared by it (what a load does, without the
    // load's background dashboard task, which could outlive the test binary).
    void load(const std::string& path) {
        // A failed ASSERT returns from this helper alone; the calling test goes on with whatever
        // was registered until then.
        auto file = config_parser::Load(path);
        ASSERT_TRUE(file) << file.error();
        Reply r({}, dir.path());
        // With the path on the command, the workers made from the blocks count as declared by this
        // file, and the all-files save later groups them by it.
        r.cli->ConfFile = path;
        for (const auto& b : workerBlocks(*file))
            reloadWorker(perBlockCLI(*r.cli, b), b, false);
        ASSERT_FALSE(r.has("✗")) << r.text();
    }
    // Calls the command handler directly and hands back its answer. That a reply closes with one
    // final message is checked here, so the tests need not repeat it. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    Reply save(std::vector<std::string> params, const std::string& cwd = "") {
        Reply r(std::move(params), cwd.empty() ? dir.path() : cwd);
        Cli_SaveConf(r.cli);
        EXPECT_TRUE(r.endsWithOneFinal()) << r.text();
        return r;
    }
    // Records a failure for an unknown name but still returns the null pointer, so a caller that
    // goes on to use the worker has to test it or accept a crash of the test binary.
    static workers::WorkerPtr find(const std::string& name) {
        auto w = workers::FindByName(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Returns a copy made under workerMutex, so the string can be compared after the lock is gone.
    // The pointer is declared before the guard and outlives it, which keeps the mutex in existence
    // until it is unlocked.
    static std::string confFile(const std::string& name) {
        auto w = find(name);
        std::lock_guard lk(w->workerMutex);
        return w->Settings()->ConfFile;
    }
    // Registers a worker that no block describes, filled in before the registry can hand it out.
    // An empty conf stands for a worker without a file; a path puts it in that file's group even
    // if the file does not exist.
    static workers::WorkerPtr registerAdhoc(const std::string& name, const std::string& conf) {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = name;
        w->ID = name + "-id";
        w->Edit()->Exec = "/bin/true";
        w->Edit()->ConfFile = conf;
        workers::RegisterWorker(w);
        return w;
    }
};

TEST_F(SaveConfTest, EveryWorkerReadsBackAsItWas) {
    struct Case {
        std::string name;
        std::string body;
        // Reads the setting under test with workerMutex held, once after the first load and once
        // after the reload, and both times must give the same want.
        std::function<Items(Worker&)> field;
        Items want;
    };
    // The values carry characters the block syntax itself uses, such as commas, semicolons, braces
    // and quotes. Written bare, "/opt/my app/run;me" could end at the semicolon and "a,b" could
    // come back as two arguments.
    const Case cases[] = {
        {"commas",
         "params \"a,b\", \"c d\", plain;",
         [](Worker& w) { return w.Settings()->Args; },
         {"a,b", "c d", "plain"}},
        {"quotes",
         "params 'say \"hi\"', \"it's\", \"x`y\";",
         [](Worker& w) { return w.Settings()->Args; },
         {"say \"hi\"", "it's", "x`y"}},
        {"semicolons",
         "exec \"/opt/my app/run;me\";",
         [](Worker& w) { return Items{w.Settings()->Exec}; },
         {"/opt/my app/run;me"}},
        {"braces",
         "prefix \"{api}\";",
         [](Worker& w) { return Items{w.Settings()->Prefix}; },
         {"{api}"}},
        {"env",
         "env \"A=1,2\";\n env 'B=say \"x\"';\n env \"C={y}*\";",
         [](Worker& w) { return w.Settings()->Env; },
         {"A=1,2", "B=say \"x\"", "C={y}*"}},
        {"globs",
         "watch \"src/*.js\";\n watch_ignore \"**/tmp/*\";\n watch_conf true;",
         [](Worker& w) {
             return Items{w.Settings()->Watch, w.Settings()->WatchIgnore,
                          w.Settings()->WatchConf ? "on" : "off"};
         },
         {"src/*.js", "**/tmp/*", "on"}},
        {"url",
         "health_check \"http://127.0.0.1:9/h?a=1;b=2,c\";",
         [](Worker& w) { return Items{w.Settings()->HealthCheck}; },
         {"http://127.0.0.1:9/h?a=1;b=2,c"}},
        {"firewall",
         "vanguard { ban_path \"/admin/*\"; ban_path \"/a,b\"; ban_response \"No; {thanks}\"; }",
         [](Worker& w) {
             Items out;
             // A missing sub-block gives an empty list, so the comparison fails with a readable
             // message where a null pointer would crash.
             if (!w.Settings()->VanguardCfg) return out;
             for (const auto& p : w.Settings()->VanguardCfg->BanPaths)
                 out.push_back(p.Raw());
             out.push_back(w.Settings()->VanguardCfg->BanResponse);
             return out;
         },
         {"/admin/*", "/a,b", "No; {thanks}"}},
        {"dashboard",
         "dashboard { module { type gauge; name \"cpu, {%}\"; x 0; y 1; } }",
         [](Worker& w) {
             return w.Settings()->Dashboard && !w.Settings()->Dashboard->Modules.empty()
                        ? Items{w.Settings()->Dashboard->Modules.front().Name}
                        : Items{};
         },
         {"cpu, {%}"}},
        {"crash-hook",
         "on_crash { url \"http://127.0.0.1:9/x?a=1,2\"; secret \"s;e{c}'\"; }",
         [](Worker& w) {
             return w.Settings()->CrashHookCfg
                        ? Items{w.Settings()->CrashHookCfg->URL, w.Settings()->CrashHookCfg->Secret}
                        : Items{};
         },
         {"http://127.0.0.1:9/x?a=1,2", "s;e{c}'"}},
    };
    // Comments do not count as content worth refusing for, so the save below goes through without
    // --force and they are gone afterwards.
    std::string text = "# kept only until the first save\n// this too\n";
    for (const auto& c : cases)
        text += block(c.name, c.body);
    const std::string path = dir.Write("all.conf", text);
    load(path);

    struct Saved {
        std::string blockText;
        SignatureSet sigs;
    };
    std::map<std::string, Saved> original;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = find(c.name);
        ASSERT_NE(w, nullptr);
        {
            std::lock_guard lk(w->workerMutex);
            // Checked before saving, so that a value misread by the first load is not blamed on
            // the writer.
            ASSERT_EQ(c.field(*w), c.want) << "as first loaded";
        }
        // The whole block text and the action signatures are kept besides the one field, so damage
        // to another setting shows up after the reload as well.
        original[c.name] = {serializeWorker(*w), snapActionSigs(*w)};
    }

    auto r = save({});
    EXPECT_FALSE(r.has("✗")) << r.text();
    const std::string written = kivtest::ReadFile(path);
    // The case values hold no '#', so this looks for the old header comment. The // comment cannot
    // be searched for in the same way, because the URLs contain those characters.
    EXPECT_EQ(written.find('#'), std::string::npos);
    // A block ends in "}\n" and the all-files mode adds an empty line after it, even behind the
    // last one.
    EXPECT_TRUE(written.ends_with("}\n\n"));

    // The workers of the first load have to go, or find could hand back the same objects and the
    // comparison would hold without the file being read.
    clearRegistry();
    load(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = find(c.name);
        ASSERT_NE(w, nullptr);
        {
            std::lock_guard lk(w->workerMutex);
            EXPECT_EQ(c.field(*w), c.want);
        }
        EXPECT_EQ(serializeWorker(*w), original[c.name].blockText);
        EXPECT_EQ(snapActionSigs(*w), original[c.name].sigs);
    }
}

TEST_F(SaveConfTest, KeysOutsideWorkerBlocks) {
    struct Case {
        std::string text;
        Items keys;
    };
    // Keys are matched with their case, so Worker is foreign while worker is not, and a repeated
    // key such as include is listed once, in order of first appearance. Braces and semicolons
    // inside quotes do not count, nor does a quote after a backslash. An unclosed quote swallows
    // the rest of the text, which is why next is missing from the last list.
    const Case cases[] = {
        {"", {}},
        {"worker { name \"include x;\"; } # daemon {\n// relay x;\n", {}},
        {"Worker { name a; }\nworker { }\n", {"Worker"}},
        {"include a/*.conf;\ninclude b;\ndaemon { x { y 1; } z \"}\"; }\nrelay_token 'a;b';\n",
         {"include", "daemon", "relay_token"}},
        {"worker { params \"a\\\"}\"; }\nafter 1;\n", {"after"}},
        {"'quoted top' `more` key1 1;", {"key1"}},
        {"worker { } } extra;", {"extra"}},
        {"unterminated \"value;\nnext 1;", {"unterminated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fileNonWorkerKeys(dir.Write("k.conf", c.text)), c.keys);
    }
    // A file that does not exist has nothing to lose and gives an empty list, so a save to a new
    // path is not held up.
    EXPECT_TRUE(fileNonWorkerKeys(dir / "missing.conf").empty());
}

// A file whose rewrite would drop something is refused in the single-worker mode and skipped
// in the all-files mode, and left as it was; --force writes it anyway.
TEST_F(SaveConfTest, ContentTheRewriteWouldDrop) {
    struct Case {
        std::string content; // the target's text besides web's own block
        std::string reason;  // "" when the file is written without --force
        // The unreadable file needs this, because the parser's own error text follows the opening
        // bracket.
        bool exact = true;   // false: `reason` is only the start of the reason
    };
    const Case cases[] = {
        {"# a comment\n// another\n", ""},
        {"include extra/*.conf;\n", "has non-worker content: ç11-includeçR-"},
        {"daemon { gui_port 9; }\nWorker { }\n",
         "has non-worker content: ç11-daemonçR-, ç11-WorkerçR-"},
        {block("old") + block("older"),
         "holds blocks of workers that would not be written: ç6-oldçR-, ç6-olderçR-"},
        {"worker { exec /bin/true; }\n",
         "holds blocks of workers that would not be written: ç6-/bin/trueçR-"},
        {"worker { name broken\n", "cannot be read as configuration (", false},
    };
    const std::string home = dir.Write("web.conf", block("web"));
    const std::string other = dir / "other.conf";
    load(home);
    for (const auto& c : cases) {
        // Six contents in two modes, with and without --force, make 24 rounds. The target is
        // written anew in each one, since a round that succeeds has replaced it.
        for (const bool single : {false, true}) {
            for (const bool force : {false, true}) {
                SCOPED_TRACE(c.content + (single ? " single" : " all") + (force ? " force" : ""));
                const std::string target = single ? other : home;
                const std::string content = block("web") + c.content;
                dir.Write(single ? "other.conf" : "web.conf", content);
                Items params = single ? Items{"web", "other.conf"} : Items{};
                if (force) params.push_back("--force");
                const auto r = save(params);
                if (force || c.reason.empty()) {
                    EXPECT_FALSE(r.has("✗")) << r.text();
                    // web is the one registered worker, so its block is all that remains even when
                    // the file also held old and older. The all-files mode adds an empty line
                    // after the block, the single-worker mode does not.
                    EXPECT_EQ(kivtest::ReadFile(target),
                              serializeWorker(*find("web")) + (single ? "" : "\n"));
                } else {
                    const std::string first =
                        std::string(single ? "ç196-✗çR- Refusing to overwrite ç244-"
                                           : "ç196-✗çR- Skipping ç244-") +
                        target + "çR- — " + c.reason;
                    // The single-worker hint gives the full path although other.conf was typed.
                    // The all-files hint is general and then lists the workers whose blocks stayed
                    // unwritten.
                    const std::string rest =
                        single ? "\n  ç51-→çR- Use ç11-kiv saveconf web " + other +
                                     " --forceçR- to overwrite anyway\n"
                               : "\n" + hintForce() +
                                     "  ç244-workers that would have been written:çR- "
                                     "ç6-webçR-\n";
                    if (c.exact)
                        EXPECT_EQ(r.text(), first + rest);
                    else
                        EXPECT_TRUE(r.text().starts_with(first)) << r.text();
                    EXPECT_EQ(kivtest::ReadFile(target), content);
                }
                // Put web back where it came from for the next round.
                auto w = find("web");
                // A successful single save has moved ConfFile to other.conf. Left there, the
                // all-files rounds of the next case would write that file while the test looks at
                // web.conf.
                std::lock_guard lk(w->workerMutex);
                w->EditLocked()->ConfFile = home;
            }
        }
    }
}

TEST_F(SaveConfTest, AllFilesMode) {
    EXPECT_EQ(save({}).text(), "No workers loaded\n");

    const std::string a = dir.Write("a.conf", block("web") + block("api"));
    const std::string b = dir.Write("sub/b.conf", block("job"));
    load(a);
    load(b);
    registerAdhoc("adhoc", "");
    {
        // Another spelling of b's path joins b's group.
        auto w = find("job");
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->ConfFile = dir.path() + "/sub/./../sub//b.conf";
    }
    // One or three positional words do not name a worker and a file.
    for (const Items& params : {Items{}, Items{"web"}, Items{"web", "x.conf", "extra"}}) {
        SCOPED_TRACE(params.size());
        const auto r = save(params);
        // Two files and one worker without a file make three messages. The files were already
        // rewritten by the earlier rounds, so this also shows that saving again gives the same
        // result.
        const auto lines = r.all();
        ASSERT_EQ(lines.size(), 3u) << r.text();
        EXPECT_EQ(lines[0].text, "ç82-✔çR- [ç6-webçR-, ç6-apiçR-] → ç244-" + a + "çR-\n");
        // The path set above goes into sub, back out and in again; the reply has to show it
        // reduced to the plain form.
        EXPECT_EQ(lines[1].text, "ç82-✔çR- [ç6-jobçR-] → ç244-" + b + "çR-\n");
        EXPECT_EQ(lines[2].text, "ç214-⚠çR- ç6-adhocçR- has no conf file\n  ç51-→çR- Use "
                                 "ç11-kiv saveconf adhoc <file>çR-\n");
        EXPECT_EQ(kivtest::ReadFile(a),
                  serializeWorker(*find("web")) + "\n" + serializeWorker(*find("api")) + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "x.conf"));
    }
    // The all-files mode reports a worker without a file but does not give it one.
    EXPECT_EQ(confFile("adhoc"), "");

    // A file that cannot be written is reported; the other files are still written.
    registerAdhoc("lost", dir / "missing/dir/c.conf");
    const auto r = save({});
    EXPECT_TRUE(r.has("ç196-✗çR- writing ç244-" + dir.path() + "/missing/dir/c.confçR-: "))
        << r.text();
    EXPECT_TRUE(r.has("ç82-✔çR- [ç6-jobçR-]"));
}

TEST_F(SaveConfTest, SingleWorkerMode) {
    const std::string a = dir.Write("a.conf", block("web"));
    const std::string srv = dir.path() + "/srv";
    const std::string target = srv + "/web.conf";
    dir.Write("srv/web.conf", block("api") + block("job"));
    load(a);
    load(target);
    // The relative path is taken from the directory of the caller, here srv. api and job are
    // already declared by that file, so they are written along with web and their blocks are no
    // reason to refuse.
    const auto r = save({"web", "./web.conf"}, srv);
    EXPECT_EQ(r.text(), "ç82-✔çR- Saved ç6-webçR- (with 2 sibling(s)) → ç244-" + target + "çR-\n");
    // The named worker comes first, then its siblings, with an empty line between blocks and none
    // at the end.
    EXPECT_EQ(kivtest::ReadFile(target), serializeWorker(*find("web")) + "\n" +
                                             serializeWorker(*find("api")) + "\n" +
                                             serializeWorker(*find("job")));
    EXPECT_EQ(confFile("web"), target);
    EXPECT_EQ(confFile("api"), target);
    EXPECT_EQ(kivtest::ReadFile(a), block("web")); // the old file is not touched

    // By id: the messages name the worker, the refusal hint repeats the key as typed.
    const std::string id = find("web")->ID;
    const std::string fresh = dir / "fresh.conf";
    EXPECT_EQ(save({id, fresh}).text(), "ç82-✔çR- Saved ç6-webçR- → ç244-" + fresh + "çR-\n");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A new file is created with mode 0640; the mask removes the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(kivtest::ReadFile(fresh).ends_with("}\n"));
    dir.Write("kept.conf", "daemon { }\n", 0600);
    EXPECT_TRUE(
        save({id, "kept.conf"})
            .has("Use ç11-kiv saveconf " + id + " " + dir.path() + "/kept.conf --forceçR-"));
    // The flag may stand before the words as well as after them, and it is not counted as one of
    // the two.
    EXPECT_FALSE(save({"--force", id, "kept.conf"}).has("✗"));
    ASSERT_EQ(::stat((dir / "kept.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // an existing file keeps its mode

    // A failed write leaves ConfFile as it was.
    const std::string before = confFile("web");
    EXPECT_TRUE(save({"web", dir / "no/such/dir/x.conf"}).text().starts_with("ç196-✗çR- "));
    EXPECT_EQ(confFile("web"), before);

    // A near miss such as wbe brings a suggestion, a name unlike any worker does not, and neither
    // creates the file.
    EXPECT_EQ(save({"wbe", "x.conf"}).text(),
              "ç196-✗çR- Worker ç6-wbeçR- not found\n  ç51-→çR- Did you mean ç6-webçR-?\n");
    EXPECT_EQ(save({"zzzzzzzz", "x.conf"}).text(), "ç196-✗çR- Worker ç6-zzzzzzzzçR- not found\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.conf"));

    // A worker made by run gets a file.
    registerAdhoc("adhoc", "");
    EXPECT_FALSE(save({"adhoc", "adhoc.conf"}).has("✗"));
    EXPECT_EQ(confFile("adhoc"), dir / "adhoc.conf");
}

// A value no block can carry would change the worker at the next load: nothing is written.
TEST_F(SaveConfTest, ValuesThatWouldNotReadBack) {
    const std::string path = dir.Write("web.conf", block("web"));
    load(path);
    {
        auto w = find("web");
        std::lock_guard lk(w->workerMutex);
        // Set on the worker directly, because a leading blank is what a block cannot deliver.
        w->EditLocked()->Env = {" PADDED=1"};
    }
    const std::string line = unwritableValuesLine("web", {"env"});
    // --force overrides the loss of file content but not the loss of a worker's value, in either
    // mode. The reply is the one line about the value, and the file keeps its text.
    for (const Items& params : {Items{"--force"}, Items{"web", "web.conf", "--force"}}) {
        SCOPED_TRACE(params.size());
        EXPECT_EQ(save(params).text(), line);
        EXPECT_EQ(kivtest::ReadFile(path), block("web"));
    }
}

} // namespace
} // namespace kiv::commands
