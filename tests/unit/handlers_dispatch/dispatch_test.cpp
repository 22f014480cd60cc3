/*
 * Sends hand-built request frames through ParseCommand, and calls authorise, commandLevel and
 * ParseSignalName directly, then compares the answers with exact texts, colour markup included.
 * The workers are records in the process-wide registry, which the base fixture empties around each
 * test, so no test sees another's. Permission is exercised twice: on the decision function with a
 * made-up caller, and through the dispatcher, where the peer uid stands against the user named in
 * the frame. The signal test runs against a real child process, while the gui tests swap
 * process-wide function hooks for fakes and must put them back.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "config_parser/config.hpp"
#include "daemon/seams.hpp"
#include "fakes.hpp"
#include "global/config.hpp"
#include "handlers/handlers.hpp"
#include "proc/process.hpp"
#include "workers/launch.hpp"
#include "workers/start_worker.hpp"

namespace kiv::handlers {
namespace {

using kivtest::Reply;

// The same uid that kivtest::Command gives to a caller who is not root, so both ways of making a
// command describe the same kind of caller.
constexpr int kCallerUID = 4242;

// The name the dispatcher gives the peer kCallerUID.
std::string callerName() {
    // Looked up instead of hard-coded, so the tests also hold on a machine where this uid has an
    // account. Without an account, or with an empty name, the result is "uid4242".
    auto u = workers::lookupUserByUid(kCallerUID);
    return u && !u->name.empty() ? u->name : "uid" + std::to_string(kCallerUID);
}

// A request payload (the bytes between 0x01 and 0x04). The user field claims root: the
// dispatcher must not believe it.
std::string payload(const std::string& command, const std::vector<std::string>& args = {}) {
    // Fields are separated by 0x02 up to the user, and 0x06 stands before the command and before
    // each argument. payload("stop", {"db"}) therefore ends in root, 0x06, stop, 0x06, db. Nothing
    // is escaped, so an argument must not contain these bytes itself.
    std::string p = "80 24\x02/\x02root\x06" + command;
    for (const auto& a : args)
        p += "\x06" + a;
    return p;
}

// Runs one request as the given peer and returns what was written. The writer shares ownership of
// the parts with the Reply, so it stays usable after this function returns. The default uid 0
// keeps permission out of tests that are about something else.
Reply dispatch(const std::string& text, int uid = 0) {
    Reply r;
    ParseCommand(text, r.Writer(), nullptr, uid, uid, 1, true);
    return r;
}

class DispatchTest : public kivtest::RegistryTest {};

TEST_F(DispatchTest, MalformedFramesAreInvalidParameters) {
    // Each frame breaks the layout in a different way: no command after the path, a single number
    // in the first field, no path field, and nothing at all. They are sent as root, so a refusal
    // for lack of rights cannot be the cause of the answer.
    for (std::string bad : {std::string("80 24\x02/"), std::string("80\x02/\x06list"),
                            std::string("80 24\x06list"), std::string()}) {
        Reply r = dispatch(bad);
        ASSERT_EQ(r.Parts().size(), 1u) << bad;
        EXPECT_EQ(r.Parts()[0].text, "Invalid parameters\n");
        // A part with more == false is the last of its reply, so the client is not left waiting
        // for another.
        EXPECT_FALSE(r.Parts()[0].more);
    }
}

TEST_F(DispatchTest, FixedReplies) {
    // The two workers are there for "workercount", which has to answer 2.
    Add("a", "root", "id-a");
    Add("b", "root", "id-b");
    const struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"", "ç64-[ç82-KIVç64-]çR- Kivrunner v2.12.0\n"},
        {"version", "Daemon v2.12.0\n"},
        {"workercount", "2\n"},
    };
    for (const auto& c : cases) {
        // Sent as a non-root peer, which also shows that these words need no special rights.
        Reply r = dispatch(payload(c.command), kCallerUID);
        ASSERT_EQ(r.Parts().size(), 1u) << c.command;
        EXPECT_EQ(r.Parts()[0].text, c.reply);
        EXPECT_FALSE(r.Parts()[0].more);
    }
}

TEST_F(DispatchTest, UnknownWordsAnswerWithHints) {
    const std::string signals = "SIGABRT  SIGALRM  SIGCONT  SIGHUP  SIGINT  SIGKILL  SIGPIPE  "
                                "SIGQUIT  SIGSTOP  SIGTERM  SIGTSTP  SIGUSR1  SIGUSR2  SIGWINCH";
    // The rows separate the two kinds of unknown word. "lst" is one letter short of "list" and
    // gets a command hint, while ten z's are near nothing and get only the help line. "SIGTERN" is
    // one letter off a signal name, so the signal usage and list follow. "0" is answered as a
    // signal too, though it is no valid number and gets no hint.
    const struct {
        std::string word;
        std::string reply;
    } cases[] = {
        {"lst", "ç196-✗çR- Unknown command ç11-lstçR-\n  ç51-→çR- Did you mean ç11-listçR-?\n"
                "  ç51-→çR- Run ç11-kiv --helpçR- to see all commands\n"},
        {"zzzzzzzzzz", "ç196-✗çR- Unknown command ç11-zzzzzzzzzzçR-\n"
                       "  ç51-→çR- Run ç11-kiv --helpçR- to see all commands\n"},
        {"SIGTERN", "ç196-✗çR- Unknown signal ç11-SIGTERNçR-\n"
                    "  ç51-→çR- Did you mean ç11-SIGTERMçR-?\n"
                    "  ç51-→çR- Usage: ç11-kiv <SIGNAL> <worker>[#N]çR-\n"
                    "  ç51-→çR- Available signals: ç244-" +
                        signals + "çR-\n"},
        {"0", "ç196-✗çR- Unknown signal ç11-0çR-\n"
              "  ç51-→çR- Usage: ç11-kiv <SIGNAL> <worker>[#N]çR-\n"
              "  ç51-→çR- Available signals: ç244-" +
                  signals + "çR-\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatch(payload(c.word)).Text(), c.reply) << c.word;
    // Three edits from every signal name: too far for a hint.
    EXPECT_TRUE(dispatch(payload("sigfoo"))
                    .Text()
                    .starts_with("ç196-✗çR- Unknown signal ç11-sigfooçR-\n  ç51-→çR- Usage: "));
}

TEST(SignalNames, ParseAndDescribe) {
    // Names match in either case and with or without the SIG prefix, and numbers are accepted as
    // well, even with a plus sign. A bare "SIG", a trailing space, zero and negative numbers are
    // refused.
    const struct {
        std::string word;
        int signal; // 0: not a signal
    } cases[] = {
        {"term", 15}, {"TERM", 15},  {"sigterm", 15}, {"SIGTERM", 15}, {"15", 15},
        {"kill", 9},  {"Winch", 28}, {"64", 64},      {"+2", 2},       {"0", 0},
        {"-1", 0},    {"sigfoo", 0}, {"", 0},         {"SIG", 0},      {"TERM ", 0},
    };
    for (const auto& c : cases) {
        auto [sig, ok] = ParseSignalName(c.word);
        EXPECT_EQ(ok, c.signal != 0) << c.word;
        // The number is compared only on success; what comes back beside a false ok is left open.
        if (ok) {
            EXPECT_EQ(sig, c.signal) << c.word;
        }
    }
    EXPECT_EQ(signalDescription(15), "terminated");
    EXPECT_EQ(signalDescription(4), "illegal instruction");
    EXPECT_EQ(signalDescription(31), "bad system call");
    // A number without a description of its own falls back to "signal" and the number.
    EXPECT_EQ(signalDescription(32), "signal 32");
}

// Every word of the table behaves as its level says for a non-root caller with no worker in
// the way; words outside the table are level 1.
TEST_F(DispatchTest, EveryLevelOfTheTable) {
    // The position in the outer list is the expected level, so a word moved to another level in
    // the table has to move here too.
    const std::vector<std::vector<std::string>> byLevel = {
        {"version", "", "list", "ls", "status", "log", "info", "grep", "env", "wait", "ephemeral",
         "workercount", "monitor"},
        {"start", "stop", "restart", "remove", "rm", "update", "rename", "copy"},
        {"run"},
        {"exit", "stopall", "boot", "load", "unload", "reload", "saveconf", "save", "gui", "check",
         "convert"},
    };
    // Counts the words tried, 13 + 8 + 1 + 11 = 33, for the comparison with the table's size after
    // the loop. That comparison is what catches a word added to the table but not to this list.
    size_t listed = 0;
    Reply sink;
    // No worker is registered under "nosuch", so ownership cannot cause a refusal and the level
    // alone decides. One record serves for all words because authorise takes the word as a
    // separate argument.
    auto cli = kivtest::Command(sink, {"nosuch"}, "alice");
    for (int level = 0; level < 4; ++level)
        for (const auto& word : byLevel[level]) {
            ++listed;
            EXPECT_EQ(commandLevel(word), level) << word;
            const std::string refusal = authorise(word, *cli);
            if (level == 3)
                EXPECT_EQ(refusal, "ç196-✗çR- ç11-kiv " + word +
                                       "çR- needs root\n  ç51-→çR- Run it with ç11-sudo kiv " +
                                       word + " …çR-\n");
            else
                EXPECT_EQ(refusal, "") << word;
        }
    EXPECT_EQ(commandLevels.size(), listed) << "a word in the table that is not listed here";
    EXPECT_EQ(commandLevel("SIGTERM"), 1);
    EXPECT_EQ(commandLevel("frobnicate"), 1);
}

// Every word of the table names one command, and every word of a command the daemon runs reaches
// that command's own handler; no handler is bound without a command.
TEST(CommandTable, EveryDaemonWordReachesItsOwnHandler) {
    // insert reports false for a word that is already in the set, which is how a word shared by
    // two commands shows up.
    std::set<std::string_view> words;
    std::set<global::Handler> used;
    for (const auto& c : global::commandTable) {
        global::ForEachWord(c, [&](std::string_view w) {
            EXPECT_TRUE(words.insert(w).second) << "\"" << w << "\" names two commands";
        });
        // A command without a handler must not resolve to one by name either. Skipping the rest
        // also keeps None out of the set of used handlers, where a second such command would look
        // like a duplicate.
        if (c.handler == global::Handler::None) {
            EXPECT_EQ(handlerFor(c.name), nullptr) << c.name;
            continue;
        }
        EXPECT_TRUE(used.insert(c.handler).second) << c.name << " shares another's handler";
        const CommandHandler handler = handlerOf(c.handler);
        // Has to stop the test here: if both lookups returned null, the comparison on the next
        // line would pass without proving anything.
        ASSERT_NE(handler, nullptr) << c.name;
        global::ForEachWord(c, [&](std::string_view w) { EXPECT_EQ(handlerFor(w), handler) << w; });
    }
    // Walks the numeric values from 1 up to Monitor, so a new handler is covered only if its
    // enumerator comes before Monitor.
    for (int id = 1; id <= static_cast<int>(global::Handler::Monitor); ++id)
        EXPECT_TRUE(used.count(static_cast<global::Handler>(id))) << "handler " << id;
}

// Who may act on which worker, found how. The caller is "me"; "web" is mine, "db" another
// user's, "anon" has no known user, and "web#x" (another user's) looks like a child of web.
TEST_F(DispatchTest, CrossUserAuthorisation) {
    Add("web", "me", "id-web");
    Add("db", "other", "id-db");
    Add("anon", "", "id-anon");
    Add("web#x", "other", "id-webx");
    const char* none = "";      // resolved: no worker found, the handler answers "not found"
    const char* open = nullptr; // nothing resolved (no worker is acted on, or root)
    // The target column has three states: nullptr expects resolved to be false, "" expects a
    // lookup that found nobody, and a name expects that worker. In "web#x#1" only the last "#1" is
    // the child number, which leaves "web#x" of another user; cutting at the first # would have
    // given "web" and let the caller through. "restart" skips flags and empty words to find its
    // name, while "stop" takes the first word as it is. A refusal quotes the word as typed, be it
    // name, id or child.
    const struct {
        std::string word;
        std::vector<std::string> params;
        std::string caller;
        std::string refusalStart; // empty: allowed
        const char* target;
    } cases[] = {
        {"stop", {"web"}, "me", "", "web"},
        {"stop", {"id-web"}, "me", "", "web"},
        {"start", {"web", "--x"}, "me", "", "web"},
        {"stop", {"db"}, "me", "ç196-✗çR- Worker ç6-dbçR- runs as ç11-otherçR-", open},
        {"stop", {"id-db"}, "me", "ç196-✗çR- Worker ç6-id-dbçR- runs as ç11-otherçR-", open},
        {"remove", {"id-db"}, "me", "ç196-✗çR- Worker ç6-id-db", open},
        {"rm", {"db"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"update", {"id-db", "-instances", "2"}, "me", "ç196-✗çR- Worker ç6-id-db", open},
        {"rename", {"db", "mine"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"rename", {"id-db", "mine"}, "me", "", none}, // rename does not take ids
        {"copy", {"db", "mine"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"restart", {"--force", "db"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"restart", {"", "db"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"restart", {"web"}, "me", "", "web"},
        {"SIGTERM", {"db#2"}, "me", "ç196-✗çR- Worker ç6-db#2çR- runs as", open},
        {"term", {"id-db"}, "me", "ç196-✗çR- Worker ç6-id-db", open},
        {"15", {"web#1"}, "me", "", "web"},
        {"TERM", {"web#x#1"}, "me", "ç196-✗çR- Worker ç6-web#x#1çR- runs as ç11-other", open},
        {"stop", {"anon"}, "me", "ç196-✗çR- Worker ç6-anonçR- does not run as you", open},
        {"stop", {"nosuch"}, "me", "", none},
        {"stop", {"-x", "db"}, "me", "", none}, // the handler acts on "-x", which is nobody
        {"stop", {}, "me", "", none},
        {"stop", {"web", "-user", "root"}, "me", "ç196-✗çR- ç11--user rootçR- needs root", open},
        {"run", {"/bin/true", "-user", "root"}, "me", "ç196-✗çR- ç11--user rootçR- needs", open},
        {"run", {"/bin/true", "-user", "me"}, "me", "", open},
        {"run", {"/bin/true", "-user"}, "me", "", open},
        {"log", {"db"}, "me", "", open},
        {"frobnicate", {"db"}, "me", "ç196-✗çR- Worker ç6-db", open},
        {"stop", {"db"}, "root", "", open},
        {"gui", {}, "root", "", open},
    };
    for (const auto& c : cases) {
        Reply sink;
        // A fresh record for each row, since the caller differs; the name "root" also sets Root
        // and uid 0 in it.
        auto cli = kivtest::Command(sink, c.params, c.caller);
        Target t;
        const std::string refusal = authorise(c.word, *cli, &t);
        const std::string label = c.word + " " + (c.params.empty() ? "" : c.params[0]);
        // Both halves are needed, because any text starts with an empty string: the second half
        // makes an unexpected refusal fail in the rows that should be allowed.
        EXPECT_TRUE(refusal.starts_with(c.refusalStart) &&
                    refusal.empty() == c.refusalStart.empty())
            << label << ": " << refusal;
        // The target is compared only for allowed commands, so its value in a refused row has no
        // effect.
        if (!c.refusalStart.empty()) continue;
        EXPECT_EQ(t.resolved, c.target != nullptr) << label;
        if (c.target) {
            // A lookup that found no worker is turned into "", which matches the rows marked none.
            EXPECT_EQ(t.worker ? t.worker->Settings()->Name : "", c.target) << label;
        }
    }
}

TEST_F(DispatchTest, RefusalTextsNameBothUsers) {
    Add("db", "other", "id-db");
    Add("anon", "", "id-anon");
    Reply sink;
    // The worker is addressed by id, and both the message and the suggested sudo line repeat that
    // id, so the user can paste the line as it stands.
    EXPECT_EQ(authorise("stop", *kivtest::Command(sink, {"id-db"}, "me")),
              "ç196-✗çR- Worker ç6-id-dbçR- runs as ç11-otherçR-, you are ç11-meçR- — managing "
              "it needs root\n  ç51-→çR- Run it with ç11-sudo kiv stop id-dbçR-\n");
    // With an empty user there is no owner to name, so the text says so and the command is refused
    // all the same.
    EXPECT_EQ(authorise("restart", *kivtest::Command(sink, {"anon"}, "me")),
              "ç196-✗çR- Worker ç6-anonçR- does not run as you (its user is not known) — "
              "managing it needs root\n  ç51-→çR- Run it with ç11-sudo kiv restart anonçR-\n");
    // No worker is involved here: the -user option is refused by itself, and the text spells it
    // with two dashes however it was typed.
    EXPECT_EQ(authorise("run", *kivtest::Command(sink, {"x", "-user", "root"}, "me")),
              "ç196-✗çR- ç11--user rootçR- needs root — your workers run as ç11-meçR-\n");
}

// Through the dispatcher: the caller's identity is the peer uid (the frame claims root), and
// the handler acts on the worker that was authorised.
TEST_F(DispatchTest, PeerIdentityDecidesAndTheHandlerGetsTheCheckedWorker) {
    // Owned by the name derived from the peer uid, not by "root" from the frame, so the later stop
    // is allowed only if the dispatcher uses the peer's identity.
    auto mine = Add("web", callerName(), "id-web");
    auto theirs = Add("db", "other", "id-db");

    Reply refused = dispatch(payload("stop", {"id-db"}), kCallerUID);
    EXPECT_TRUE(refused.Text().starts_with("ç196-✗çR- Worker ç6-id-dbçR- runs as ç11-other"))
        << refused.Text();
    // The stop handler leaves the caller's record in the worker even when there is nothing to
    // stop, so a null here shows that the handler was not reached.
    EXPECT_EQ(theirs->CLI, nullptr) << "nothing ran for a refused command";
    EXPECT_TRUE(dispatch(payload("gui"), kCallerUID).Text().find("needs root") !=
                std::string::npos);

    // The request names the id but the answer names "web", so the handler worked on the resolved
    // worker. Add registers it as stopped, hence the notice and no need for a process.
    Reply stopped = dispatch(payload("stop", {"id-web"}), kCallerUID);
    EXPECT_EQ(stopped.Text(), "ç214-⚠çR- Worker ç6-webçR- is already stopped\n");

    std::shared_ptr<kiv::global::CLI> started;
    // Takes the place of the real start, so the test can keep the command record that "run" passes
    // on.
    kiv::workers::SetStartWorkerHook(
        [&](const kiv::workers::WorkerPtr&, const std::shared_ptr<kiv::global::CLI>& cli) {
            started = cli;
        });
    dispatch(payload("run", {"/bin/true", "-name", "mine2"}), kCallerUID);
    // The hook refers to a local variable and has to go before that variable does. It is removed
    // ahead of the ASSERT, which leaves the function at once when it fails.
    kiv::workers::SetStartWorkerHook(nullptr);
    ASSERT_NE(started, nullptr);
    // Name, uid and root flag all have to follow the peer, although the frame said root.
    EXPECT_EQ(started->User, callerName());
    EXPECT_EQ(started->UID, kCallerUID);
    EXPECT_FALSE(started->Root);
}

// A live child for the signal tests: a real process, reaped at the end.
struct LiveChild {
    std::shared_ptr<proc::Process> process;
    // Throws on failure because a constructor cannot use the ASSERT macros; GoogleTest reports the
    // exception as a failed test. The 30 seconds limit how long the child can linger if the test
    // program dies before the destructor runs.
    LiveChild() {
        proc::SpawnSpec req;
        req.program = "/bin/sleep";
        req.argv = {"sleep", "30"};
        auto p = proc::Spawn(req);
        if (!p) throw std::runtime_error(p.error());
        process = *p;
    }
    // The result of the kill is ignored, since the test may have ended the child already. Waiting
    // afterwards reaps it, so no zombie is left behind.
    ~LiveChild() {
        (void)process->Signal(SIGKILL);
        process->Wait();
    }
};

// Registers a child by hand: running with the process's pid if one is given, otherwise stopped.
// Index counts from 0 while the commands count from 1, so index 0 is addressed as "#1". Child and
// worker hold each other, a cycle that the fixture's Clear breaks.
workers::ChildPtr addChild(const workers::WorkerPtr& w, int index,
                           std::shared_ptr<proc::Process> process = nullptr) {
    auto c = std::make_shared<workers::Children>();
    c->Worker = w;
    c->Index = index;
    c->Status = std::string(process ? workers::StatusRunning : workers::StatusStopped);
    if (process) {
        c->cmd = std::make_shared<workers::ProcessHandle>(process);
        c->PID = process->pid();
    }
    // The list is shared and guarded by this mutex. The child is filled in before it is added, so
    // no other thread can see it half built.
    std::lock_guard lk(w->childrensMutex);
    w->children.push_back(c);
    return c;
}

// "web" has a live first child and a stopped second one, "idle" has only a stopped child, and
// "empty" has none. That makes web#1 the one child that can be signalled, web#2 not running and
// web#3 unknown.
TEST_F(DispatchTest, SignalCommand) {
    auto web = Add("web", "root", "id-web");
    auto idle = Add("idle", "root", "id-idle");
    auto empty = Add("empty", "root", "id-empty");
    LiveChild live;
    addChild(web, 0, live.process);
    addChild(web, 1);
    addChild(idle, 0);
    const std::string pid = std::to_string(live.process->pid());

    // The rows run in order on the same process, so the one that ends it has to stay last; SIGCONT
    // before it leaves the child running. Signalling a whole worker writes a line per child with
    // more == true and then a closing summary, while a single child gets just one final line.
    const struct {
        std::string word;
        std::vector<std::string> params;
        std::vector<kivtest::Part> parts;
    } cases[] = {
        {"TERM",
         {},
         {{"ç196-✗çR- Worker name is missing\n  ç51-→çR- Usage: ç11-kiv <SIGNAL> "
           "<worker>[#N]çR-\n"}}},
        {"TERM", {"web#2"}, {{"ç214-⚠çR- Child ç6-web#2çR- is not running\n"}}},
        {"TERM", {"web#3"}, {{"ç196-✗çR- Child ç6-web#3çR- not found\n"}}},
        {"TERM", {"empty"}, {{"ç214-⚠çR- Worker ç6-emptyçR- has no running children\n"}}},
        {"HUP", {"idle"}, {}}, // nothing to signal: the connection ends the reply
        {"CONT",
         {"web"},
         {{"ç244-→çR- Sent ç11-continuedçR- to ç6-web#1çR- (pid ç244-" + pid + "çR-)\n", true},
          {"ç82-✔çR- Signal ç11-continuedçR- sent to ç6-1çR- child(ren) of ç6-webçR-\n"}}},
        {"SIGTERM",
         {"id-web#1"},
         {{"ç82-✔çR- Sent ç11-terminatedçR- to ç6-id-web#1çR- (pid ç244-" + pid + "çR-)\n"}}},
    };
    for (const auto& c : cases) {
        Reply r = dispatch(payload(c.word, c.params));
        const auto got = r.Parts();
        // Stops on a different number of parts, because the loop below indexes both lists by the
        // same i.
        ASSERT_EQ(got.size(), c.parts.size()) << c.word << ": " << r.Text();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.parts[i].text);
            EXPECT_EQ(got[i].more, c.parts[i].more);
        }
    }
    // The reply only claims that a signal was sent; this shows that it arrived. The child has to
    // end within five seconds, and by SIGTERM, not by finishing its sleep.
    auto status = live.process->WaitFor(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST_F(DispatchTest, ExitWithoutDaemonWord) {
    auto web = Add("web", "root", "id-web");
    EXPECT_EQ(dispatch(payload("exit")).Text(),
              "ç1-Error:çR- argument missing: ç11-daemonçR- or worker name\n");
    EXPECT_EQ(dispatch(payload("exit", {"web"})).Text(),
              "ç214-⚠çR- Worker ç6-webçR- is already stopped\n");
    EXPECT_NE(web->CLI, nullptr) << "exit <worker> is stop";
}

// Replaces the process-wide hooks for the dashboard with fakes that record the address in
// `started` and flip `running`, so no socket is opened.
class GuiTest : public ::testing::Test {
protected:
    // Copied while the fixture is built, before SetUp overwrites the hooks.
    daemon::Seams saved = daemon::seams();
    GuiDetails savedDetails = guiDetails();
    bool running = false;
    std::vector<std::string> started;

    void SetUp() override {
        auto& s = daemon::seams();
        s.GuiIsRunning = [this] { return running; };
        s.GuiStart = [this](const std::string& bind) -> Result<void> {
            // Stands in for a port that cannot be opened. It returns before anything is recorded,
            // so a failed start leaves `running` false.
            if (bind == "0.0.0.0:1") return Fail("listen tcp 0.0.0.0:1: permission denied");
            started.push_back(bind);
            running = true;
            return Ok();
        };
        s.GuiStop = [this] { running = false; };
        guiDetails().URLs = [] {
            return std::vector<std::string>{"http://localhost:6789", "http://10.1.2.3:6789"};
        };
        guiDetails().PasswordGenerated = [] { return true; };
        guiDetails().Password = [] { return "s3cret"; };
    }
    // The fakes capture this fixture, so they must not outlive it. The daemon configuration is
    // reset as well, or a port set here would leak into later tests.
    void TearDown() override {
        daemon::seams() = saved;
        guiDetails() = savedDetails;
        global::SetDaemonConfig({});
    }
    // Replaces the whole daemon configuration. An empty argument leaves its key out instead of
    // storing an empty value, which is how the default address is tested.
    static void setGui(const std::string& port, const std::string& bind) {
        config_parser::Config d;
        if (!port.empty()) d.Set("gui_port", port);
        if (!bind.empty()) d.Set("gui_bind", bind);
        config_parser::Config root;
        root.Set("daemon", d);
        global::SetDaemonConfig(root);
    }
};

TEST_F(GuiTest, ListenAddress) {
    const struct {
        std::string port, bind, addr;
    } cases[] = {
        {"", "", "127.0.0.1:6789"},
        {"0", "0.0.0.0", "127.0.0.1:6789"},
        {"7000", "", "127.0.0.1:7000"},
        {"7000", "0.0.0.0", "0.0.0.0:7000"},
    };
    for (const auto& c : cases) {
        setGui(c.port, c.bind);
        EXPECT_EQ(guiAddr(), c.addr) << c.port << " " << c.bind;
    }
}

TEST_F(GuiTest, StartStopAndErrors) {
    // The steps depend on each other through `running`: this start sets it, the second start finds
    // it set, the first stop clears it and the second stop finds it cleared.
    Reply first = dispatch(payload("gui"));
    EXPECT_EQ(started, std::vector<std::string>{"127.0.0.1:6789"});
    EXPECT_EQ(first.Text(),
              "ç82-GUI started çR-— open in browser:\n\n"
              "    ç6-http://localhost:6789çR-\n    ç6-http://10.1.2.3:6789çR-\n"
              "\n    ç244-Password:çR-  ç6-s3cretçR-  ç244-(generated — set gui_password in "
              "daemon {} to choose your own)çR-\n"
              "\n  ç244-Stop with:çR-  ç11-kiv gui stopçR-\n"
              "  ç11-Warning:çR-  ç244-Do not expose directly to the web — use a proxy (nginx, "
              "caddy, ...)çR-\n");
    EXPECT_FALSE(first.Parts().back().more);
    EXPECT_TRUE(dispatch(payload("gui", {"start"})).Text().starts_with("ç82-GUI is running çR-"));
    EXPECT_EQ(started.size(), 1u) << "a running dashboard is not started again";

    EXPECT_EQ(dispatch(payload("gui", {"stop"})).Text(), "GUI stopped\n");
    EXPECT_EQ(dispatch(payload("gui", {"stop"})).Text(), "GUI is not running\n");
    // An unknown subcommand is answered with an error text, yet the reply is not marked as failed.
    Reply bogus = dispatch(payload("gui", {"bogus"}));
    EXPECT_EQ(bogus.Text(), "ç1-Error:çR- unknown gui subcommand ç11-bogusçR-\n");
    EXPECT_FALSE(bogus.Failed());

    setGui("1", "0.0.0.0");
    Reply failed = dispatch(payload("gui"));
    EXPECT_EQ(failed.Text(), "ç1-Error:çR- listen tcp 0.0.0.0:1: permission denied\n");
    EXPECT_FALSE(failed.Failed()) << "the error line carries no failure mark";
}

} // namespace
} // namespace kiv::handlers
