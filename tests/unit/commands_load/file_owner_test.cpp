// Which user a block may run its worker as, by who can change the file it comes from: a file
// only root can change names anyone; a file an ordinary user wrote runs as her alone, and the
// worker counts as hers, also when root loads it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "global/cli.hpp"
#include "helpers.hpp"
#include "support.hpp"

namespace kiv::commands {
namespace {

using namespace test;

class FileOwnerTest : public NoStartTest {
protected:
    kivtest::TempDir dir;
    kivtest::TestUser alice, bob;

    void SetUp() override {
        NoStartTest::SetUp();
        alice = kivtest::EnsureUser("kivfilealice");
        bob = kivtest::EnsureUser("kivfilebob");
    }

    std::string subdir(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        const std::string p = dir / name;
        std::filesystem::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    std::string file(const std::string& name, const std::string& text, uid_t uid, gid_t gid,
                     mode_t mode = 0644) {
        const std::string p = dir.Write(name, text, mode);
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    static std::string block(const std::string& name, const std::string& user) {
        return "worker {\n    name " + name + ";\n    exec /bin/sleep;\n    params 1000;\n" +
               (user.empty() ? "" : "    user " + user + ";\n") + "}\n";
    }
    // root's `kiv load`.
    static Reply load(const std::string& path) {
        Reply r({path}, "/");
        r.cli->Root = true;
        r.cli->User = "root";
        Cli_Load(r.cli);
        return r;
    }
};

TEST_F(FileOwnerTest, ABlockNamesAnotherUserOnlyInAFileRootAloneCanChange) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    subdir("alice", alice.uid, alice.gid, 0755);
    subdir("open", 0, 0, 0777);
    subdir("sticky", 0, 0, 01777);
    const struct {
        std::string file;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::string user;
        std::string runsAs; // "" when the block is refused
        uid_t owner;        // OwnerUID of the worker made
        std::string why;    // the refusal
    } cases[] = {
        {"root.conf", 0, 0, 0644, bob.name, bob.name, 0, ""},
        {"sticky/root.conf", 0, 0, 0644, bob.name, bob.name, 0, ""},
        {"open/root.conf", 0, 0, 0644, bob.name, "", 0,
         "the file is owned by root but users besides root can replace it where it lies, so "
         "it may not ask for user ç11-" +
             bob.name + "çR-"},
        {"alice/root.conf", 0, 0, 0644, "root", "root", 0, ""},
        {"alice/root.conf", 0, 0, 0644, bob.name, "", 0,
         "may not ask for user ç11-" + bob.name + "çR-"},
        {"alice/hers.conf", alice.uid, alice.gid, 0644, "root", "", 0,
         "the file is owned by ç11-" + alice.name + "çR- and may run workers only as ç11-" +
             alice.name + "çR-, not as user ç11-rootçR-"},
        {"alice/hers.conf", alice.uid, alice.gid, 0644, bob.name, "", 0,
         "not as user ç11-" + bob.name + "çR-"},
        {"alice/hers.conf", alice.uid, alice.gid, 0644, "", alice.name, alice.uid, ""},
        {"alice/hers.conf", alice.uid, alice.gid, 0600, alice.name, alice.name, alice.uid, ""},
        {"group.conf", 0, alice.gid, 0664, "root", "", 0,
         "the file is owned by root but users besides root can write it, so it may not ask for "
         "user ç11-rootçR-"},
        {"group.conf", 0, alice.gid, 0664, "", "", 0,
         "so a block without user has no owner to run as"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " user " + c.user);
        clearRegistry();
        const std::string path =
            file(c.file, block("w", c.user) + block("other", ""), c.uid, c.gid, c.mode);
        auto r = load(path);
        auto w = workers::FindByName("w");
        if (c.runsAs.empty()) {
            EXPECT_FALSE(w);
            EXPECT_TRUE(r.has("ç196-✗çR- Worker ç6-wçR- in ç6-" + path + "çR-: ")) << r.text();
            EXPECT_TRUE(r.has(c.why + " — block skipped\n")) << r.text();
            EXPECT_TRUE(r.endsWithOneFinal());
        } else {
            ASSERT_TRUE(w) << r.text();
            EXPECT_FALSE(r.has("block skipped")) << r.text();
            EXPECT_EQ(w->Settings()->User, c.runsAs);
            EXPECT_EQ(w->Settings()->OwnerUID, static_cast<int32_t>(c.owner));
        }
        // A refused block does not keep the file's other blocks from loading where they may.
        EXPECT_EQ(static_cast<bool>(workers::FindByName("other")), c.file != "group.conf")
            << r.text();
    }
}

// The daemon's own load of root's file that includes the users' files: each included block is
// judged by the file it is written in, whatever that file says of its origin.
TEST_F(FileOwnerTest, IncludedBlocksAreJudgedByTheFileTheyAreWrittenIn) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    subdir("home/alice", alice.uid, alice.gid, 0755);
    const std::string root = file("kiv.conf", "include " + dir / "home/*/*.conf;\n", 0, 0);
    const std::string hers = file("home/alice/app.conf",
                                  "worker {\n    name forged;\n    exec /bin/sleep;\n    user "
                                  "root;\n    _origin " +
                                      root + ";\n}\n" + block("plain", ""),
                                  alice.uid, alice.gid);
    auto r = std::make_shared<global::CLI>(global::InternalCLI(dir.path(), {root}));
    std::string logged;
    r->WriteFunc = [&](std::string_view t, bool) { logged += t; };
    Cli_Load(r);
    EXPECT_FALSE(workers::FindByName("forged")) << logged;
    EXPECT_NE(logged.find("Worker ç6-forgedçR- in ç6-" + hers + "çR-: the file is owned by"),
              std::string::npos)
        << logged;
    auto plain = workers::FindByName("plain");
    ASSERT_TRUE(plain) << logged;
    EXPECT_EQ(plain->Settings()->User, alice.name);
    EXPECT_EQ(plain->Settings()->OwnerUID, static_cast<int32_t>(alice.uid));
    EXPECT_EQ(plain->Settings()->ConfFile, hers);
}

// A user's file cannot take over a worker of the same name that root (or another user) made;
// root's file may change any.
TEST_F(FileOwnerTest, AUsersBlockLeavesAWorkerSomeoneElseMadeAlone) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    subdir("home/alice", alice.uid, alice.gid, 0755);
    const std::string roots = file("root.conf", block("web", bob.name), 0, 0);
    ASSERT_TRUE(load(roots).endsWithOneFinal());
    const std::string hers =
        file("home/alice/app.conf", block("web", "") + block("mine", ""), alice.uid, alice.gid);
    auto r = load(hers);
    EXPECT_TRUE(r.has("ç196-✗çR- Worker ç6-webçR- already exists, made by ç11-rootçR-"))
        << r.text();
    auto web = workers::FindByName("web");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->Settings()->User, bob.name);
    EXPECT_EQ(web->Settings()->OwnerUID, 0);
    EXPECT_EQ(web->Settings()->ConfFile, roots);
    auto mine = workers::FindByName("mine");
    ASSERT_TRUE(mine) << r.text();
    EXPECT_EQ(mine->Settings()->OwnerUID, static_cast<int32_t>(alice.uid));

    // Root's word holds over hers.
    const std::string takeOver = file("root2.conf", block("mine", bob.name), 0, 0);
    r = load(takeOver);
    EXPECT_FALSE(r.has("already exists")) << r.text();
    EXPECT_EQ(workers::FindByName("mine")->Settings()->User, bob.name);
}

} // namespace
} // namespace kiv::commands
