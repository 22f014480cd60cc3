/*
 * Runs file operations under another user's credentials and checks that the user's rights decide
 * what succeeds, that what is created belongs to the user, and that no other thread of the process
 * changes identity meanwhile. The fixture makes the user and a directory of theirs next to a file
 * only root may read, and skips its tests unless it runs as root in the sandbox. Identities are
 * read from the status files in /proc, where one thread's ids can be told from another's.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/dedicated.hpp"
#include "safeio/safeio.hpp"
#include "support.hpp"

namespace kiv::safeio {
namespace {

namespace fs = std::filesystem;

// The "Uid:" or "Gid:" line of a status file: real, effective, saved and file-system ids.
std::string StatusLine(const std::string& file, const std::string& field) {
    // A missing file reads as no lines, so the result is then the empty string. rfind from
    // position 0 matches the field only at the start of a line.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return line;
    return "";
}

std::string Ids(uid_t id) {
    const std::string s = std::to_string(id);
    return s + "\t" + s + "\t" + s + "\t" + s;
}

struct Owner {
    uid_t uid;
    gid_t gid;
};
Owner OwnerOf(const std::string& path) {
    // lstat reports on a link itself, not on its target. On failure the zeroed struct gives 0 for
    // both ids, along with a recorded test failure.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

Credentials Own() {
    Credentials c{::geteuid(), ::getegid(), {}};
    // With size 0 getgroups only returns the count; the second resize trims the list to what the
    // second call really wrote.
    c.groups.resize(static_cast<size_t>(::getgroups(0, nullptr)));
    c.groups.resize(
        static_cast<size_t>(::getgroups(static_cast<int>(c.groups.size()), c.groups.data())));
    return c;
}

// A root-owned scratch directory holding a root-only file and a directory of the test user.
class RunAsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests can rely on root rights
        // and on the members set below.
        if (!kivtest::InSandbox() || ::geteuid() != 0)
            GTEST_SKIP() << "needs root inside scripts/sandbox.sh";
        user_ = kivtest::EnsureUser("kivsafe");
        auto c = CredentialsOf("kivsafe");
        ASSERT_TRUE(c.ok()) << c.error();
        creds_ = *c;
        secret_ = dir_.Write("secret", "root only", 0600);
        mine_ = dir_ / "mine";
        fs::create_directory(mine_);
        ASSERT_EQ(::chown(mine_.c_str(), user_.uid, user_.gid), 0);
    }

    kivtest::TempDir dir_;
    kivtest::TestUser user_;
    Credentials creds_;
    std::string secret_, mine_;
};

TEST_F(RunAsTest, CredentialsOfUser) {
    EXPECT_EQ(creds_.uid, user_.uid);
    EXPECT_EQ(creds_.gid, user_.gid);
    EXPECT_NE(std::find(creds_.groups.begin(), creds_.groups.end(), user_.gid),
              creds_.groups.end());
    EXPECT_EQ(CredentialsOf("kiv-no-such-user").error(), "unknown user kiv-no-such-user");
}

TEST_F(RunAsTest, UserCannotReachRootOnlyFile) {
    EXPECT_EQ(OpenAs(creds_, secret_, O_RDONLY).error(), "open " + secret_ + ": Permission denied");
    EXPECT_EQ(ReadAs(creds_, secret_).error(), "open " + secret_ + ": Permission denied");
    // Writing or removing in a directory that only root may write to.
    EXPECT_FALSE(WriteFileAtomicAs(creds_, dir_ / "new", "x", 0644).ok());
    EXPECT_FALSE(WriteNewAs(creds_, dir_ / "new", "x", 0644).ok());
    // Removing and renaming are decided by write permission on the containing directory, not on
    // the file. That is why owning mine_ does not help the user to move secret_ out.
    EXPECT_EQ(RemoveAs(creds_, secret_).error(), "remove " + secret_ + ": Permission denied");
    EXPECT_FALSE(RenameAs(creds_, secret_, mine_ + "/stolen").ok());
    EXPECT_FALSE(MkdirAllAs(creds_, dir_ / "a/b", 0755).ok());
    EXPECT_EQ(kivtest::ReadFile(secret_), "root only");
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    // The same refusals as OpenNoFollow.
    fs::create_symlink("secret", mine_ + "/link");
    EXPECT_EQ(OpenAs(creds_, mine_ + "/link", O_RDONLY).error(),
              mine_ + "/link is a symlink — refusing to follow it");
    // The process itself still reads it.
    EXPECT_EQ(*ReadNoFollow(secret_), "root only");
}

TEST_F(RunAsTest, FilesMadeForUserBelongToUser) {
    // Rights are checked when a file is opened, so the descriptor got as the user stays usable for
    // the root caller after the identity is given up.
    auto fd = OpenAs(creds_, mine_ + "/opened", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_TRUE(fd.ok()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(st.st_gid, user_.gid);
    ASSERT_EQ(::write(fd->get(), "hi", 2), 2); // the descriptor is usable here

    ASSERT_TRUE(WriteFileAtomicAs(creds_, mine_ + "/atomic", "a", 0600).ok());
    ASSERT_TRUE(WriteNewAs(creds_, mine_ + "/new", "n", 0600).ok());
    ASSERT_TRUE(MkdirAllAs(creds_, mine_ + "/x/y", 0750).ok());
    EXPECT_TRUE(MkdirAllAs(creds_, mine_ + "/x/y", 0750).ok()); // already there
    // x is listed as well as x/y: the parent made on the way must belong to the user too.
    for (const std::string name : {"opened", "atomic", "new", "x", "x/y"}) {
        const Owner o = OwnerOf(mine_ + "/" + name);
        EXPECT_EQ(o.uid, user_.uid) << name;
        EXPECT_EQ(o.gid, user_.gid) << name;
    }
    EXPECT_EQ(*ReadAs(creds_, mine_ + "/opened"), "hi");

    ASSERT_TRUE(RenameAs(creds_, mine_ + "/atomic", mine_ + "/renamed").ok());
    EXPECT_EQ(kivtest::ReadFile(mine_ + "/renamed"), "a");
    ASSERT_TRUE(RemoveAs(creds_, mine_ + "/renamed").ok());
    ASSERT_TRUE(RemoveAs(creds_, mine_ + "/x/y").ok()); // an empty directory
    EXPECT_FALSE(fs::exists(mine_ + "/renamed"));
    EXPECT_FALSE(fs::exists(mine_ + "/x/y"));
}

// Inside RunAs the user's own links count as trusted: the access is made with their rights.
TEST_F(RunAsTest, UsersOwnLinkIsTrustedOnlyWhenActingAsUser) {
    ASSERT_TRUE(WriteNewAs(creds_, mine_ + "/real", "old", 0644).ok());
    fs::create_symlink("real", mine_ + "/cfg");
    ASSERT_EQ(::lchown((mine_ + "/cfg").c_str(), user_.uid, user_.gid), 0);
    // The same link gives two results: refused to root because its owner is someone else, followed
    // for that owner. The new text then lands in real, and cfg remains a link.
    EXPECT_FALSE(WriteFileAtomic(mine_ + "/cfg", "as root", 0644).ok());
    ASSERT_TRUE(WriteFileAtomicAs(creds_, mine_ + "/cfg", "as user", 0644).ok());
    EXPECT_EQ(kivtest::ReadFile(mine_ + "/real"), "as user");
    EXPECT_TRUE(fs::is_symlink(mine_ + "/cfg"));
}

TEST_F(RunAsTest, OnlyTheOperationThreadChangesIdentity) {
    // /proc/self shows the process's main thread, /proc/thread-self the thread that reads it, so
    // the thread checks below need the second form.
    const std::string uidBefore = StatusLine("/proc/self/status", "Uid:");
    const std::string groupsBefore = StatusLine("/proc/self/status", "Groups:");

    // Another thread of the process looks at its own ids while the operation runs.
    std::promise<void> inside, looked;
    std::string otherUid, otherGroups;
    std::thread other([&] {
        inside.get_future().wait();
        otherUid = StatusLine("/proc/thread-self/status", "Uid:");
        otherGroups = StatusLine("/proc/thread-self/status", "Groups:");
        looked.set_value();
    });
    std::string opUid, opGid, opGroups;
    std::thread::id opThread;
    auto r = RunAs(creds_, [&] {
        opThread = std::this_thread::get_id();
        opUid = StatusLine("/proc/thread-self/status", "Uid:");
        opGid = StatusLine("/proc/thread-self/status", "Gid:");
        opGroups = StatusLine("/proc/thread-self/status", "Groups:");
        inside.set_value();
        looked.get_future().wait();
    });
    other.join();
    ASSERT_TRUE(r.ok()) << r.error();

    EXPECT_NE(opThread, std::this_thread::get_id());
    // Only the fourth column, the file-system id, changes: a user with uid 1001 gives 0, 0, 0,
    // 1001.
    EXPECT_EQ(opUid, "Uid:\t0\t0\t0\t" + std::to_string(user_.uid));
    EXPECT_EQ(opGid, "Gid:\t0\t0\t0\t" + std::to_string(user_.gid));
    EXPECT_NE(opGroups.find(std::to_string(user_.gid)), std::string::npos) << opGroups;
    EXPECT_NE(opGroups, groupsBefore);
    EXPECT_EQ(otherUid, "Uid:\t" + Ids(0));
    EXPECT_EQ(otherGroups, groupsBefore);
    EXPECT_EQ(StatusLine("/proc/self/status", "Uid:"), uidBefore);
    EXPECT_EQ(StatusLine("/proc/self/status", "Groups:"), groupsBefore);
    EXPECT_EQ(StatusLine("/proc/thread-self/status", "Uid:"), "Uid:\t" + Ids(0));
}

// Operations share a few reused threads, and each finds its thread as the process is: the
// identity of the one before never leaks into the next.
TEST_F(RunAsTest, ThreadsAreReusedBoundedAndGivenTheirIdentityBack) {
    const std::string uidRoot = "Uid:\t" + Ids(0);
    const std::string groupsBefore = StatusLine("/proc/self/status", "Groups:");
    std::thread::id first, second;
    std::string uidAfter, groupsAfter;
    ASSERT_TRUE(RunAs(creds_, [&] { first = std::this_thread::get_id(); }).ok());
    // RunDedicated draws on the same threads as RunAs but takes no credentials, so it shows the
    // state in which the previous operation left its thread.
    runtime::RunDedicated([&] {
        second = std::this_thread::get_id();
        uidAfter = StatusLine("/proc/thread-self/status", "Uid:");
        groupsAfter = StatusLine("/proc/thread-self/status", "Groups:");
        return true;
    });
    EXPECT_EQ(first, second) << "the thread was not reused";
    EXPECT_EQ(uidAfter, uidRoot);
    EXPECT_EQ(groupsAfter, groupsBefore);
    // Root's own links are still refused to the next operation: it runs as root again.
    EXPECT_FALSE(ReadAs(creds_, secret_, 100).ok());
    EXPECT_EQ(*ReadNoFollow(secret_, 100), "root only");

    runtime::SetDedicatedLimits(2, std::chrono::seconds(2));
    std::atomic<size_t> most{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    // Twelve callers compete for two threads. Each operation records the thread count it sees, and
    // the exchange loop keeps the highest one.
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&] {
            auto r = RunAs(creds_, [&] {
                size_t n = runtime::GetDedicatedStats().threads;
                for (size_t m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
                }
                std::this_thread::yield();
            });
            if (!r) ++failed;
        });
    for (auto& t : callers)
        t.join();
    // Set after the joins, so every call above ran under the limit of two; the limit outlasts the
    // test.
    runtime::SetDedicatedLimits(8, std::chrono::seconds(2));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(most.load(), 2u);
}

TEST(RunAs, OwnIdentityRunsInlineAndPassesExceptionsOn) {
    std::thread::id ran;
    // Credentials equal to the process's own need no switch, so the operation runs on the caller's
    // thread and this test needs no root.
    ASSERT_TRUE(RunAs(Own(), [&] { ran = std::this_thread::get_id(); }).ok());
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_THROW((void)RunAs(Own(), [] { throw std::runtime_error("bug"); }), std::runtime_error);
}

TEST_F(RunAsTest, ExceptionOfOperationReachesCaller) {
    // Here the operation runs on another thread, so the exception has to be caught there, carried
    // over and thrown again in the caller.
    EXPECT_THROW((void)RunAs(creds_, [] { throw std::runtime_error("bug"); }), std::runtime_error);
}

} // namespace
} // namespace kiv::safeio
