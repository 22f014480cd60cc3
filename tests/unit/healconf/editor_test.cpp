/*
 * Runs queued line edits against configuration files, in memory and on disk, and checks the text,
 * the backup and the permission bits that result. The disk cases share one path: a scratch
 * directory gets a file, Load parses it into a File, an Editor bound to that File collects edits,
 * and Write carries them out and yields the backup's path. A change made behind the editor's back
 * has to come after the load, since Write compares the disk with what was read.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "healconf/doctor.hpp"
#include "helpers.hpp"
#include "support.hpp"
#include "text/text.hpp"

namespace kiv::healconf {
namespace {

// A failed load becomes an exception, which ends the test before an empty result is dereferenced.
// Callers keep the pointer in a local declared before their Editor, so the File outlives it.
std::shared_ptr<File> Load(const std::string& path) {
    auto f = LoadTree(path);
    if (!f.ok()) throw std::runtime_error(f.error());
    return *f;
}

std::vector<std::string> Backups(const std::string& dir, const std::string& base) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(base + ".bak-")) out.push_back(name);
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HealconfEditor, ResultOrdersEditsBottomUp) {
    File f;
    // The empty fifth element is the text after the last line break; joining the lines puts that
    // break back.
    f.Lines = {"l1", "l2", "l3", "l4", ""};
    Editor e(f);
    // Line numbers mean the original lines, whatever is queued later: deleting 1-2 does not shift
    // the edits at 3, and two insertions after 3 keep their queue order, A before B.
    e.InsertAfter(3, "A");
    e.Replace(3, "new3");
    e.InsertAfter(3, "B");
    e.Delete(1, 2);
    e.InsertAfter(0, "top");
    e.Replace(9, "ignored");
    EXPECT_EQ(e.Result(), "top\nnew3\nA\nB\nl4\n"); // the final line break stays
}

TEST(HealconfEditor, CollidingEditsAreRefusedAsAUnit) {
    File f;
    f.Lines = {"a", "b", "c", "d", "e"};
    Editor e(f);
    EXPECT_TRUE(e.Apply([](Editor& x) { x.Replace(2, "B"); }));
    EXPECT_FALSE(e.Apply([](Editor& x) { x.Replace(2, "BB"); })); // second replacement
    EXPECT_TRUE(e.Apply([](Editor& x) { x.Delete(3, 4); }));
    EXPECT_FALSE(e.Apply([](Editor& x) {
        // Harmless on its own, yet absent from the final text: one colliding edit discards the
        // others queued in the same Apply call.
        x.InsertAfter(5, "kept?");
        x.Replace(4, "inside"); // inside the deleted range: the whole fix goes
    }));
    // After 3 would land between 3 and 4, inside the deleted range. After 4, its last line, is
    // accepted below.
    EXPECT_FALSE(e.Apply([](Editor& x) { x.InsertAfter(3, "lost"); }));
    EXPECT_FALSE(e.Apply([](Editor& x) { x.Delete(1, 3); }));
    EXPECT_TRUE(e.Apply([](Editor& x) { x.InsertAfter(4, "after the range"); }));
    EXPECT_TRUE(e.Apply([](Editor& x) { x.InsertAfter(2, "before the range"); }));
    EXPECT_EQ(e.Result(), "a\nB\nbefore the range\nafter the range\ne");
}

TEST(HealconfEditor, WriteKeepsABackupAndMode) {
    healtest::Scratch dir;
    const std::string path = dir.Write("a.conf", "k 1;\nj 2;\n", 0640);
    auto f = Load(path);
    Editor e(*f);
    e.Replace(1, "k 3;");
    auto backup = e.Write();
    ASSERT_TRUE(backup.ok()) << backup.error();
    EXPECT_EQ(kivtest::ReadFile(path), "k 3;\nj 2;\n");
    EXPECT_EQ(kivtest::ReadFile(*backup), "k 1;\nj 2;\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(backup->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the edited file and its backup: no temporary file is left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()),
                      std::filesystem::directory_iterator()),
        std::distance(std::filesystem::directory_iterator(kivtest::FixturesDir() + "/healconf"),
                      std::filesystem::directory_iterator()) +
            2);
}

// A file whose others' read bit a fix clears holds secrets: its backup, which holds them too,
// gets no bit the file is about to lose.
TEST(HealconfEditor, BackupIsNoMoreReadableThanTheFixedFile) {
    healtest::Scratch dir;
    const std::string path = dir.Write("a.conf", "telemetry off;\nenv API_KEY=k;\n", 0644);
    auto f = Load(path);
    Editor e(*f);
    e.Replace(1, "telemetry false;");
    // Clears the others' read bit, 0644 to 0640. Queued beside a text edit, so a single Write has
    // to settle the modes of both the file and its backup.
    e.Chmod(0640);
    auto backup = e.Write();
    ASSERT_TRUE(backup.ok()) << backup.error();
    ASSERT_FALSE(backup->empty());
    EXPECT_EQ(kivtest::ReadFile(*backup), "telemetry off;\nenv API_KEY=k;\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(backup->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HealconfEditor, ChmodOnlyWritesNoBackup) {
    healtest::Scratch dir;
    const std::string path = dir.Write("a.conf", "k 1;\n", 0644);
    auto f = Load(path);
    Editor e(*f);
    e.Chmod(0640);
    auto backup = e.Write();
    ASSERT_TRUE(backup.ok()) << backup.error();
    // Success with an empty path means no text changed and so nothing was backed up; a failure
    // would show in ok() instead.
    EXPECT_EQ(*backup, "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(Backups(dir.path(), "a.conf").empty());
}

TEST(HealconfEditor, ChmodFollowsNoLink) {
    healtest::Scratch dir;
    const std::string target = dir.Write("target.conf", "k 1;\n", 0644);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.conf").c_str()), 0);
    auto f = Load(dir / "link.conf");
    Editor e(*f);
    e.Chmod(0600);
    EXPECT_FALSE(e.Write().ok());
    struct stat st {};
    // Looks at the target by its own name: the refused write must leave its mode as it was.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(HealconfEditor, AFileChangedSinceLoadIsLeftAlone) {
    healtest::Scratch dir;
    const std::string path = dir.Write("a.conf", "k 1;\n");
    auto f = Load(path);
    // Same length as the text loaded, 5 bytes, so a comparison of sizes alone would miss the
    // change.
    dir.Write("a.conf", "k 2;\n");
    Editor e(*f);
    e.Replace(1, "k 3;");
    auto r = e.Write();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("changed since it was read"), std::string::npos);
    EXPECT_EQ(kivtest::ReadFile(path), "k 2;\n");
    EXPECT_TRUE(Backups(dir.path(), "a.conf").empty());
}

TEST(HealconfEditor, TwoRunsInOneSecondKeepBothBackups) {
    healtest::Scratch dir;
    const std::string path = dir.Write("a.conf", "v0;\n");
    // Runs close enough to share a second: the later backup takes the next free name.
    for (int run = 1; run <= 3; ++run) {
        // Each round loads afresh, because the previous Write changed the file and an older File
        // would be refused as stale.
        auto f = Load(path);
        Editor e(*f);
        e.Replace(1, "v" + std::to_string(run) + ";");
        ASSERT_TRUE(e.Write().ok());
    }
    auto names = Backups(dir.path(), "a.conf");
    ASSERT_EQ(names.size(), 3u);
    // Names depend on the clock, so contents are compared. Round n backs up v(n-1): v0 to v2 land
    // in backups and v3 stays in the file itself.
    std::set<std::string> contents;
    for (const auto& n : names)
        contents.insert(kivtest::ReadFile(dir / n));
    EXPECT_EQ(contents, (std::set<std::string>{"v0;\n", "v1;\n", "v2;\n"}));
}

TEST(HealconfEditor, PlantedLinksAreNotFollowedAndOwnerIsKept) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivheal");
    healtest::Scratch dir;
    const std::string victim = dir.Write("victim", "precious\n", 0600);
    const std::string path = dir.Write("a.conf", "k 1;\n", 0640);
    // Giving a file to another user needs root, hence the requirement at the top of the test.
    ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    auto f = Load(path);
    // Links at every name the editor could use for the backup this second and the next,
    // and at the temporary name a fixed scheme would take.
    auto stampOf = [](std::time_t t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[32];
        // The stamp takes 15 characters, 8 for the date, a dash and 6 for the time, and must match
        // the editor's own format for the links to be in its way.
        std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
        return std::string(buf);
    };
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t <= now + 3; ++t)
        ASSERT_EQ(::symlink(victim.c_str(), (path + ".bak-" + stampOf(t)).c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (dir / ".a.conf.healconf.tmp").c_str()), 0);
    Editor e(*f);
    e.Replace(1, "k 2;");
    auto backup = e.Write();
    ASSERT_TRUE(backup.ok()) << backup.error();
    // The plain stamped name is taken by a link, so the backup moves on to the first numbered
    // suffix.
    EXPECT_TRUE(backup->ends_with("-1")) << *backup;
    EXPECT_EQ(kivtest::ReadFile(victim), "precious\n");
    EXPECT_EQ(kivtest::ReadFile(path), "k 2;\n");
    struct stat st {};
    // lstat does not follow links, so a link left in the file's place would be seen as one.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::lstat(backup->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid);
}

TEST(HealconfReplaceFile, RefusesLinksKeepsModeAndCreates0640) {
    healtest::Scratch dir;
    const std::string victim = dir.Write("victim", "precious\n", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "out.conf").c_str()), 0);
    auto r = replaceFile(dir / "out.conf", "x;\n", 0640);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("symbolic link"), std::string::npos);
    EXPECT_EQ(kivtest::ReadFile(victim), "precious\n");

    // No file exists under this name, so the mode argument decides.
    ASSERT_TRUE(replaceFile(dir / "new.conf", "a;\n", 0640).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // An existing file keeps its own mode: 0604 differs from the 0640 passed in, which shows which
    // one wins.
    const std::string kept = dir.Write("kept.conf", "old\n", 0604);
    ASSERT_TRUE(replaceFile(kept, "new\n", 0640).ok());
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(kivtest::ReadFile(kept), "new\n");
}

TEST(HealconfPadKey, LinesUpWithTheValueAbove) {
    File f;
    f.Lines = {"    path     /srv;", "\tx;", "  restart_delay 5;"};
    EXPECT_EQ(indentOf(f, 1), "    ");
    // The key and its gap fill the width used above, indentation not counted: `path` and 5 spaces
    // make 9, so `user` gets 5 spaces too.
    EXPECT_EQ(padKey(f, 1, "user"), "user     ");
    EXPECT_EQ(padKey(f, 2, "user"), "user ");
    EXPECT_EQ(padKey(f, 3, "restart_delay"), "restart_delay ");
    // The width above is 14, but this key alone takes 15; one space still separates it from its
    // value.
    EXPECT_EQ(padKey(f, 3, "restart_delay_x"), "restart_delay_x ");
    // Past the last line there is nothing to measure: one space after the key, and four spaces of
    // indentation.
    EXPECT_EQ(padKey(f, 9, "user"), "user ");
    EXPECT_EQ(indentOf(f, 9), "    ");
}

} // namespace
} // namespace kiv::healconf
