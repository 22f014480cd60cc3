// The environment a child gets: env files, the login environment's parsing and cache, the
// user variables, program search and the signal texts.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.hpp"
#include "workers/launch.hpp"

namespace kiv::workers {
namespace {

using kivtest::LaunchTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Quotes come off only as a matching pair around the whole value, so MIXED keeps both of its marks
// and ONE, whose single mark is first and last character at once, keeps it. Lines without a name
// or an equals sign are skipped without an error, and a # after a value belongs to the value.
TEST(LoadEnvFileTest, ParsesLinesByTheRules) {
    kivtest::TempDir tmp;
    const auto path = tmp.Write("app.env", "# comment\n"
                                           "\n"
                                           "  PLAIN=value  \n"
                                           "export   SPACED  =  'single quoted'  \n"
                                           "DQ=\"double\"\n"
                                           "BQ=`back`\n"
                                           "MIXED=\"not closed'\n"
                                           "=starts with equals\n"
                                           "no equals sign\n"
                                           "HASH=a # not a comment\n"
                                           "EMPTY=\n"
                                           "ONE=\"\n"
                                           "CRLF=x\r\n"
                                           "LAST=no newline");
    const auto r = loadEnvFile(path);
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.entries, ElementsAre("PLAIN=value", "SPACED=single quoted", "DQ=double",
                                       "BQ=back", "MIXED=\"not closed'", "HASH=a # not a comment",
                                       "EMPTY=", "ONE=\"", "CRLF=x", "LAST=no newline"));
}

TEST(LoadEnvFileTest, RefusesLinksKeepsWhatPrecedesALongLineAndFlagsMissing) {
    kivtest::TempDir tmp;
    const auto real = tmp.Write("real.env", "A=1\n");
    ASSERT_EQ(::symlink(real.c_str(), (tmp / "link.env").c_str()), 0);
    // A link is an error but not a missing file: the missing flag stays false, so a caller can
    // tell a refused file from an absent one.
    auto r = loadEnvFile(tmp / "link.env");
    EXPECT_THAT(r.error, HasSubstr("symlink"));
    EXPECT_FALSE(r.missing);

    r = loadEnvFile(tmp / "none.env");
    EXPECT_TRUE(r.missing);
    EXPECT_NE(r.error, "");

    // The second line has 70002 bytes, over the limit of 65536. Reading ends there: A, read before
    // it, is kept, while C, a good line after it, is not reached.
    r = loadEnvFile(tmp.Write("long.env", "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n"));
    EXPECT_THAT(r.error, HasSubstr("line longer than 65536 bytes"));
    EXPECT_THAT(r.entries, ElementsAre("A=1"));
}

TEST(LoadEnvFileTest, ReadsWithTheGivenUsersRights) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivenvfile");
    kivtest::TempDir tmp;
    // Opens the directory to other users, so that the refusal below comes from the file's own mode
    // 0600 and not from a directory the user cannot enter.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto secret = tmp.Write("root-only.env", "TOKEN=1\n", 0600);
    const safeio::Credentials creds{u.uid, u.gid, {u.gid}};
    auto r = loadEnvFile(secret, creds);
    EXPECT_THAT(r.error, HasSubstr("Permission denied"));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(loadEnvFile(secret).entries.size(), 1u); // the daemon's own rights could read it
}

TEST(LoginEnvTest, NulSeparatedOutputKeepsValuesWholeAndDropsProfileNoise) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one. What
    // stands before the first NUL is profile output, so "motd A=1" yields no entry although it
    // looks like one. A line break inside MULTI does not split it, since NUL is the separator.
    const std::string out = "Welcome to the box\nmotd A=1\n\0HOME=/home/u\0"s
                            "MULTI=line one\nline two\0"s
                            "PATH=/usr/bin\0"s
                            "=nameless\0"s
                            "trailing profile text"s;
    EXPECT_THAT(parseLoginEnv(out),
                ElementsAre("HOME=/home/u", "MULTI=line one\nline two", "PATH=/usr/bin"));
    // The printf writes the NUL that marks the end of the profile's output, and env -0 then ends
    // each variable with a NUL. The parser relies on this order.
    EXPECT_THAT(loginEnvScript(), ::testing::EndsWith("; printf '\\0'; env -0"));
    // Without a NUL there is no marker, so the text is taken as noise from end to end.
    EXPECT_TRUE(parseLoginEnv("no marker HOME=/x").empty());
}

