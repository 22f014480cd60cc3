// Destinations and filters, against temporary files and loopback receivers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "logger/protocols/protocols.hpp"
#include "loopback.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace lg = kiv::logger;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives whole loggers rather than their parts: tests build one with lg::New from a list of
// configs, log through it, and compare what reached a file, pipe, socket or HTTP server. New
// reports set-up trouble in an error string and still hands back a logger, so the failure cases go
// on using it. Lines pass through a queue, which is why file contents are read after Close has
// drained it. Open file paths, the stdout queue, the local syslog path and the HTTP timeouts are
// shared by the whole process, so tests that change the last two put them back.
std::vector<std::string> lines(const std::string& data) {
    std::vector<std::string> out;
    std::istringstream in(data);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Number of this process's descriptors open on `path`.
int openCount(const std::string& path) {
    int n = 0;
    // Each entry here is a symbolic link to what the descriptor has open, so `path` has to be
    // spelled the way the kernel reports it, and a file that was renamed while open no longer
    // counts under its old name.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor that another thread closes between the listing and this
        // read gives an empty path that matches nothing, instead of an exception.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

// Runs `body` on a logger whose only destination is a file and returns the file's lines.
std::vector<std::string> logToFile(lg::Config cfg, const std::function<void(lg::Logger&)>& body) {
    kivtest::TempDir dir;
    cfg.Destination = "file:" + dir / "out.log";
    auto b = lg::New({cfg});
    EXPECT_EQ(b.error, "");
    body(*b.logger);
    // Close waits for the queued lines to be written; reading the file before it could miss the
    // last ones.
    b.logger->Close();
    return lines(kivtest::ReadFile(dir / "out.log"));
}

TEST(LoggerFilters, KindsLevelsAndTags) {
    // Gives every filter the same ten lines. An integer after the text is a level and a string is
    // a tag; lines without an integer have no level, which the level filters below treat in
    // different ways.
    auto calls = [](lg::Logger& l) {
        l.Log("info");
        l.Error("error");
        l.Warn("warn");
        l.Log("level4", 4);
        l.Log("level3", 3);
        l.Log("level1", 1);
        l.Log("tag-a", "a");
        l.Log("tag-b", "b");
        l.Log("tag-c", "c");
        // Of several tags the last one decides: "c", "b" passes a filter that allows "a, b",
        // although "c" alone does not.
        l.Log("late tag wins", "c", "b");
    };
    struct Case {
        const char* name;
        lg::Config cfg;
        std::vector<std::string> want;
    };
    const std::vector<std::string> all = {"info",   "error", "warn",  "level4", "level3",
                                          "level1", "tag-a", "tag-b", "tag-c",  "late tag wins"};
    // The limits themselves pass: IgnoreAbove 3 drops level 4 and keeps 3, IgnoreBelow 3 drops
    // level 1 and keeps 3. Lines without a level, errors and warnings included, pass the upper
    // limit but not the lower one. AllowedTags drops untagged lines of every kind, and IgnoreLog
    // drops all Log lines whatever their level or tag.
    const Case cases[] = {
        {"no filters", {}, all},
        {"allowed tags", {.AllowedTags = "a, b"}, {"tag-a", "tag-b", "late tag wins"}},
        {"ignore above 3",
         {.IgnoreAbove = 3},
         {"info", "error", "warn", "level3", "level1", "tag-a", "tag-b", "tag-c", "late tag wins"}},
        {"ignore below 3 drops unlevelled lines", {.IgnoreBelow = 3}, {"level4", "level3"}},
        {"ignore log", {.IgnoreLog = true}, {"error", "warn"}},
        {"ignore error and warn",
         {.IgnoreError = true, .IgnoreWarn = true},
         {"info", "level4", "level3", "level1", "tag-a", "tag-b", "tag-c", "late tag wins"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logToFile(c.cfg, calls), c.want) << c.name;
}

TEST(LoggerFile, FormatsEachDestinationOnItsOwn) {
    kivtest::TempDir dir;
    auto b = lg::New({
        lg::Config{.Destination = "file:" + dir / "plain.log",
                   .Prefix = "ç82-P",
                   .StripAnsi = true,
                   .ParseColors = true},
        lg::Config{
            .Destination = "file:" + dir / "colour.log", .Prefix = "ç82-P", .ParseColors = true},
    });
    ASSERT_EQ(b.error, "");
    // The text holds two colour marks and a line feed. One call has to come out differently in the
    // two files, so neither destination may change the text the other one gets.
    b.logger->Error(std::string("ç196-✗çR- multi\nline"));
    b.logger->Log(12.5);
    b.logger->Close();
    EXPECT_THAT(lines(kivtest::ReadFile(dir / "plain.log")),
                ElementsAre("P ✗ multi", "line", "P 12.5"));
    // ç82- becomes the escape for colour 82 and çR- the reset. Nothing adds a reset on its own:
    // the prefix colour stays in force until the mark in the text replaces it, and the "P 12.5"
    // line ends without one. The prefix stands only before the first part of a text with a line
    // feed.
    EXPECT_THAT(
        lines(kivtest::ReadFile(dir / "colour.log")),
        ElementsAre("\x1b[38;5;82mP \x1b[38;5;196m✗\x1b[0m multi", "line", "\x1b[38;5;82mP 12.5"));
}

TEST(LoggerFile, LoggersOnOnePathShareOneWriter) {
    kivtest::TempDir dir;
    const std::string path = dir / "shared.log";
    auto a = lg::New({lg::Config{.Destination = "file:" + path, .Prefix = "A"}});
    auto b = lg::New({lg::Config{.Destination = "file:" + path, .QueueSize = 3, .Prefix = "B"}});
    ASSERT_EQ(a.error + b.error, "");
    // Both loggers count as one descriptor before any line is logged, so the file is opened by New
    // and not by the first write.
    EXPECT_EQ(openCount(path), 1) << "one descriptor for the path";

    constexpr int kLines = 300;
    // Long payloads make a mix-up visible: if the lines of the two threads were written in pieces,
    // some line would fail the prefix check below.
    const std::string payload(200, 'x');
    std::thread ta([&] {
        for (int i = 0; i < kLines; ++i)
            a.logger->Log(payload + std::to_string(i));
    });
    std::thread tb([&] {
        for (int i = 0; i < kLines; ++i)
            b.logger->Log(payload + std::to_string(i));
    });
    ta.join();
    tb.join();

    a.logger->Close();
    // Must leave no trace, although the file is still open for the other logger. The exact count
    // of 601 lines below would show it.
    a.logger->Log("after close");
    b.logger->Log("still writing");
    EXPECT_EQ(openCount(path), 1);
    b.logger->Close();
    EXPECT_EQ(openCount(path), 0) << "closing the last user closes the file";

    auto got = lines(kivtest::ReadFile(path));
    // 300 lines from each thread plus "still writing" make 601.
    ASSERT_EQ(got.size(), 2u * kLines + 1);
    int fromA = 0, fromB = 0;
    for (const auto& l : got) {
        if (l == "B still writing") continue;
        // rfind with position 0 tests only the start of the line, so this means "begins with".
        ASSERT_TRUE(l.rfind("A " + payload, 0) == 0 || l.rfind("B " + payload, 0) == 0) << l;
        (l[0] == 'A' ? fromA : fromB)++;
    }
    EXPECT_EQ(fromA, kLines);
    EXPECT_EQ(fromB, kLines);
    // Both threads were joined before this line was logged, so it has to be the last one in the
    // file.
    EXPECT_EQ(got.back(), "B still writing");
}

TEST(LoggerFile, SiblingsShareDestinationsUntilTheLastCloses) {
    // A file destination with a prefix and a second one without: a sibling replaces only the
    // prefix that is there.
    kivtest::TempDir dir;
    const std::string main = dir / "main.log", plain = dir / "plain.log";
    auto b = lg::New({lg::Config{.Destination = "file:" + main, .Prefix = "W"},
                      lg::Config{.Destination = "file:" + plain}});
    ASSERT_EQ(b.error, "");
    // A sibling takes over all destinations of its base logger and differs only in the prefix.
    auto one = lg::Logger::Sibling(*b.logger, "C1");
    auto two = lg::Logger::Sibling(*b.logger, "C2");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->Configs()[0].Prefix, "C1");
    EXPECT_EQ(one->Configs()[1].Prefix, "");
    EXPECT_EQ(openCount(main), 1) << "siblings open nothing of their own";

    b.logger->Log("base");
    one->Log("one");
    b.logger->Close();
    b.logger->Log("base after close");
    // Closing marks the destinations as disabled for that logger alone; its siblings still see
    // theirs as enabled.
    EXPECT_TRUE(b.logger->Configs()[0].Disabled);
    EXPECT_FALSE(two->Configs()[0].Disabled);
    two->Error("two");
    // A sibling of a closed logger joins while any of its family is open.
    auto three = lg::Logger::Sibling(*b.logger, "C3");
    ASSERT_NE(three, nullptr);
    one->Close();
    two->Close();
    three->Log("three");
    EXPECT_EQ(openCount(main), 1);
    three->Close();
    EXPECT_EQ(openCount(main), 0) << "the last one to close closes the file";
    // Once the whole family is closed there is nothing left to join, so the result is null and
    // callers have to check for it.
    EXPECT_EQ(lg::Logger::Sibling(*three, "C4"), nullptr);
    three->Log("after the last close");

    EXPECT_THAT(lines(kivtest::ReadFile(main)),
                ElementsAre("W base", "C1 one", "C2 two", "C3 three"));
    EXPECT_THAT(lines(kivtest::ReadFile(plain)), ElementsAre("base", "one", "two", "three"));
}

TEST(LoggerFile, PathReopensAfterItsLastUserCloses) {
    // Rotation: close the logger, move the file away, build a new logger on the same path.
    kivtest::TempDir dir;
    const std::string path = dir / "app.log";
    auto first = lg::New({lg::Config{.Destination = "file:" + path}});
    first.logger->Log("old");
    first.logger->Close();
    // Renaming after Close leaves the path free, so the next logger has to create a new file there
    // instead of going on in the moved one.
    ASSERT_EQ(::rename(path.c_str(), (dir / "app.log.1").c_str()), 0);

    auto second = lg::New({lg::Config{.Destination = "file:" + path}});
    ASSERT_EQ(second.error, "");
    second.logger->Log("new");
    second.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(dir / "app.log.1"), "old\n");
    EXPECT_EQ(kivtest::ReadFile(path), "new\n");
    // The mask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is asked for with 0644 and the mask takes bits away: 022 leaves 0644, 077 leaves
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(LoggerFile, RefusesWhatIsNotARegularFile) {
    kivtest::TempDir dir;
    const std::string target = dir.Write("target.log", "");
    const std::string link = dir / "link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string sub = dir / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);

    // A symbolic link is refused even though its target is a regular file. The logger that comes
    // back accepts lines and drops them, so the target stays empty.
    auto l = lg::New({lg::Config{.Destination = "file:" + link}});
    EXPECT_THAT(l.error, HasSubstr(link));
    l.logger->Log("must not reach the target");
    l.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(target), "");

    auto d = lg::New({lg::Config{.Destination = "file:" + sub}});
    EXPECT_EQ(d.error, "log destination " + sub + " is not a regular file");

    // A FIFO without a reader must neither block the set-up nor be accepted.
    auto f = lg::New({lg::Config{.Destination = "file:" + fifo}});
    EXPECT_EQ(f.error, "log destination " + fifo + " is not a regular file");

    // A failed destination beside a good one: the good one still writes.
    auto mixed = lg::New({lg::Config{.Destination = "file:" + sub},
                          lg::Config{.Destination = "file:" + dir / "good.log"}});
    EXPECT_THAT(mixed.error, HasSubstr("is not a regular file"));
    mixed.logger->Log("ok");
    mixed.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(dir / "good.log"), "ok\n");
}

TEST(LoggerFile, CloseWhileLoggingIsSafe) {
    kivtest::TempDir dir;
    auto b = lg::New({lg::Config{.Destination = "file:" + dir / "race.log", .QueueSize = 2}});
    std::vector<std::thread> ts;
    // Keeps the four threads logging until well after Close has returned, so that calls fall
    // before, during and after it.
    std::atomic<bool> go{true};
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            while (go)
                b.logger->Warn("w", 1, "t");
        });
    std::this_thread::sleep_for(20ms);
    b.logger->Close();
    // Taken right after Close. The threads log for another 20 ms, and a single late line would
    // make the second reading larger.
    auto size = kivtest::ReadFile(dir / "race.log").size();
    std::this_thread::sleep_for(20ms);
    go = false;
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(kivtest::ReadFile(dir / "race.log").size(), size) << "nothing written after Close";
}

