#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "global/log.hpp"
#include "support.hpp"
#include "workers/logs.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseLogMaxSizeTest, Table) {
    struct Case {
        const char* in;
        int64_t want;
        const char* err; // empty: no error
    };
    const Case cases[] = {
        {"", 0, ""},
        {"0", 0, ""},
        {"  ", 0, ""},
        {"5k", 5120, ""},
        {"5K", 5120, ""},
        {" 2 G ", 2147483648, ""},
        {"3m", 3145728, ""},
        {"0K", 0, ""},
        {"1234", 1234, ""},
        {"+7", 7, ""},
        {"-1", 0, "invalid log_max_size value \"-1\""},
        {"1.5G", 0, "invalid log_max_size value \"1.5\""},
        {"10X", 0, "invalid log_max_size value \"10X\""},
        {"G", 0, "invalid log_max_size value \"\""},
        {"9223372036854775807", 9223372036854775807, ""},
        {"9223372036854775808", 0, "invalid log_max_size value \"9223372036854775808\""},
        {"9000000000G", 0, "invalid log_max_size value \"9000000000\""}, // bytes overflow
        {"1\t", 1, ""},
        {"x\"y", 0, "invalid log_max_size value \"x\\\"y\""},
    };
    for (const auto& c : cases) {
        auto r = ParseLogMaxSize(c.in);
        if (*c.err) {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error(), c.err) << c.in;
        } else {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
}

TEST(DescribeOpenErrTest, SymlinkWording) {
    const std::string symlink = "the path is a symlink — the daemon does not follow symlinks where "
                                "a worker's files live; replace it with a regular file";
    EXPECT_EQ(describeOpenErr("open /x: too many levels of symbolic links"), symlink);
    EXPECT_EQ(describeOpenErr("open /x: Too many levels of symbolic links"), symlink);
    EXPECT_EQ(describeOpenErr("/x is a symlink — refusing to follow it"), symlink);
    EXPECT_EQ(describeOpenErr("open /x: Permission denied"), "open /x: Permission denied");
}

std::string slurp(const std::string& path) {
    return kivtest::ReadFile(path);
}
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}
void append(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::app) << data;
}

TEST(LogFilesTest, FileSizeExceedsIsReachedAtTheLimit) {
    kivtest::TempDir tmp;
    const auto f = tmp.Write("a.log", std::string(100, 'x'));
    EXPECT_TRUE(fileSizeExceeds(f, 99));
    EXPECT_TRUE(fileSizeExceeds(f, 100));
    EXPECT_FALSE(fileSizeExceeds(f, 101));
    EXPECT_FALSE(fileSizeExceeds(tmp / "missing.log", 1));
    EXPECT_FALSE(fileSizeExceeds("", 0));
}

TEST(LogFilesTest, ShiftLogFiles) {
    kivtest::TempDir tmp;
    const std::string f = tmp / "a.log";
    // keep 5 with a full set: copy 5 goes, 4..1 move up, the file becomes copy 1.
    tmp.Write("a.log", "0");
    for (int n = 1; n <= 5; ++n)
        tmp.Write("a.log." + std::to_string(n), std::to_string(n));
    shiftLogFiles(f, 5);
    EXPECT_FALSE(exists(f));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(slurp(f + "." + std::to_string(n)), std::to_string(n - 1));
    EXPECT_FALSE(exists(f + ".6"));

    // keep 1: the old copy is replaced by the file.
    tmp.Write("a.log", "new");
    shiftLogFiles(f, 1);
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(slurp(f + ".1"), "new");
    EXPECT_EQ(slurp(f + ".2"), "1"); // untouched by keep 1

    // Missing copies are skipped.
    kivtest::TempDir tmp2;
    tmp2.Write("b.log", "b");
    shiftLogFiles(tmp2 / "b.log", 3);
    EXPECT_EQ(slurp(tmp2 / "b.log.1"), "b");
}

