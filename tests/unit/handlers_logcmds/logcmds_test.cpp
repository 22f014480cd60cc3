/*
 * Calls the log, grep, env and wait handlers directly on hand-made workers and compares what a
 * Recorder collected, using real files in a temporary directory. The workers sit in the
 * process-wide registry, which the fixture empties before and after each test. Some replies go on
 * after the handler has returned, so those tests wait for the end, or for a known piece of text,
 * before they look. Closing the command's Done plays the client that leaves, which is what ends a
 * follow.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "global/cli.hpp"
#include "global/ids.hpp"
#include "handlers/handlers.hpp"
#include "recorder.hpp"
#include "support.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {
namespace {

using namespace std::chrono_literals;
using kivtest::Recorder;

// Adds to the existing file without replacing it, so a follower sees the same file grow. The
// stream is closed on return, which puts the data in the file before the test goes on.
void append(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << data;
}

// Gives each test its own directory and an empty registry. No process is started: the status and
// pid of a worker or child are just values the handlers read.
class LogCmdsTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    // Built from dir, so it has to be declared after it.
    std::string logPath = dir / "web.log";

    void SetUp() override { clearRegistry(); }
    void TearDown() override {
        // Works on a snapshot, so the registry lock is not held by this loop while it takes each
        // worker's lock.
        for (const auto& w : workers::RegistrySnapshot()) {
            std::lock_guard lk(w->childrensMutex);
            w->children.clear(); // the children refer back to their worker
        }
        clearRegistry();
    }
    // Empties the list only. A test that has added children and calls this itself must clear them
    // first, or worker and children keep each other alive.
    static void clearRegistry() {
        std::lock_guard lk(workers::registryMutex);
        workers::workerRegistry.clear();
    }

    // Registers a worker whose normal and error logs are the same file. Its Path is the temporary
    // directory, against which a relative env file is resolved.
    WorkerPtr addWorker(const std::string& name = "web", std::string_view status = "running") {
        auto w = std::make_shared<workers::Worker>();
        w->Edit()->Name = name;
        w->Edit()->Prefix = name;
        w->ID = global::RandomHash();
        w->Edit()->Path = dir.path();
        w->Edit()->LogFile = logPath;
        w->Edit()->ErrorLogFile = logPath;
        w->Status = std::string(status);
        w->Edit()->Instances = 1;
        workers::RegisterWorker(w);
        return w;
    }

    // The index counts from 0 and is printed from 1, so index 0 appears as "#1". The pid is only a
    // number to print.
    static void addChild(const WorkerPtr& w, int32_t index, std::string_view status, int32_t pid) {
        auto c = std::make_shared<workers::Children>();
        c->Worker = w;
        c->Index = index;
        c->Status = std::string(status);
        c->PID = pid;
        std::lock_guard lk(w->childrensMutex);
        w->children.push_back(c);
    }
};

// ---- log ----

TEST_F(LogCmdsTest, LogWithoutFollowShowsTheTailFromALineStart) {
    std::string lines; // 200 lines of 100 bytes
    for (int i = 0; i < 200; ++i) {
        char buf[101];
        // 99 digits and a line feed make 100 bytes, and the buffer has one more for the
        // terminating zero. Lines of fixed length let the cut be worked out: 200 lines are 20000
        // bytes, and line k starts at k * 100.
        std::snprintf(buf, sizeof buf, "%099d\n", i);
        lines += buf;
    }
    const std::string small = "one\ntwo\n" + std::string(90, 'x') + "\n";
    // 9005 bytes in all. The last 8192 start at offset 813, among the x's, so no line begins
    // inside the window and nothing is shown.
    const std::string noBreak = "head\n" + std::string(9000, 'x');
    // In the window row, 20000 - 8192 = 11808 falls inside a line. The rest of that line is
    // dropped, and the output starts at 11900 with the last 81 lines. The notices about a missing
    // or empty log are answers, not failures, hence false in each row.
    struct Case {
        const char* name;
        std::optional<std::string> content; // nullopt: no file
        std::string_view status;
        std::string expected;
        bool failed;
    } cases[] = {
        {"small file whole", small, "running", small, false},
        // 20000 bytes: the window starts at 11808, inside the line at 11800.
        {"window", lines, "running", lines.substr(11900), false},
        {"no line feed in the window", noBreak, "running", "", false},
        {"missing file", std::nullopt, "running",
         "ç214-⚠çR- Worker ç6-webçR- has no log file yet — ç244-" + logPath +
             "çR- does not exist\n  ç51-→çR- Nothing has been written to it since the worker was "
             "registered\n",
         false},
        {"empty log of a stopped worker", "", "stopped",
         "ç214-⚠çR- Log ç244-" + logPath +
             "çR- is empty and worker ç6-webçR- is ç244-stoppedçR- — nothing to follow\n",
         false},
        {"empty log of a running worker", "", "running",
         "ç214-⚠çR- Log ç244-" + logPath + "çR- is empty so far — following\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(logPath.c_str());
        // nullopt leaves the file absent, while an empty string creates an empty one; the two get
        // different messages.
        if (c.content) dir.Write("web.log", *c.content);
        // Without this the worker of the previous row, with its own status, would still be
        // registered under the same name.
        clearRegistry();
        addWorker("web", c.status);
        Recorder r({"web", "-n"});
        Cli_Log(r.cli);
        // Even with -n the reply is streamed, so the text is complete only once WaitEnded has
        // returned.
        EXPECT_TRUE(r.cli->Streaming());
        ASSERT_TRUE(r.WaitEnded());
        EXPECT_EQ(r.Text(), c.expected);
        EXPECT_EQ(r.Failed(), c.failed);
    }
}

TEST_F(LogCmdsTest, LogPatternMatchesWholeLinesWithTheirLineFeed) {
    dir.Write("web.log", "error one\nok\nerror two\n");
    addWorker();
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {{"web", "-n", "--grep", "error"}, "error one\nerror two\n"},
        // The line feed is part of the text matched, so "$" after the text never matches.
        {{"web", "-n", "--grep", "two$"}, ""},
        {{"web", "-n", "--grep", "two\\n$"}, "error two\n"},
        // A --grep without a word is ignored.
        {{"web", "-n", "--grep"}, "error one\nok\nerror two\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        Recorder r(c.words);
        Cli_Log(r.cli);
        ASSERT_TRUE(r.WaitEnded());
        EXPECT_EQ(r.Text(), c.expected);
    }
}

// These mistakes are found before any streaming starts, so the reply has ended when the handler
// returns and no waiting is needed.
TEST_F(LogCmdsTest, LogRefusalsEndTheReplyAtOnce) {
    auto w = addWorker();
    struct Case {
        std::vector<std::string> words;
        std::string errorLog;
        std::string expected;
        bool failed;
    } cases[] = {
        {{}, logPath, errMissingName("log"), true},
        {{"web", "--err"},
         "",
         "ç214-⚠çR- Worker ç6-webçR- has no error log file configured\n",
         false},
        {{"web", "--grep", "("}, logPath, "ç196-✗çR- Invalid grep pattern: ", true},
    };
    for (const auto& c : cases) {
        // The same worker is changed for each row; an empty path means that no error log is set.
        w->Edit()->ErrorLogFile = c.errorLog;
        Recorder r(c.words);
        Cli_Log(r.cli);
        EXPECT_FALSE(r.cli->Streaming());
        EXPECT_TRUE(r.Ended());
        // Only the start is compared, because the regex library's own message follows the invalid
        // pattern text. substr also copes with a reply shorter than expected.
        EXPECT_EQ(r.Text().substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(r.Failed(), c.failed);
    }
}

TEST_F(LogCmdsTest, LogFollowsThroughRotationAndTruncation) {
    dir.Write("web.log", "first\n");
    addWorker();
    Recorder r({"web"});
    Cli_Log(r.cli);
    // Shows that the follower has opened the file and read it to its end. Renaming before that
    // could make it miss the first file altogether.
    ASSERT_TRUE(r.WaitFor("(Ctrl+C to stop)\n\nfirst\n"));

    append(logPath, "second\n");
    ASSERT_TRUE(r.WaitFor("second\n"));

    const std::string rotated = "ç214-⚠çR- ç244-log rotated — following the new fileçR-\n";
    // The follower may still hold the old file, which now has another name. The new file at the
    // old path is what it has to notice and read from the beginning.
    ASSERT_EQ(::rename(logPath.c_str(), (logPath + ".1").c_str()), 0);
    dir.Write("web.log", "fresh\n");
    ASSERT_TRUE(r.WaitFor(rotated + "fresh\n"));

    // Cut below the read position: the same file, read again from its start.
    dir.Write("web.log", "cut\n");
    // "cut\n" has 4 bytes and the follower had already read the 6 of "fresh\n", so the file is now
    // shorter than the read position. The same notice as for a rotation is expected.
    ASSERT_TRUE(r.WaitFor(rotated + "cut\n"));

    EXPECT_FALSE(r.Ended());
    // A follow has no end of its own; it goes on until the client's Done is closed.
    r.cli->Done->Close();
    ASSERT_TRUE(r.WaitEnded());
    // Comparing the whole text shows that no line was lost or printed twice across the rotation
    // and the cut.
    EXPECT_EQ(r.Text(), "ç214-⚠çR- Tailing ç244-" + logPath + "çR- (Ctrl+C to stop)\n\n" +
                            "first\nsecond\n" + rotated + "fresh\n" + rotated + "cut\n");
    EXPECT_FALSE(r.Failed());
}

TEST_F(LogCmdsTest, LogPatternPassesOverALineTooLongToHold) {
    dir.Write("web.log", "start\n");
    addWorker();
    Recorder r({"web", "--grep", "match"});
    Cli_Log(r.cli);
    // Waits for the heading only, since "start" does not match the pattern and is not printed. The
    // long line then arrives while the log is being followed.
    ASSERT_TRUE(r.WaitFor("(Ctrl+C to stop)"));
    // The first line is 9437184 bytes long and ends in "match", so it would be printed if it could
    // be held. The short line after it shows that the follower finds its place again.
    append(logPath, std::string(9 << 20, 'm') + "atch\nmatch me\n");
    ASSERT_TRUE(r.WaitFor("match me\n"));
    r.cli->Done->Close();
    ASSERT_TRUE(r.WaitEnded());
    const std::string text = r.Text();
    EXPECT_NE(text.find("some were skipped"), std::string::npos);
    // A run of m's occurs only in the long line, so finding one would mean that part of it was
    // sent.
    EXPECT_EQ(text.find("mmm"), std::string::npos);
}

// ---- grep ----

TEST_F(LogCmdsTest, GrepPrintsMatchesWithContext) {
    // The lines are l0 to l29, each naming its own position, so the expected context can be read
    // off directly.
    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += "l" + std::to_string(i) + "\n";
    const std::string head = "ç244-▸çR- ç11-";
    auto header = [&](int n, const std::string& pat) {
        return head + std::to_string(n) + "çR- match(es) for ç6-" + pat + "çR- in ç244-" + logPath +
               "çR-\n\n";
    };
    const std::string hit = "ç82-▶çR- ";
    const std::string gap = "  ç244-───çR-\n";
    // 9437184 bytes, above the limit of 8388608 that the error message names.
    const std::string longLine(9 << 20, 'x');
    // Each match is shown with two lines on either side. Matches at l10 and l12 cover 8-12 and
    // 10-14, which merge into one group; l3 and l20 cover 1-5 and 18-22, so a separator goes
    // between them. An over-long line ends the search: "error b" behind it is not counted, and
    // with no match before it the command fails.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> words;
        std::string expected;
        bool failed;
    } cases[] = {
        {"adjacent matches form one group",
         thirty,
         {"web", "^l1[02]$"},
         header(2, "^l1[02]$") + "  l8\n  l9\n" + hit + "l10\n  l11\n" + hit +
             "l12\n  l13\n  l14\n\n",
         false},
        {"distant matches are separated",
         thirty,
         {"web", "^l(3|20)$"},
         header(2, "^l(3|20)$") + "  l1\n  l2\n" + hit + "l3\n  l4\n  l5\n" + gap +
             "  l18\n  l19\n" + hit + "l20\n  l21\n  l22\n\n",
         false},
        {"carriage returns are cut, so $ matches",
         "a\r\nb\r\n",
         {"web", "a$"},
         header(1, "a$") + hit + "a\n  b\n\n",
         false},
        {"no match",
         thirty,
         {"web", "nope"},
         "ç214-⚠çR- No matches for ç11-nopeçR- in ç244-" + logPath + "çR-\n",
         false},
        {"--err right after the name is the pattern",
         thirty,
         {"web", "--err"},
         "ç214-⚠çR- No matches for ç11---errçR- in ç244-" + logPath + "çR-\n",
         false},
        {"over-long line keeps the matches before it",
         "error a\n" + longLine + "\nerror b\n",
         {"web", "error"},
         header(1, "error") + hit +
             "error a\nç214-⚠çR- (log contained over-long lines; some were skipped)\n\n",
         false},
        {"over-long line and no match",
         longLine + "\n",
         {"web", "error"},
         "ç196-✗çR- " + logPath + ": line longer than 8388608 bytes\n",
         true},
        {"pattern missing",
         thirty,
         {"web"},
         "ç196-✗çR- Pattern is missing\n  ç51-→çR- Usage: ç11-kiv grep <name> <pattern>çR-\n",
         true},
    };
    addWorker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("web.log", c.content);
        Recorder r(c.words);
        // The search runs to its end inside the call, so the reply can be read at once.
        Cli_Grep(r.cli);
        EXPECT_EQ(r.Text(), c.expected);
        EXPECT_TRUE(r.Ended());
        EXPECT_EQ(r.Failed(), c.failed);
    }
}

// ---- env ----

TEST_F(LogCmdsTest, EnvMasksSecretsUnlessRootAsksForFull) {
    auto w = addWorker();
    // Names the variable that holds the instance number. Its value differs between instances, so
    // the listing shows a placeholder.
    w->Edit()->EnvIndex = "IDX";
    // The last entry has no "=" and is printed as it stands, without a value.
    w->Edit()->Env = {"DB_PASSWORD=supersecret", "PLAIN=1", "BARE"};
    w->Edit()->HealthCheck = "push";
    w->healthPort = 4321;
    // Relative to the worker's directory, as the children read it.
    w->Edit()->EnvFile = "conf/app.env";
    // The leading "export", the quotes and the spaces around "=" are not part of names or values,
    // as the expected listing shows.
    const std::string envFile =
        dir.Write("conf/app.env", "export API_TOKEN='abcdefghij'\nHOST = example\n");

    // Only values whose names look secret are masked, and their last four characters stay visible:
    // "supersecret" has 11 characters and becomes seven stars and "cret", "abcdefghij" has 10 and
    // becomes six stars and "ghij". PLAIN and HOST are shown in full either way.
    auto body = [&](bool masked) {
        return "\n  ç51-KIV injectedçR-\n"
               "    ç244-KIVçR- = 1\n"
               "    ç244-IDXçR- = <index>\n"
               "    ç244-KIV_HEALTH_PORTçR- = 4321\n"
               "    ç244-KIV_HEALTH_URLçR- = http://127.0.0.1:4321/ping\n"
               "\n  ç51-Worker envçR-\n"
               "    ç244-DB_PASSWORDçR- = " +
               std::string(masked ? "*******cret" : "supersecret") +
               "\n"
               "    ç244-PLAINçR- = 1\n"
               "    BARE\n"
               "\n  ç51-Env file: " +
               envFile + "çR-\n" +
               "    ç244-API_TOKENçR- = " + (masked ? "******ghij" : "abcdefghij") +
               "\n    ç244-HOSTçR- = example\n";
    };
    // Expected only when values were masked; it would be pointless under a full listing.
    const std::string hint = "\n  ç244-secret values masked — kiv env web --full to showçR-\n";
    struct Case {
        const char* name;
        bool root;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {"masked by default", true, {"web"}, body(true) + hint + "\n"},
        {"full for root", true, {"web", "--full"}, body(false) + "\n"},
        {"full refused to others",
         false,
         {"web", "--full"},
         "ç214-⚠çR- ç244---full needs root — values stay maskedçR-\n" + body(true) + hint + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(c.words, c.root);
        Cli_Env(r.cli);
        EXPECT_EQ(r.Text(), c.expected);
        // Refusing --full only adds a warning above the masked listing, and the command still
        // succeeds.
        EXPECT_FALSE(r.Failed());
    }
}

TEST_F(LogCmdsTest, EnvReportsAnUnreadableEnvFileAndFails) {
    auto w = addWorker();
    const std::string target = dir.Write("real.env", "A=1\n");
    // The target exists and is an ordinary file, so being a symlink is the only thing left to
    // object to.
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.env").c_str()), 0);
    w->Edit()->EnvFile = dir / "link.env";
    Recorder r({"web"});
    Cli_Env(r.cli);
    // The error takes the place of the variables under the file's own heading, and the rest of the
    // listing is still printed. Hence a search and not a comparison of the whole text.
    EXPECT_NE(r.Text().find("\n  ç51-Env file: " + w->Settings()->EnvFile + "çR-\n    ç196-✗çR- " +
                            w->Settings()->EnvFile + " is a symlink"),
              std::string::npos)
        << r.Text();
    EXPECT_TRUE(r.Failed());
}

// ---- wait ----

TEST_F(LogCmdsTest, WaitSucceedsOnlyWhileEveryInstanceRuns) {
    const std::string up1 = "ç82-✔çR- #1  pid 101  ● running\n";
    const std::string up2 = "ç82-✔çR- #2  pid 102  ● running\n";
    const std::string timeout =
        "ç196-✗çR- Timeout waiting for worker ç6-webçR- to reach running state\n";
    // An instance gets its line when it is seen running; one that is not running is listed only
    // when the time is up. In the last row #1 has therefore been reported as running and then
    // appears again as stopped.
    struct Case {
        const char* name;
        std::string_view first, second; // statuses of #1 and #2
        bool swapLater;                 // #1 goes down as #2 comes up
        std::string expected;
    } cases[] = {
        {"both run", "running", "running", false, up1 + up2},
        {"one is down", "running", "stopped", false, up1 + "  #2  ○ stopped\n" + timeout},
        // Each instance ran at some point, but never both at once.
        {"they take turns", "running", "stopped", true, up1 + up2 + "  #1  ○ stopped\n" + timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRegistry();
        auto w = addWorker();
        w->Edit()->Instances = 2;
        addChild(w, 0, c.first, 101);
        addChild(w, 1, c.second, 102);
        std::thread swapper;
        if (c.swapLater)
            swapper = std::thread([w] {
                // Late enough for the first look to find #1 up and #2 down, and well inside the
                // two-second timeout.
                std::this_thread::sleep_for(400ms);
                for (const auto& child : w->GetChildren()) {
                    std::lock_guard lk(child->childrenMutex);
                    // Children are changed one after the other, #1 first as it was added first. It
                    // is down before #2 comes up, so at no moment do both run.
                    child->Status = child->Index == 0 ? "stopped" : "running";
                }
            });
        Recorder r({"web", "--timeout", "2"});
        Cli_Wait(r.cli);
        // A wait that has to look again goes on without the caller's thread.
        if (r.cli->Streaming()) EXPECT_TRUE(r.WaitEnded());
        // A std::thread that is still joinable when destroyed terminates the program.
        if (swapper.joinable()) swapper.join();
        EXPECT_EQ(r.Text(), c.expected);
        EXPECT_EQ(r.Failed(), c.expected.find(timeout) != std::string::npos);
        // Breaks the cycle between worker and children before the next row empties the registry.
        std::lock_guard lk(w->childrensMutex);
        w->children.clear();
    }
}

TEST_F(LogCmdsTest, WaitEndsWithoutALineWhenTheClientLeaves) {
    auto w = addWorker();
    // A stopped child keeps the wait from succeeding, so only the client leaving can end it early.
    addChild(w, 0, "stopped", 0);
    Recorder r({"web"});
    std::thread leave([&] {
        std::this_thread::sleep_for(300ms);
        r.cli->Done->Close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    Cli_Wait(r.cli);
    // The thread uses r by reference, so it has to finish before r goes out of scope.
    leave.join();
    // The wait goes on without the caller's thread; it lets go of the command once it ends.
    EXPECT_TRUE(kivtest::Eventually([&] { return r.cli.use_count() == 1; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Nobody is left to read a result, so not even a timeout line is written.
    EXPECT_EQ(r.Text(), "");
}

// ---- files are read as the worker's user ----

TEST_F(LogCmdsTest, FilesAreReadWithTheWorkerUsersRights) {
    // Creating a user and giving a file away both need root.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivlogreader");
    auto w = addWorker();
    w->Edit()->User = user.name;
    const std::string mine = dir.Write("mine.log", "visible line\n", 0600);
    // With mode 0600 and this owner, the worker's user can read the file without help from root.
    // The next file stays with root and is closed to that user.
    ASSERT_EQ(::chown(mine.c_str(), user.uid, user.gid), 0);
    const std::string rootOnly = dir.Write("root.log", "secret line\n", 0600);
    const std::string deny = "Permission denied";

    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<global::CLI>&)> run;
        std::vector<std::string> words;
        std::string file;
        std::string expected;
    } cases[] = {
        {"log, own file", [](auto& c) { Cli_Log(c); }, {"web", "-n"}, mine, "visible line\n"},
        {"log, root's file", [](auto& c) { Cli_Log(c); }, {"web", "-n"}, rootOnly, deny},
        {"grep, root's file", [](auto& c) { Cli_Grep(c); }, {"web", "secret"}, rootOnly, deny},
        {"env, root's file", [](auto& c) { Cli_Env(c); }, {"web"}, rootOnly, deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block ends the edit before the handler reads the settings. Both paths get the
            // same file, so a row works whichever of log, grep or env it runs.
            auto e = w->Edit();
            e->LogFile = e->EnvFile = c.file;
        }
        // The caller is root in each row, so a denial can come only from the rights of the
        // worker's user.
        Recorder r(c.words, true);
        c.run(r.cli);
        ASSERT_TRUE(r.WaitEnded());
        EXPECT_NE(r.Text().find(c.expected), std::string::npos) << r.Text();
        // Holds for the denied rows above all: an error message must not come along with the
        // file's content.
        EXPECT_EQ(r.Text().find("secret line"), std::string::npos);
    }
}

} // namespace
} // namespace kiv::handlers