TEST_F(LaunchTest, LoginEnvIsCachedPerUserAndFailuresForTenSeconds) {
    int runs = 0;
    std::string seenScript;
    // Stands in for su and answers in the script's format: a marker NUL, then one NUL-terminated
    // entry. The run count tells cached answers from fresh ones: two calls for alice make one run,
    // and two for bad, the second well within the ten seconds, make one more.
    SetLoginShellRunner(
        [&](auto, const std::string& user, const std::string& script) -> Result<std::string> {
            ++runs;
            seenScript = script;
            if (user == "bad") return Fail("su failed");
            return std::string(1, '\0') + "USER=" + user + std::string(1, '\0');
        });
    auto a = getUserLoginEnv("alice");
    ASSERT_TRUE(a.ok());
    EXPECT_THAT(*a, ElementsAre("USER=alice"));
    a->push_back("EXTRA=1"); // a copy: the cache stays as it was
    EXPECT_THAT(*getUserLoginEnv("alice"), ElementsAre("USER=alice"));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenScript, loginEnvScript());
    EXPECT_EQ(getUserLoginEnv("bad").error(), "su failed");
    EXPECT_EQ(getUserLoginEnv("bad").error(), "su failed");
    EXPECT_EQ(runs, 2);
}

TEST_F(LaunchTest, CallersArrivingDuringALoginEnvRunShareItsResult) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> runs{0}, started{0};
    SetLoginShellRunner(
        [&](auto, const std::string& user, const std::string&) -> Result<std::string> {
            ++runs;
            std::unique_lock lk(mu);
            // Holds the first run open until the test releases it, so the other callers come while
            // it is still going on.
            cv.wait(lk, [&] { return release; });
            return std::string(1, '\0') + "USER=" + user + std::string(1, '\0');
        });
    constexpr int kCallers = 16;
    std::vector<std::vector<std::string>> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            ++started;
            // Each thread writes its own slot, so the vector needs no lock. A failed call leaves
            // its slot empty, which the final check would report.
            if (auto r = getUserLoginEnv("carol")) got[i] = *r;
        });
    // started is raised just before the call, so a counted thread may not be waiting yet. It then
    // takes the finished result from the cache, and the number of runs stays at one either way.
    ASSERT_TRUE(kivtest::Eventually([&] { return started == kCallers && runs == 1; }));
    {
        // The flag changes under the mutex the runner waits with, so the change cannot fall
        // between its test of the flag and its sleep and be lost.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(runs, 1);
    for (const auto& env : got)
        EXPECT_THAT(env, ElementsAre("USER=carol"));
}

// su would take "-c" for an option instead of a user, so such a name is refused, as is an empty
// one. A well-formed name that no account has gets a different error.
TEST(LoginEnvTest, DefaultRunnerRefusesNamesSuWouldMisread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    EXPECT_THAT(defaultLoginShellRunner(deadline, "-c", "id").error(), HasSubstr("invalid user"));
    EXPECT_THAT(defaultLoginShellRunner(deadline, "", "id").error(), HasSubstr("invalid user"));
    EXPECT_THAT(defaultLoginShellRunner(deadline, "no-such-user-kiv", "id").error(),
                HasSubstr("unknown user no-such-user-kiv"));
}

// Just the first HOME changes; the second keeps its value and place. USER is replaced where it
// stands, and LOGNAME, which was absent, goes to the end.
TEST(SetUserEnvTest, ReplacesFirstEntriesAndAppendsMissing) {
    const UserRecord u{"alice", 1000, 1000, "/home/alice"};
    auto env = setUserEnv({"PATH=/bin", "HOME=/root", "HOME=/second", "USER=root"}, u);
    EXPECT_THAT(env, ElementsAre("PATH=/bin", "HOME=/home/alice", "HOME=/second", "USER=alice",
                                 "LOGNAME=alice"));
}