// Captures the process log hooks for a test.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    LogCapture() {
        global::SetLogSink([this](logger::Kind, std::string_view m, const logger::LineMeta&) {
            std::lock_guard lk(mu);
            lines.emplace_back(m);
        });
    }
    ~LogCapture() { global::SetLogSink(nullptr); }
    std::string all() {
        std::lock_guard lk(mu);
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
};

// Workers with children whose loggers are opened as a start opens them; everything is closed
// (and the worker-child cycles broken) at the end, which also flushes the files.
class LoggersTest : public ::testing::Test {
protected:
    WorkerPtr worker(const std::string& name, const std::string& log, const std::string& err,
                     int64_t maxSize, int children = 1, const std::string& user = "",
                     int32_t maxFiles = 0) {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = name;
        w->Edit()->Prefix = name;
        w->Edit()->User = user;
        w->Edit()->LogMaxFiles = maxFiles;
        w->Edit()->LogFile = log;
        w->Edit()->ErrorLogFile = err;
        w->Edit()->LogMaxSize = maxSize;
        w->Status = std::string(StatusRunning);
        {
            const auto s = w->logSettings();
            std::lock_guard lk(w->workerMutex);
            w->openWorkerLoggerAtStart(s);
        }
        for (int i = 0; i < children; ++i) {
            auto c = std::make_shared<Children>();
            c->Worker = w;
            c->Index = i;
            c->Status = std::string(StatusNew);
            w->openChildLoggersAtStart(*c, w->logSettings());
            std::lock_guard lk(w->childrensMutex);
            w->children.push_back(c);
        }
        workers_.push_back(w);
        return w;
    }
    void closeAll() {
        for (auto& w : workers_) {
            auto list = w->GetChildren();
            w->closeChildLoggers(list);
            w->closeWorkerLogger();
            std::lock_guard lk(w->childrensMutex);
            w->children.clear();
        }
        workers_.clear();
    }
    void TearDown() override { closeAll(); }

    std::vector<WorkerPtr> workers_;
};

// The loggers stay open across a rotation: their file's writer goes on in the new file.
TEST_F(LoggersTest, RotationAtExactlyLogMaxSizeMovesBothLoggersOfASharedFile) {
    kivtest::TempDir tmp;
    const std::string f = tmp / "web.log";
    const std::string old(4096, 'o');
    tmp.Write("web.log", old);
    auto w = worker("web", f, f, 4097);
    auto c = w->GetChildren().at(0);
    w->checkLogRotation(); // 4096 < 4097: nothing
    EXPECT_FALSE(exists(f + ".1"));

    { // exactly LogMaxSize: due
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->LogMaxSize = 4096;
    }
    const auto oldOut = c->logInst, oldErr = c->errLogInst;
    const auto oldWorker = w->workerLogInst;
    w->checkLogRotation();
    EXPECT_EQ(slurp(f + ".1"), old);
    EXPECT_EQ(c->logInst, oldOut);
    EXPECT_EQ(c->errLogInst, oldErr);
    EXPECT_EQ(w->workerLogInst, oldWorker);

    w->checkLogRotation(); // the new file is empty: no second rotation
    EXPECT_FALSE(exists(f + ".2"));
    c->Log("out-after");
    c->ErrorLog("err-after");
    w->workerLog("worker-after");
    closeAll();
    const auto now = slurp(f);
    EXPECT_THAT(now, HasSubstr("out-after"));
    EXPECT_THAT(now, HasSubstr("err-after"));
    EXPECT_THAT(now, HasSubstr("worker-after"));
    EXPECT_EQ(slurp(f + ".1"), old);
    EXPECT_FALSE(exists(f + ".2"));
}