// Lines queued after the lanes have stopped (the end of the process) are still written:
// whoever waits for the queue writes them itself.
TEST(LoggerFile, LinesQueuedOnceTheLanesHaveStoppedAreWritten) {
    kivtest::TempDir dir;
    auto b = lg::New({lg::Config{.Destination = "file:" + dir / "last.log", .QueueSize = 4}});
    for (int i = 0; i < 10; ++i)
        b.logger->Log(i);
    // Stops the lanes while some of the first ten lines may still be queued; those have to come
    // out too, ahead of the later ones.
    ASSERT_TRUE(kiv::runtime::Shutdown());
    for (int i = 10; i < 20; ++i)
        b.logger->Log(i); // more than the queue holds: the logging thread writes
    b.logger->Close();
    auto got = lines(kivtest::ReadFile(dir / "last.log"));
    ASSERT_EQ(got.size(), 20u);
    // Number i at position i shows that nothing was lost, doubled or reordered across the
    // shutdown.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got[i], std::to_string(i));
}

// Parts beyond one writev's limit and writes the kernel cuts short arrive whole and in order.
TEST(LoggerWriteAllV, ShortWritesAndManyParts) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    kiv::Fd rd(p[0]), wr(p[1]);
    std::vector<std::string> owned;
    // Parts 7, 507, 1007 and so on up to 2507 are 100000 bytes each, six in all, with a letter
    // taken from the index (7 gives 'h', 507 gives 'n') so that swapped parts show. The rest are
    // short numbers such as "8,".
    for (int i = 0; i < 3000; ++i)
        owned.push_back(i % 500 == 7 ? std::string(100000, 'a' + i % 26) : std::to_string(i) + ",");
    owned.emplace_back(); // empty parts are skipped
    std::string want;
    for (const auto& o : owned)
        want += o;
    std::string got;
    // Has to run beside the writer: the parts come to more than 600 KB, far beyond what a pipe
    // holds, so writing without a reader would block for good.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    });
    // These views point into `owned`, which must not change until the write is done.
    std::vector<std::string_view> parts(owned.begin(), owned.end());
    lg::protocols::WriteAllV(wr.get(), parts);
    // Closing the write end makes read return 0 and ends the reader's loop; without it the join
    // would never return.
    wr.reset();
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both strings in full.
    EXPECT_TRUE(got == want);
}

