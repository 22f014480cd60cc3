// File destinations opened by a caller's opener, and the reopening of a shared file path.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

} // namespace