// The writers' rotation rule follows the settings: a limit set after the first checks reaches
// the file's writer, which then rotates by itself.
TEST_F(LoggersTest, TheWritersRuleFollowsASettingsChange) {
    kivtest::TempDir tmp;
    const std::string f = tmp / "web.log";
    auto w = worker("web", f, f, 0);
    auto c = w->GetChildren().at(0);
    w->checkLogRotation();
    w->checkLogRotation();
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->LogMaxSize = 4096;
    }
    w->checkLogRotation();
    for (int i = 0; i < 100; ++i)
        c->Log(std::string(100, 'x'));
    EXPECT_TRUE(kivtest::Eventually([&] { return exists(f + ".1"); }));
}

TEST_F(LoggersTest, ZeroLogMaxSizeNeverRotates) {
    kivtest::TempDir tmp;
    const std::string f = tmp / "web.log";
    tmp.Write("web.log", std::string(4096, 'o'));
    auto w = worker("web", f, f, 0);
    w->checkLogRotation();
    EXPECT_FALSE(exists(f + ".1"));
}

TEST_F(LoggersTest, OnlyTheDueErrorLogIsRotated) {
    kivtest::TempDir tmp;
    const std::string out = tmp / "out.log", err = tmp / "err.log";
    const std::string old(4096, 'e');
    tmp.Write("err.log", old);
    auto w = worker("web", out, err, 4096, 2);
    const auto kids = w->GetChildren();
    w->checkLogRotation();
    EXPECT_EQ(slurp(err + ".1"), old);
    EXPECT_FALSE(exists(out + ".1"));
    for (const auto& c : kids) {
        c->Log("out-" + std::to_string(c->Index));
        c->ErrorLog("err-" + std::to_string(c->Index));
    }
    w->workerLog("worker-line");
    closeAll();
    const auto outText = slurp(out), errText = slurp(err);
    EXPECT_THAT(outText, HasSubstr("out-0"));
    EXPECT_THAT(outText, HasSubstr("out-1"));
    EXPECT_THAT(outText, HasSubstr("worker-line"));
    EXPECT_THAT(errText, HasSubstr("err-0"));
    EXPECT_THAT(errText, HasSubstr("err-1"));
    EXPECT_EQ(slurp(err + ".1"), old);
}

// Two workers writing one file: whichever rotates, every logger of the path goes on writing
// into the new file, and the next rotation works again.
TEST_F(LoggersTest, SharedPathRotationMovesEveryWriterToTheNewFile) {
    kivtest::TempDir tmp;
    const std::string f = tmp / "shared.log";
    auto a = worker("a", f, f, 4096);
    auto b = worker("b", f, f, 4096);
    append(f, std::string(4096, '1'));
    a->checkLogRotation();
    ASSERT_TRUE(exists(f + ".1"));

    b->GetChildren().at(0)->Log("b-after-first");
    b->workerLog("b-worker-after-first");
    a->GetChildren().at(0)->Log("a-after-first");
    // Written before the file fills up below (else their writer rotates it first).
    ASSERT_TRUE(kivtest::Eventually([&] {
        const auto now = slurp(f);
        return now.find("a-after-first") != std::string::npos &&
               now.find("b-worker-after-first") != std::string::npos &&
               now.find("b-after-first") != std::string::npos;
    }));
    // Rotation keeps working for the worker that did not rotate.
    append(f, std::string(4096, '2'));
    b->checkLogRotation();
    b->GetChildren().at(0)->Log("b-after-second");
    closeAll();

    const auto first = slurp(f + ".2"), second = slurp(f + ".1"), current = slurp(f);
    EXPECT_EQ(first, std::string(4096, '1'));
    EXPECT_THAT(second, HasSubstr("b-after-first"));
    EXPECT_THAT(second, HasSubstr("b-worker-after-first"));
    EXPECT_THAT(second, HasSubstr("a-after-first"));
    EXPECT_THAT(current, HasSubstr("b-after-second"));
    EXPECT_THAT(current, Not(HasSubstr("after-first")));
}