TEST(LoggerStdout, WritesLinesThroughTheProcessQueue) {
    kivtest::TempDir dir;
    const std::string path = dir / "stdout.txt";
    kiv::Fd capture(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Pushes out what stdio has buffered so far; otherwise it would land in the captured file
    // after the switch.
    fflush(stdout);
    kiv::Fd saved(::dup(1));
    ::dup2(capture.get(), 1);
    // An empty config writes to standard output just like the named "stdout", so every call gives
    // two lines.
    auto b = lg::New({lg::Config{}, lg::Config{.Destination = "stdout", .Prefix = ">"}});
    for (int i = 0; i < 120; ++i)
        b.logger->Log(i); // more than the queue holds
    // Has to come before descriptor 1 is put back, or lines still queued would go to the real
    // output instead of the file.
    lg::FlushStandardStreams();
    ::dup2(saved.get(), 1);
    b.logger->Close();
    auto got = lines(kivtest::ReadFile(path));
    ASSERT_EQ(got.size(), 240u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], "> 0");
    EXPECT_EQ(got[239], "> 119");
}

TEST(LoggerUDP, SendsOneDatagramPerLine) {
    looptest::UDPReceiver rx;
    auto b = lg::New({lg::Config{.Destination = "udp://" + rx.addr(), .Prefix = "u"}});
    ASSERT_EQ(b.error, "");
    b.logger->Log("one");
    b.logger->Error("two\nlines");
    EXPECT_EQ(rx.Recv(), "u one\n");
    // A line feed inside the text does not split the datagram; one more is added at the end.
    EXPECT_EQ(rx.Recv(), "u two\nlines\n");
    b.logger->Close();

    EXPECT_THAT(lg::New({lg::Config{.Destination = "udp://127.0.0.1"}}).error, HasSubstr("port"));
    EXPECT_THAT(
        kiv::logger::protocols::NewUDP(lg::MakeCoreConfig({.Destination = "tcp://x:1"})).error(),
        "udplog: invalid destination (expected udp://host:port)");
}

