/*
 * Runs the command line and checks its exit status, its output and what it leaves on disk. The
 * tests share no state; the two that look at home directories need root, one to run the client as
 * another user and one to run it as root itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run.hpp"
#include "support.hpp"

using kivtest::RunKiv;

TEST(CliE2E, VersionAndUnknownCommands) {
    auto v = RunKiv({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.output.find("CLI    v2.12.0\n"), std::string::npos) << v.output;

    // A misspelt command must fail and still name the real one, `list`, in its output.
    auto u = RunKiv({"lsit"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.output.find("list"), std::string::npos) << u.output;
}

TEST(CliE2E, OrdinaryUserGetsStateDirectory) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivcli");
    auto r = RunKiv({"--version"}, {}, 10000, &user);
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat((user.home + "/.kiv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, user.uid);
    // A client that had nothing to log leaves no log file behind.
    EXPECT_NE(::stat((user.home + "/.kiv/kiv.log").c_str(), &st), 0);
}

TEST(CliE2E, RootIgnoresForeignHome) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    kivtest::TempDir other;
    auto r = RunKiv({"--version"}, {"HOME=" + other.path()});
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    EXPECT_NE(::stat((other / ".kiv").c_str(), &st), 0) << "root used HOME as its home";
}