TEST_F(LoggersTest, ASymlinkedLogFileFallsBackToTheDaemonLogWithTheSymlinkWording) {
    kivtest::TempDir tmp;
    const std::string target = tmp.Write("real.log", "");
    const std::string link = tmp / "link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    LogCapture cap;
    auto w = worker("web", link, tmp / "err.log", 0);
    auto c = w->GetChildren().at(0);
    EXPECT_FALSE(c->logInst);
    EXPECT_TRUE(c->errLogInst);
    const auto logged = cap.all();
    EXPECT_THAT(logged,
                HasSubstr("ç64-[ç82-KIVç64-]çR- worker ç11-webçR-: cannot open log " + link +
                          ": the path is a symlink — the daemon does not follow symlinks "
                          "where a worker's files live; replace it with a regular file"
                          " — its output goes to the daemon log"));
    c->Log("to-daemon");
    EXPECT_THAT(cap.all(), HasSubstr("ç51-webç31-#ç38-1çR- to-daemon"));
    EXPECT_EQ(slurp(target), "");

    // Every launch tries again, silently; a regular file there now works.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    const auto before = cap.lines.size();
    w->ensureChildLoggers(*c);
    EXPECT_TRUE(c->logInst);
    EXPECT_EQ(cap.lines.size(), before);
}

// The worker's and its children's loggers of one file share its writer (and, within the
// daemon, their settings), each line still with its own logger's prefix; a stopped child's
// loggers closing leaves the others writing.
TEST_F(LoggersTest, LoggersOfOneFileKeepTheirOwnPrefixes) {
    kivtest::TempDir tmp;
    auto w = worker("web", tmp / "a.log", tmp / "a.log", 0, 2);
    const auto list = w->GetChildren();
    w->WriteWorkerLog("from the worker");
    list.at(0)->Log("out of one");
    list.at(1)->ErrorLog("err of two");
    w->closeChildLoggers({list.at(0)});
    list.at(1)->Log("out of two");
    w->WriteWorkerLog("worker again");
    closeAll();
    const std::string text = slurp(tmp / "a.log");
    const std::string web = "\x1b[38;5;51mweb";
    for (const auto& [line, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"from the worker", web + "\x1b[0m "},
             {"out of one", web + "\x1b[38;5;31m#\x1b[38;5;38m1\x1b[0m "},
             {"err of two", "\x1b[38;5;88m#\x1b[38;5;124m2\x1b[0m "},
             {"out of two", web + "\x1b[38;5;31m#\x1b[38;5;38m2\x1b[0m "},
             {"worker again", web + "\x1b[0m "}})
        EXPECT_THAT(text, HasSubstr(prefix + line)) << line;
}

TEST_F(LoggersTest, RebuildSwapsEveryLoggerAndKeepsTheOldOnFailure) {
    kivtest::TempDir tmp;
    auto w = worker("web", tmp / "a.log", tmp / "a.log", 0);
    auto c = w->GetChildren().at(0);
    const auto oldOut = c->logInst, oldWorker = w->workerLogInst;
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->LogFile = tmp / "b.log";
        w->EditLocked()->ErrorLogFile = tmp / "missing-dir/b.err";
    }
    const auto oldErr = c->errLogInst;
    w->RebuildLoggers();
    EXPECT_NE(c->logInst, oldOut);
    EXPECT_NE(w->workerLogInst, oldWorker);
    EXPECT_EQ(c->errLogInst, oldErr); // failed to open: the old one stays
    c->Log("moved");
    closeAll();
    EXPECT_THAT(slurp(tmp / "b.log"), HasSubstr("moved"));
}