// Severity and facility of a syslog message: PRI = facility * 8 + severity.
std::pair<int, int> pri(const std::string& msg) {
    // For "<27>" the bracket is at 3, so the digits are "27": 27 / 8 = 3 is the facility and 27 %
    // 8 = 3 the severity.
    auto gt = msg.find('>');
    int v = std::stoi(msg.substr(1, gt - 1));
    return {v / 8, v % 8};
}

TEST(LoggerSyslog, UDPCarriesSeverityFacilityHostAndTag) {
    looptest::UDPReceiver rx;
    auto b = lg::New({lg::Config{.Destination = "syslog://" + rx.addr(), .SyslogTag = "web"}});
    ASSERT_EQ(b.error, "");
    b.logger->Error("broken");
    b.logger->Warn("careful");
    b.logger->Log("fine");
    // Declarators in one statement are initialised from left to right, so these take the datagrams
    // in the order they were logged.
    auto e = rx.Recv(), w = rx.Recv(), i = rx.Recv();
    ASSERT_TRUE(e && w && i);
    EXPECT_EQ(pri(*e), std::make_pair(3, 3)) << *e; // daemon, error
    EXPECT_THAT(*e, StartsWith("<27>"));
    EXPECT_EQ(pri(*w), std::make_pair(3, 4)) << *w;
    EXPECT_EQ(pri(*i), std::make_pair(3, 6)) << *i;
    // Zero-filled, with the last byte kept out of the call, so the name is terminated even if it
    // gets cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_THAT(*e, HasSubstr(std::string(" ") + host + " web[" + std::to_string(::getpid()) +
                              "]: broken"));
    // Unlike the plain UDP destination, syslog messages get no line feed at the end.
    EXPECT_THAT(*e, ::testing::EndsWith("]: broken"));
    b.logger->Close();
}