TEST(LookPathTest, SearchesTheGivenPath) {
    kivtest::TempDir tmp;
    tmp.Write("bin1/tool", "", 0644); // not executable: skipped
    tmp.Write("bin2/tool", "", 0755);
    ::mkdir((tmp / "bin3/dir").c_str(), 0755);
    const std::string path = "PATH=" + tmp.path() + "/bin1:" + tmp.path() + "/bin2";
    EXPECT_EQ(lookPathInEnv("tool", {"A=1", path}), tmp.path() + "/bin2/tool");
    // A name with a slash is a path already and comes back as given, without a search.
    EXPECT_EQ(lookPathInEnv("./x", {path}), "./x");
    EXPECT_EQ(lookPathInEnv("missing", {path}), std::nullopt);
    EXPECT_EQ(lookPathInEnv("dir", {"PATH=" + tmp.path() + "/bin3"}), std::nullopt);
    // No PATH entry: the daemon's own search decides.
    EXPECT_EQ(lookPathInEnv("sh", {"A=1"}), *lookPath("sh"));
    EXPECT_EQ(lookPath("kiv-no-such-program").error(), "executable file not found in $PATH");
}

// In the first list A=1 and B=1 are dropped. The kept entries stood at positions 2, 3 and 4, which
// gives A=2, C=1, B=2, although B first appeared before C.
TEST(DedupEnvTest, LastOccurrenceWinsInTheOrderOfLastOccurrences) {
    EXPECT_THAT(dedupEnv({"A=1", "B=1", "A=2", "C=1", "B=2"}), ElementsAre("A=2", "C=1", "B=2"));
    // Entries too long to be kept inside the string itself move down past the dropped ones.
    const std::string first = "LOGIN_SHELL_PATH=" + std::string(40, 'a');
    const std::string last = "LOGIN_SHELL_PATH=" + std::string(40, 'b');
    EXPECT_THAT(dedupEnv({first, "X=1", last, "HOME=/home/someone/with/a/long/path", "X=2"}),
                ElementsAre(last, "HOME=/home/someone/with/a/long/path", "X=2"));
    EXPECT_THAT(dedupEnv({"A=1", "B=2"}), ElementsAre("A=1", "B=2"));
    EXPECT_THAT(dedupEnv({}), ElementsAre());
}

TEST(InferWorkerUserTest, RefusesRootAndMissingPaths) {
    kivtest::TempDir tmp;
    EXPECT_EQ(inferWorkerUser("").error(), "no ç11-pathçR- to infer the user from");
    // Only the start is compared, because the text in the brackets gives the reason for the
    // failure.
    EXPECT_THAT(inferWorkerUser(tmp / "gone").error(),
                ::testing::StartsWith("ç11-pathçR- " + (tmp / "gone") + " is not accessible ("));
    // The temporary directory belongs to whoever runs the test, so the refusal of root as owner
    // can be seen only when that is root.
    if (::geteuid() == 0) {
        EXPECT_EQ(inferWorkerUser(tmp.path()).error(),
                  "ç11-pathçR- " + tmp.path() + " is owned by root");
    }
}

// Number 10 has no name of its own in the decoder and falls back to the general SIGNAL text; the
// number in brackets still identifies it.
TEST(SignalDecoderTest, Table) {
    EXPECT_EQ(SignalDecoder(15), "ç202-SIGTERMçR-(ç11-15çR-)");
    EXPECT_EQ(SignalDecoder(9), "ç202-SIGKILLçR-(ç11-9çR-)");
    EXPECT_EQ(SignalDecoder(11), "ç1-SIGSEGVçR-(ç11-11çR-)");
    EXPECT_EQ(SignalDecoder(1), "ç14-SIGHUPçR-(ç11-1çR-)");
    EXPECT_EQ(SignalDecoder(30), "ç165-SIGPWRçR-(ç11-30çR-)");
    EXPECT_EQ(SignalDecoder(10), "ç171-SIGNALçR-(ç11-10çR-)");
}

} // namespace
} // namespace kiv::workers