TEST_F(LoggersTest, LogFilesAreCreatedWithTheWorkerUsersCredentials) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker1");
    kivtest::TempDir tmp;
    const std::string userDir = tmp / "user", rootDir = tmp / "root";
    ASSERT_EQ(::mkdir(userDir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(userDir.c_str(), u.uid, u.gid), 0);
    ASSERT_EQ(::mkdir(rootDir.c_str(), 0755), 0);

    LogCapture cap;
    auto make = [&](const std::string& name, const std::string& dir) {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = name;
        w->Edit()->Prefix = name;
        w->Edit()->User = "kivworker1";
        w->Edit()->LogFile = dir + "/w.log";
        w->Edit()->ErrorLogFile = dir + "/w.err";
        workers_.push_back(w);
        return w;
    };
    auto ok = make("ok", userDir);
    {
        const auto s = ok->logSettings();
        std::lock_guard lk(ok->workerMutex);
        ok->openWorkerLoggerAtStart(s);
    }
    auto c = std::make_shared<Children>();
    c->Worker = ok;
    ok->openChildLoggersAtStart(*c, ok->logSettings());
    {
        std::lock_guard lk(ok->childrensMutex);
        ok->children.push_back(c);
    }
    ASSERT_TRUE(ok->workerLogInst);
    ASSERT_TRUE(c->logInst && c->errLogInst);
    for (const auto& p : {userDir + "/w.log", userDir + "/w.err"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, u.uid) << p;
    }

    auto denied = make("denied", rootDir);
    {
        const auto s = denied->logSettings();
        std::lock_guard lk(denied->workerMutex);
        denied->openWorkerLoggerAtStart(s);
    }
    EXPECT_FALSE(denied->workerLogInst);
    EXPECT_FALSE(exists(rootDir + "/w.log"));
    EXPECT_THAT(cap.all(),
                HasSubstr("worker ç11-deniedçR-: cannot open log " + rootDir + "/w.log"));

    // A root-only file that a daemon-side logger already writes: sharing its writer is no
    // way around the user's rights.
    const std::string rootLog = rootDir + "/daemon.log";
    auto daemonSide = logger::New({logger::Config{.Destination = "file:" + rootLog}});
    ASSERT_EQ(daemonSide.error, "");
    auto intruder = make("intruder", rootDir);
    {
        std::lock_guard lk(intruder->workerMutex);
        intruder->EditLocked()->LogFile = rootLog;
    }
    auto ic = std::make_shared<Children>();
    ic->Worker = intruder;
    intruder->openChildLoggersAtStart(*ic, intruder->logSettings());
    EXPECT_FALSE(ic->logInst);
    ic->Log("intruder-line");
    daemonSide.logger->Close();
    EXPECT_THAT(slurp(rootLog), Not(HasSubstr("intruder-line")));

    // Rotation renames and recreates as the user too.
    {
        std::lock_guard lk(ok->workerMutex);
        ok->EditLocked()->LogMaxSize = 1;
    }
    c->Log("line");
    closeAll();
    auto again = make("ok2", userDir);
    {
        std::lock_guard lk(again->workerMutex);
        again->EditLocked()->LogMaxSize = 1;
    }
    {
        const auto s = again->logSettings();
        std::lock_guard lk(again->workerMutex);
        again->openWorkerLoggerAtStart(s);
    }
    again->checkLogRotation();
    struct stat st {};
    ASSERT_EQ(::stat((userDir + "/w.log.1").c_str(), &st), 0);
    ASSERT_EQ(::stat((userDir + "/w.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
}

// Lines of a worker whose file cannot be opened, or whose loggers have closed, go to the
// daemon log under the prefix its own log would give them; control bytes are shown escaped
// (a child cannot start a line of its own there), colour escapes are kept.
TEST_F(LoggersTest, DaemonLogFallbackIsAttributedAndEscaped) {
    kivtest::TempDir tmp;
    LogCapture cap;
    auto w = worker("web", tmp / "missing/out.log", tmp / "missing/err.log", 0);
    auto c = w->GetChildren().at(0);
    ASSERT_FALSE(c->logInst);
    c->Log("a\x07"
           "b\n[KIV] forged \x1b[31mred\x1b[0m\ttab\x1b]0;title\x07");
    c->ErrorLog("oops\r");
    auto later = worker("api", tmp / "api.log", tmp / "api.log", 0);
    auto lc = later->GetChildren().at(0);
    later->closeChildLoggers({lc});
    later->closeWorkerLogger();
    lc->Log("late");
    later->workerLog("stopped");
    const auto logged = cap.all();
    EXPECT_THAT(logged, HasSubstr("\nç51-webç31-#ç38-1çR- a\\x07b\\n[KIV] forged "
                                  "\x1b[31mred\x1b[0m\\ttab\\x1b]0;title\\x07\n"));
    EXPECT_THAT(logged, HasSubstr("\nç1-webç88-#ç124-1çR- oops\\r\n"));
    EXPECT_THAT(logged, HasSubstr("\nç51-apiç31-#ç38-1çR- late\n"));
    EXPECT_THAT(logged, HasSubstr("\nç51-apiçR- stopped\n"));
}

// An ordinary user's worker writing fast: its writer rotates the file the moment it reaches
// the limit, the once-a-second check rotating beside it; no file passes the limit by more
// than a line, no line is lost, doubled or cut, and none reaches the daemon log.
TEST_F(LoggersTest, FastWritersRotateAtTheLimitAndNeverSpillIntoTheDaemonLog) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker1");
    kivtest::TempDir tmp;
    const std::string dir = tmp / "user";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), u.uid, u.gid), 0);
    const std::string f = dir + "/web.log";
    constexpr int64_t kLimit = 16 * 1024;
    constexpr int32_t kKeep = 200;
    constexpr int kLines = 1500;
    LogCapture cap;
    auto w = worker("web", f, f, kLimit, 2, u.name, kKeep);
    const auto kids = w->GetChildren();
    ASSERT_TRUE(kids[0]->logInst && kids[1]->logInst);
    const std::string pad(80, 'x');
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done)
            w->checkLogRotation();
    });
    std::vector<std::thread> writers;
    for (const auto& c : kids)
        writers.emplace_back([&, c] {
            for (int i = 0; i < kLines; ++i)
                (i % 2 ? c->Log : c->ErrorLog)("line-" + std::to_string(c->Index) + "-" +
                                               std::to_string(i) + "-" + pad);
        });
    for (auto& t : writers)
        t.join();
    done = true;
    sampler.join();
    closeAll();

    std::map<std::string, int> seen;
    int copies = 0;
    for (int n = 0; n <= kKeep; ++n) {
        const std::string p = n ? f + "." + std::to_string(n) : f;
        if (!exists(p)) continue;
        ++copies;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.uid) << p;
        EXPECT_LT(st.st_size, kLimit + 200) << p << " passed the limit by more than a line";
        std::istringstream in(slurp(p));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("line-");
            ASSERT_NE(at, std::string::npos) << p << ": " << line;
            EXPECT_TRUE(line.ends_with(pad)) << p << ": " << line;
            ++seen[line.substr(at)];
        }
    }
    EXPECT_GT(copies, 10);
    EXPECT_LT(copies, kKeep) << "no copy was removed";
    EXPECT_EQ(seen.size(), 2u * kLines);
    for (const auto& [line, n] : seen)
        EXPECT_EQ(n, 1) << line;
    EXPECT_THAT(cap.all(), Not(HasSubstr("line-")));
}