TEST(LoggerSyslog, TCPUsesOctetCounting) {
    looptest::TCPReceiver rx;
    auto b = lg::New({lg::Config{.Destination = "syslog+tcp://" + rx.addr()}});
    ASSERT_EQ(b.error, "");
    // The line feed is the point: a receiver that split on line feeds would see two messages,
    // while a length in front keeps it one.
    b.logger->Error("first\nwith a line feed");
    b.logger->Log("second");
    b.logger->Close();
    auto data =
        rx.WaitFor([](const std::string& d) { return d.find("second") != std::string::npos; });
    // Parse "LEN SP MSG" frames.
    std::vector<std::string> frames;
    // For "5 hello3 abc" the first space is at 1 and the length is 5, so the message starts at 2
    // and the next frame at 1 + 1 + 5 = 7.
    for (size_t pos = 0; pos < data.size();) {
        auto sp = data.find(' ', pos);
        ASSERT_NE(sp, std::string::npos);
        size_t len = std::stoul(data.substr(pos, sp - pos));
        frames.push_back(data.substr(sp + 1, len));
        pos = sp + 1 + len;
    }
    ASSERT_EQ(frames.size(), 2u) << data;
    EXPECT_THAT(frames[0], StartsWith("<27>"));
    // Without a SyslogTag the tag is "kiv".
    EXPECT_THAT(frames[0],
                HasSubstr(" kiv[" + std::to_string(::getpid()) + "]: first\nwith a line feed"));
    EXPECT_THAT(frames[1], StartsWith("<30>"));
}

TEST(LoggerSyslog, LocalServiceAndSetUpFailures) {
    kivtest::TempDir dir;
    const std::string sock = dir / "log.sock";
    looptest::UDPReceiver rx(sock);
    // The path is process-wide and is used while New sets up the destination, so it has to be set
    // first.
    kiv::logger::protocols::SetLocalSyslogPath(sock);
    auto b = lg::New({lg::Config{.Destination = "syslog:", .SyslogTag = "t"}});
    ASSERT_EQ(b.error, "");
    b.logger->Warn("local");
    auto m = rx.Recv();
    ASSERT_TRUE(m);
    // "<28>Mmm dd hh:mm:ss t[PID]: local": no host name for the local service.
    EXPECT_THAT(*m, StartsWith("<28>"));
    // Skips the 4 characters of "<28>", then 15 of the time stamp and the space after it.
    EXPECT_EQ(m->substr(4 + 16), "t[" + std::to_string(::getpid()) + "]: local");
    b.logger->Close();

    kiv::logger::protocols::SetLocalSyslogPath(dir / "missing.sock");
    auto missing = lg::New({lg::Config{.Destination = "syslog:"}});
    EXPECT_THAT(missing.error, HasSubstr("missing.sock"));
    // A destination that failed to open shows up as disabled in the logger's configs.
    EXPECT_TRUE(missing.logger->Configs()[0].Disabled);
    // Put back for whatever runs later in this process.
    kiv::logger::protocols::SetLocalSyslogPath("/dev/log");

    // Nothing listens on a port that was just released.
    int port;
    {
        looptest::TCPReceiver gone;
        port = std::stoi(gone.addr().substr(10));
    }
    // The TCP connection is made during set-up, so a refusal is reported by New and not at the
    // first line.
    auto refused =
        lg::New({lg::Config{.Destination = "syslog+tcp://127.0.0.1:" + std::to_string(port)}});
    EXPECT_THAT(refused.error, HasSubstr("dial tcp"));
}

