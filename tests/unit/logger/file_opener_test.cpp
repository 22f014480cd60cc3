// File destinations opened by a caller's opener, and the reopening of a shared file path.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "support.hpp"

namespace lg = kiv::logger;
using ::testing::HasSubstr;

namespace {

TEST(LoggerFileOpener, IsUsedInsteadOfTheLibrarysOpenAndHeldToRegularFiles) {
    kivtest::TempDir dir;
    std::vector<std::string> asked;
    auto opener = [&](const std::string& p) -> kiv::Result<kiv::Fd> {
        asked.push_back(p);
        return kiv::Fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    };
    const std::string path = dir / "a.log";
    auto b = lg::New({lg::Config{.Destination = "file:" + path, .OpenFile = opener}});
    ASSERT_EQ(b.error, "");
    b.logger->Log("hello");
    b.logger->Close();
    EXPECT_EQ(asked, std::vector<std::string>{path});
    EXPECT_EQ(kivtest::ReadFile(path), "hello\n");

    auto failing = [](const std::string&) -> kiv::Result<kiv::Fd> {
        return kiv::Fail("no rights");
    };
    // Sharing the writer of a path that is already open still asks the opener.
    auto open = lg::New({lg::Config{.Destination = "file:" + path}});
    EXPECT_EQ(lg::New({lg::Config{.Destination = "file:" + path, .OpenFile = failing}}).error,
              "no rights");
    open.logger->Log("kept");
    open.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(path), "hello\nkept\n");

    EXPECT_EQ(
        lg::New({lg::Config{.Destination = "file:" + dir / "b.log", .OpenFile = failing}}).error,
        "no rights");
    auto directory = [&](const std::string&) -> kiv::Result<kiv::Fd> {
        return kiv::Fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    };
    EXPECT_EQ(
        lg::New({lg::Config{.Destination = "file:" + dir / "c.log", .OpenFile = directory}}).error,
        "log destination " + dir / "c.log" + " is not a regular file");
}

TEST(LoggerFileOpener, ReopenFileMovesTheSharedWriterToTheNewFile) {
    kivtest::TempDir dir;
    const std::string path = dir / "shared.log";
    auto a = lg::New({lg::Config{.Destination = "file:" + path, .Prefix = "A"}});
    auto b = lg::New({lg::Config{.Destination = "file:" + path, .Prefix = "B"}});
    a.logger->Log("before");
    ASSERT_EQ(::rename(path.c_str(), (dir / "shared.log.1").c_str()), 0);
    std::vector<std::string> asked;
    auto opener = [&](const std::string& p) -> kiv::Result<kiv::Fd> {
        asked.push_back(p);
        return kiv::Fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    };
    ASSERT_TRUE(lg::ReopenFile(path, opener).ok());
    EXPECT_EQ(asked, std::vector<std::string>{path});
    b.logger->Log("after");
    a.logger->Close();
    b.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(dir / "shared.log.1"), "A before\n"); // queued before the reopen
    EXPECT_EQ(kivtest::ReadFile(path), "B after\n");

    // A path no destination uses: nothing is opened.
    EXPECT_TRUE(lg::ReopenFile(dir / "unused.log", opener).ok());
    EXPECT_NE(::access((dir / "unused.log").c_str(), F_OK), 0);
    // An open failure is returned and the writer keeps its file.
    auto c = lg::New({lg::Config{.Destination = "file:" + path}});
    auto r = lg::ReopenFile(
        path, [](const std::string&) -> kiv::Result<kiv::Fd> { return kiv::Fail("denied"); });
    EXPECT_EQ(r.error(), "denied");
    c.logger->Log("still");
    c.logger->Close();
    EXPECT_THAT(kivtest::ReadFile(path), HasSubstr("still"));
}

// A writer whose new file cannot be opened after its rotation holds the lines until it can,
// keeps a bounded number of them and counts the rest; nothing goes on into the old file.
TEST(LoggerFileOpener, RotationWaitsForTheNewFileAndCountsWhatItDrops) {
    kivtest::TempDir dir;
    const std::string path = dir / "w.log";
    auto b = lg::New({lg::Config{.Destination = "file:" + path}});
    ASSERT_EQ(b.error, "");
    const std::string line(100, 'l');
    lg::FileRotation rule;
    rule.limit = 1000;
    rule.key = "test";
    // The file moves aside and a directory takes its place: no new file until it goes.
    rule.shift = [&] {
        std::filesystem::rename(path, path + ".1");
        ::mkdir(path.c_str(), 0755);
    };
    lg::SetFileRotation(path, rule);
    EXPECT_TRUE(lg::HasFileRotation(path, "test"));
    for (int i = 0; i < 10; ++i)
        b.logger->Log(line);
    // Held lines: up to 10000 (these stay under 1 MiB), the rest counted. At most a queue's
    // worth of them are still unseen by the writer when the directory goes.
    constexpr int kHeld = 10000, kMore = 5000;
    for (int i = 0; i < kHeld + kMore; ++i)
        b.logger->Log("held-" + std::to_string(i) + "-" + line.substr(10));
    ASSERT_TRUE(kivtest::Eventually([&] {
        struct stat st {};
        return ::stat((path + ".1").c_str(), &st) == 0 && st.st_size >= 1000;
    }));
    rule.limit = 0; // the held lines alone would fill the next file
    rule.key = "off";
    lg::SetFileRotation(path, rule);
    ::rmdir(path.c_str());
    // The next line after a retry is due opens the new file and brings the held ones.
    ASSERT_TRUE(kivtest::Eventually([&] {
        b.logger->Log("nudge");
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    }));
    b.logger->Close();
    EXPECT_EQ(kivtest::ReadFile(path + ".1"), [&] {
        std::string s;
        for (int i = 0; i < 10; ++i)
            s += line + "\n";
        return s;
    }());
    const std::string now = kivtest::ReadFile(path);
    EXPECT_TRUE(now.starts_with("held-0-")) << now.substr(0, 200);
    EXPECT_THAT(now, HasSubstr("held-" + std::to_string(kHeld - 1) + "-"));
    EXPECT_THAT(now, ::testing::Not(HasSubstr("held-" + std::to_string(kHeld + kMore - 200))));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(now, m,
                                  std::regex("\\[KIV\\] ([0-9]+) line\\(s\\) dropped while " +
                                             path + " could not be opened after its rotation\n")))
        << now.substr(now.size() > 300 ? now.size() - 300 : 0);
    EXPECT_GE(std::stoi(m[1]), kMore - 200);
}

} // namespace