// A directory only root can write, made for one test and removed after it.
struct RootOnlyDir {
    std::string path;
    RootOnlyDir() {
        char tmpl[] = "/var/log/kivtest-logs.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
        ::chmod(path.c_str(), 0755);
    }
    ~RootOnlyDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A file of root's with `data`, owned by `uid`.
void plant(const std::string& path, const std::string& data, mode_t mode, uid_t uid = 0,
           gid_t gid = 0) {
    std::ofstream(path) << data;
    ::chmod(path.c_str(), mode);
    ::chown(path.c_str(), uid, gid);
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Whose rights open a worker's file: root works itself in a directory only root can write,
// but only on the files that settings root made name, and only on what is the worker user's
// there; every other directory, and every other worker, is the user's own to work in.
TEST(LogFileAccessTest, RootWorksInARootOnlyDirectoryOnlyOnTheFilesOfItsOwnSettings) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker2");
    const RootOnlyDir base;
    const std::string shared = base / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0); // group-writable, whatever the umask
    const std::string home = u.home + "/logs";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), u.uid, u.gid), 0);
    plant(base / "secret", "root-only\n", 0600);
    plant(base / "theirs.log", "", 0644, u.uid + 1);

    const std::vector<std::string> named = {base / "web.log",    home + "/web.log",
                                            shared + "/web.log", base / "secret",
                                            base / "theirs.log", base / "hers.log"};
    const auto rootMade = WorkerFileAccess(u.name, "", 0, named);
    const auto userMade = WorkerFileAccess(u.name, "", static_cast<int32_t>(u.uid), named);
    struct Case {
        const LogFileAccess* access;
        std::string path;
        bool opens;
        std::string refusal;
    };
    const Case cases[] = {
        {&rootMade, base / "web.log", true, ""},
        {&rootMade, home + "/web.log", true, ""},
        {&rootMade, shared + "/web.log", false, "ermission denied"},
        {&rootMade, base / "unnamed.log", false, "ermission denied"},
        {&rootMade, base / "secret", false, "belongs to uid 0, not to the worker's user"},
        {&rootMade, base / "theirs.log", false, "belongs to uid " + std::to_string(u.uid + 1)},
        {&userMade, base / "hers.log", false, "ermission denied"},
        {&userMade, base / "secret", false, "ermission denied"},
    };
    for (const Case& c : cases) {
        auto fd = c.access->Open(c.path);
        ASSERT_EQ(fd.ok(), c.opens) << c.path << ": " << (fd.ok() ? "" : fd.error());
        if (!c.opens) {
            EXPECT_THAT(fd.error(), HasSubstr(c.refusal)) << c.path;
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.uid) << c.path;
        EXPECT_EQ(st.st_gid, u.gid) << c.path;
        // Opened again, the existing file is appended to, not replaced.
        ASSERT_EQ(::write(fd->get(), "a\n", 2), 2);
        auto again = c.access->Open(c.path);
        ASSERT_TRUE(again.ok()) << again.error();
        ASSERT_EQ(::write(again->get(), "b\n", 2), 2);
        EXPECT_EQ(kivtest::ReadFile(c.path), "a\nb\n");
    }
    for (const auto& p : {base / "unnamed.log", base / "hers.log"})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(kivtest::ReadFile(base / "secret"), "root-only\n");
    struct stat st {};
    ASSERT_EQ(::stat((base / "web.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Rotation in the root-only directory works on the user's file; the copies keep her file.
    shiftLogFiles(base / "web.log", 2, rootMade);
    EXPECT_EQ(ownerOf(base / "web.log.1"), u.uid);
    // Root's files are neither moved away nor removed nor renamed over, whoever's worker
    // names them.
    plant(base / "passwd", "root:x:0:0\n", 0644);
    plant(base / "passwd.1", "old copy\n", 0644);
    plant(base / "hers.log", "hers\n", 0640, u.uid, u.gid);
    plant(base / "hers.log.1", "root's\n", 0644);
    const std::vector<std::string> rotating = {base / "passwd", base / "hers.log"};
    for (const int32_t owner : {0, static_cast<int32_t>(u.uid)}) {
        const auto access = WorkerFileAccess(u.name, "", owner, rotating);
        shiftLogFiles(base / "passwd", 1, access);
        shiftLogFiles(base / "hers.log", 1, access);
        EXPECT_EQ(kivtest::ReadFile(base / "passwd"), "root:x:0:0\n");
        EXPECT_EQ(kivtest::ReadFile(base / "passwd.1"), "old copy\n");
        EXPECT_EQ(kivtest::ReadFile(base / "hers.log"), "hers\n");
        EXPECT_EQ(kivtest::ReadFile(base / "hers.log.1"), "root's\n");
    }
    // A link planted in the user's own directory is still refused.
    ASSERT_EQ(::symlink("/etc/shadow", (home + "/evil.log").c_str()), 0);
    EXPECT_FALSE(
        WorkerFileAccess(u.name, "", 0, {home + "/evil.log"}).Open(home + "/evil.log").ok());
}

// A worker someone other than root made never gets root's rights through its user: without
// one, or with root as its user, its owner's credentials open its files.
TEST(LogFileAccessTest, AWorkerOfAnOrdinaryUserNeverWorksWithRootsRights) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker2");
    const int32_t uid = static_cast<int32_t>(u.uid);
    struct Case {
        std::string user;
        int32_t owner;
        std::optional<uid_t> creds; // none: the daemon's own rights
    };
    const Case cases[] = {
        {"", uid, u.uid},      {"root", uid, u.uid},   {u.name, uid, u.uid},
        {"", 0, std::nullopt}, {"", -1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto a = WorkerFileAccess(c.user, "/", c.owner);
        ASSERT_EQ(a.error, "") << c.user << "/" << c.owner;
        EXPECT_EQ(a.creds ? std::optional(a.creds->uid) : std::nullopt, c.creds)
            << c.user << "/" << c.owner;
    }
    EXPECT_THAT(WorkerFileAccess("", "/", 987654).error, HasSubstr("owner uid 987654"));

    const RootOnlyDir base;
    const auto a = WorkerFileAccess("", "/", uid, {base / "x.log"});
    EXPECT_THAT(a.Open(base / "x.log").error(), HasSubstr("ermission denied"));
    EXPECT_FALSE(exists(base / "x.log"));
}

// The loggers of a worker take their rights from who made its settings: a user's worker cannot
// have root create its log where she could not, and once she changes a worker root made, the
// rotation of its open file goes on with her rights, not with root's.
TEST_F(LoggersTest, AWorkersLoggersFollowWhoMadeItsSettings) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto u = kivtest::EnsureUser("kivworker2");
    const RootOnlyDir base;
    LogCapture cap;
    auto made = [&](const std::string& name, int32_t owner) {
        auto w = std::make_shared<Worker>();
        {
            auto e = w->Edit();
            e->Name = e->Prefix = name;
            e->User = u.name;
            e->LogFile = e->ErrorLogFile = base / (name + ".log");
            e->LogMaxSize = 64;
            e->LogMaxFiles = 3;
            e->OwnerUID = owner;
        }
        auto c = std::make_shared<Children>();
        c->Worker = w;
        w->openChildLoggersAtStart(*c, w->logSettings());
        std::lock_guard lk(w->childrensMutex);
        w->children.push_back(c);
        workers_.push_back(w);
        return w;
    };
    auto hers = made("hers", static_cast<int32_t>(u.uid));
    EXPECT_FALSE(hers->GetChildren().at(0)->logInst);
    EXPECT_FALSE(exists(base / "hers.log"));
    EXPECT_THAT(cap.all(), HasSubstr("cannot open log " + (base / "hers.log")));

    auto roots = made("roots", 0);
    const auto child = roots->GetChildren().at(0);
    ASSERT_TRUE(child->logInst);
    EXPECT_EQ(ownerOf(base / "roots.log"), u.uid);
    roots->checkLogRotation();
    const std::string line(80, 'r');
    child->Log(line);
    ASSERT_TRUE(kivtest::Eventually([&] { return exists(base / "roots.log.1"); }));

    roots->Edit()->OwnerUID = static_cast<int32_t>(u.uid);
    roots->checkLogRotation();
    for (int i = 0; i < 3; ++i)
        child->Log(line);
    closeAll();
    EXPECT_FALSE(exists(base / "roots.log.2")) << "rotated with root's rights for her";
    EXPECT_THAT(slurp(base / "roots.log"), HasSubstr(line));
}

} // namespace
} // namespace kiv::workers