// The HTTP time limits belong to the process and not to a logger, so a test that shortens them
// would affect the tests after it.
class LoggerHTTP : public ::testing::Test {
protected:
    // Runs after a failed test as well, so the limits come back even when an ASSERT ends the test
    // early.
    void TearDown() override { kiv::logger::protocols::SetHTTPTimeouts(5s, 10s); }
};

TEST_F(LoggerHTTP, PostsEachLineAsPlainText) {
    looptest::HTTPServer srv;
    auto b = lg::New({lg::Config{.Destination = srv.url("/in?k=v"), .Prefix = "h"}});
    ASSERT_EQ(b.error, "");
    b.logger->Log("one");
    b.logger->Warn("two");
    auto reqs = srv.WaitRequests(2);
    b.logger->Close();
    ASSERT_EQ(reqs.size(), 2u);
    // The path and the query string of the destination have to reach the request line unchanged.
    EXPECT_THAT(reqs[0].head, StartsWith("POST /in?k=v HTTP/1.1\r\n"));
    EXPECT_THAT(reqs[0].head, HasSubstr("Content-Type: text/plain"));
    EXPECT_THAT(reqs[0].head, HasSubstr("Host: 127.0.0.1:"));
    EXPECT_EQ(reqs[0].body, "h one\n");
    EXPECT_EQ(reqs[1].body, "h two\n");

    EXPECT_EQ(
        kiv::logger::protocols::NewHTTP(lg::MakeCoreConfig({.Destination = "ftp://x"})).error(),
        "httplog: invalid destination (expected http:// or https://)");
}

TEST_F(LoggerHTTP, StuckReceiverTimesOutAndBlocksNoOtherLogger) {
    // The second value limits a whole request, so the stuck one is given up after 300 ms.
    kiv::logger::protocols::SetHTTPTimeouts(1s, 300ms);
    looptest::HTTPServer stuck(false), good;
    auto s = lg::New({lg::Config{.Destination = stuck.url(), .QueueSize = 1, .DropIfBusy = true}});
    auto g = lg::New({lg::Config{.Destination = good.url()}});
    ASSERT_EQ(s.error + g.error, "");

    // A full queue with DropIfBusy never makes the caller wait.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        s.logger->Log("to the stuck one");
    // 250 ms is less than the limit of one request, so a caller that waited even once for the
    // stuck receiver would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);

    for (int i = 0; i < 5; ++i)
        g.logger->Log("line " + std::to_string(i));
    auto reqs = good.WaitRequests(5, 2s);
    EXPECT_EQ(reqs.size(), 5u) << "the other logger keeps writing";

    // The first request times out; the writer moves on to the next queued line. Once the
    // writer is busy with its first request there is room for one more line, so one waits.
    auto until1 = std::chrono::steady_clock::now() + 15s;
    while (stuck.connections() < 1 && std::chrono::steady_clock::now() < until1)
        std::this_thread::sleep_for(20ms);
    // Once the first request has connected, its line has left the queue of one, so another line
    // can wait behind it.
    s.logger->Log("queued behind the stuck request");
    auto until = std::chrono::steady_clock::now() + 15s; // generous: CI may be loaded
    while (stuck.connections() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // At least two, not exactly two: lines from the earlier burst may have been queued and sent as
    // well.
    EXPECT_GE(stuck.connections(), 2);
    s.logger->Close();
    g.logger->Close();
}

TEST_F(LoggerHTTP, CloseGivesUpOnAStuckReceiver) {
    looptest::HTTPServer stuck(false);
    auto s = lg::New({lg::Config{.Destination = stuck.url()}}); // default 10 s request limit
    for (int i = 0; i < 5; ++i)
        s.logger->Log("x");
    // Makes sure a request is under way, so that Close meets a writer that is already waiting for
    // an answer.
    stuck.WaitRequests(1, 2s);
    auto t0 = std::chrono::steady_clock::now();
    s.logger->Close();
    // Well below the 10 s request limit, so passing means that Close cut the request short and did
    // not wait for it to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    // The four lines behind the stuck one are given up too; trying them would have opened more
    // connections.
    EXPECT_EQ(stuck.connections(), 1);
}

} // namespace
