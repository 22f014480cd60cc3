/*
 * Tests opening, reading, writing and link resolution on real files in temporary directories, with
 * the stress on what is refused and on what a refusal leaves behind. Errors are mostly compared
 * with their full text, so a changed wording breaks these tests. OpenNoFollow rejects a link as
 * the last path component, while ResolveTrusted follows links with an acceptable owner and hands
 * back a path that can then be opened; WriteFileAtomic follows by the same rule. Tests that need a
 * second user require root in the sandbox.
 */
#include "safeio/safeio.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support.hpp"

namespace kiv::safeio {
namespace {

namespace fs = std::filesystem;

// The directory iterator's own descriptor is counted too, so the number is of use only compared
// with another call.
int OpenFdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    // Directory order is unspecified; sorting lets the tests compare complete listings, which is
    // how leftover temporary files show up.
    std::sort(out.begin(), out.end());
    return out;
}

// A bound unix socket file at `path`; the descriptor is closed, the file stays.
void MakeSocketFile(const std::string& path) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(s.valid());
    // Zeroed first, so the copied path ends in a NUL; the strict length check below keeps one byte
    // free for it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

TEST(OpenNoFollow, RefusesLinksAndNonRegularFilesWithoutLeakingOrBlocking) {
    kivtest::TempDir dir;
    const std::string file = dir.Write("file", "data");
    fs::create_symlink(file, dir / "link");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    MakeSocketFile(dir / "sock");

    // The / binds tighter than +, so each text is appended to a finished path. A write-only,
    // non-blocking open of a FIFO without a reader fails in the system with ENXIO, as does opening
    // a socket file, yet both must be reported as not being regular files.
    const struct {
        std::string path;
        int flags;
        std::string want;
    } cases[] = {
        {dir / "link", O_RDONLY, dir / "link" + " is a symlink — refusing to follow it"},
        {dir / "sub", O_RDONLY, dir / "sub" + " is not a regular file"},
        // Neither open of the FIFO may wait for a peer.
        {dir / "fifo", O_RDONLY, dir / "fifo" + " is not a regular file"},
        {dir / "fifo", O_WRONLY, dir / "fifo" + " is not a regular file"},
        {dir / "sock", O_RDONLY, dir / "sock" + " is not a regular file"},
        {"/dev/null", O_RDONLY, "/dev/null is not a regular file"},
        {dir / "missing", O_RDONLY, "open " + dir / "missing" + ": No such file or directory"},
    };
    // Taken after the set-up, so that an equal count at the end means no refused open kept its
    // descriptor.
    const int before = OpenFdCount();
    for (const auto& c : cases) {
        auto r = OpenNoFollow(c.path, c.flags);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(OpenFdCount(), before);
    // ReadNoFollow shares the refusals.
    EXPECT_EQ(ReadNoFollow(dir / "fifo").error(), dir / "fifo" + " is not a regular file");
    EXPECT_EQ(ReadNoFollow(dir / "link").error(),
              dir / "link" + " is a symlink — refusing to follow it");
}

TEST(OpenNoFollow, RegularFileIsBlockingAndCloseOnExecUnlessAskedOtherwise) {
    kivtest::TempDir dir;
    const std::string file = dir.Write("file", "data");
    auto plain = OpenNoFollow(file, O_RDONLY);
    ASSERT_TRUE(plain.ok()) << plain.error();
    // F_GETFL returns the status flags of the open file, F_GETFD the flags of the descriptor, so
    // the two properties need separate calls. A plain open must come back blocking, although a
    // FIFO may not block the open itself.
    EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(plain->get(), F_GETFD) & FD_CLOEXEC, 0);

    auto nonblocking = OpenNoFollow(file, O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(nonblocking.ok()) << nonblocking.error();
    EXPECT_NE(::fcntl(nonblocking->get(), F_GETFL) & O_NONBLOCK, 0);

    // A link only in a directory component is followed by the system as usual.
    fs::create_directory_symlink(dir.path(), dir / "dirlink");
    EXPECT_TRUE(OpenNoFollow(dir / "dirlink/file", O_RDONLY).ok());

    auto created = OpenNoFollow(dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(ModeOf(dir / "new"), 0600u);
}

TEST(ReadNoFollow, Limits) {
    kivtest::TempDir dir;
    const std::string ten = dir.Write("ten", "0123456789");
    // Limit 0 means no limit. 4 cuts the ten bytes short, 10 fits exactly, and 100 gives just what
    // is there.
    const struct {
        int64_t limit;
        std::string want;
    } cases[] = {{0, "0123456789"}, {4, "0123"}, {10, "0123456789"}, {100, "0123456789"}};
    for (const auto& c : cases) {
        auto r = ReadNoFollow(ten, c.limit);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.want) << c.limit;
    }
    // Longer than one read buffer, and empty.
    std::string big(300 * 1024 + 7, 'x');
    // A different last byte makes a lost or repeated tail visible in the 307207 bytes.
    big[big.size() - 1] = 'y';
    EXPECT_EQ(*ReadNoFollow(dir.Write("big", big)), big);
    EXPECT_EQ(ReadNoFollow(dir.Write("big", big), 200000)->size(), 200000u);
    EXPECT_EQ(*ReadNoFollow(dir.Write("empty", "")), "");
}

// Both forms read again from the start whatever was read before; the caller's buffer cuts a
// longer file at its size, and a descriptor that cannot be read gives nothing.
TEST(ReadFromStart, ReadsFromTheStartEachTime) {
    Fd self(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self);
    std::string whole;
    ASSERT_TRUE(ReadFromStart(self, whole, 4096));
    ASSERT_GT(whole.size(), 16u);
    char buf[16];
    // Two rounds: a read that went on from the file position would return bytes 16 to 31 in the
    // second.
    for (int i = 0; i < 2; ++i) {
        const auto got = ReadFromStart(self, std::span<char>(buf));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, whole.substr(0, sizeof buf)) << i;
    }
    char big[4096];
    const auto all = ReadFromStart(self, std::span<char>(big));
    ASSERT_TRUE(all);
    // Later fields, such as processor times, can change between two reads. The part before the
    // closing bracket, process id and program name, stays the same.
    EXPECT_EQ(all->substr(0, all->find(')')), whole.substr(0, whole.find(')')));
    EXPECT_FALSE(ReadFromStart(Fd(), std::span<char>(buf)));
    std::string none = "kept?";
    EXPECT_FALSE(ReadFromStart(Fd(), none, 4096));
}

TEST(WriteNew, CreatesOnlyNewFiles) {
    kivtest::TempDir dir;
    // A fixed umask makes the result known: 0666 without the 022 bits is 0644. It is put back
    // before the first assertion, which could leave the test early.
    const mode_t mask = ::umask(022);
    auto r = WriteNew(dir / "new", "hello", 0666);
    ::umask(mask);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(kivtest::ReadFile(dir / "new"), "hello");
    EXPECT_EQ(ModeOf(dir / "new"), 0644u); // the umask applies

    const std::string existing = dir.Write("existing", "old");
    EXPECT_EQ(WriteNew(existing, "new", 0644).error(), "open " + existing + ": File exists");
    EXPECT_EQ(kivtest::ReadFile(existing), "old");

    // A dangling link is neither followed nor replaced.
    fs::create_symlink(dir / "target", dir / "dangling");
    EXPECT_FALSE(WriteNew(dir / "dangling", "x", 0644).ok());
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

TEST(ResolveTrusted, FollowsOwnLinksUpToEightHops) {
    kivtest::TempDir dir;
    const std::string file = dir.Write("file", "x");
    EXPECT_EQ(*ResolveTrusted(dir / "missing"), dir / "missing");
    EXPECT_EQ(*ResolveTrusted(file), file);

    // l1 -> l2 -> ... -> l9 -> file, all relative targets.
    fs::create_symlink("file", dir / "l9");
    // Links l8 down to l1 each point to the next higher number. From l2 the walk takes l2 to l9,
    // eight links; from l1 it takes nine, and the error names l9, where the limit was passed.
    for (int i = 8; i >= 1; --i)
        fs::create_symlink("l" + std::to_string(i + 1), dir / ("l" + std::to_string(i)));
    EXPECT_EQ(*ResolveTrusted(dir / "l2"), dir / "file"); // 8 links
    EXPECT_EQ(ResolveTrusted(dir / "l1").error(),
              dir / "l9" + ": too many levels of symbolic links"); // 9 links

    // A relative target counts from the link's own directory; a dangling one is returned.
    fs::create_directory(dir / "sub");
    fs::create_symlink("../file", dir / "sub/up");
    // The target is joined to the link's directory as written; the .. is not worked out.
    EXPECT_EQ(*ResolveTrusted(dir / "sub/up"), dir / "sub/../file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(*ResolveTrusted(dir / "dangling"), dir / "nowhere");

    // The same link that OpenNoFollow refuses.
    EXPECT_FALSE(OpenNoFollow(dir / "l9", O_RDONLY).ok());
    EXPECT_TRUE(OpenNoFollow(*ResolveTrusted(dir / "l9"), O_RDONLY).ok());
}

TEST(ResolveTrusted, RefusesLinkOfAnotherUser) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivsafe");
    kivtest::TempDir dir;
    dir.Write("file", "x");
    fs::create_symlink("file", dir / "theirs");
    ASSERT_EQ(::lchown((dir / "theirs").c_str(), user.uid, user.gid), 0);
    EXPECT_EQ(ResolveTrusted(dir / "theirs").error(),
              dir / "theirs" + " is a symlink owned by uid " + std::to_string(user.uid) +
                  " — refusing to follow it");
    EXPECT_FALSE(WriteFileAtomic(dir / "theirs", "y", 0644).ok());
    EXPECT_EQ(kivtest::ReadFile(dir / "file"), "x");
}

TEST(WriteFileAtomic, ReplacesAndCreates) {
    kivtest::TempDir dir;
    const std::string existing = dir.Write("existing", "old", 0640);
    ASSERT_TRUE(WriteFileAtomic(existing, "new content", 0600).ok());
    EXPECT_EQ(kivtest::ReadFile(existing), "new content");
    EXPECT_EQ(ModeOf(existing), 0640u); // the old file's mode wins

    // A new file gets exactly the mode asked for, the umask notwithstanding.
    const mode_t mask = ::umask(077);
    // Had the 077 umask applied, 0644 would have become 0600.
    auto r = WriteFileAtomic(dir / "fresh", "a", 0644);
    ::umask(mask);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(ModeOf(dir / "fresh"), 0644u);

    // Through a trusted link the target is replaced and the link stays a link.
    fs::create_symlink("existing", dir / "link");
    ASSERT_TRUE(WriteFileAtomic(dir / "link", "via link", 0600).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(kivtest::ReadFile(existing), "via link");

    // A complete listing also shows that no temporary file is left over.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"existing", "fresh", "link"}));
}

TEST(WriteFileAtomic, FailuresTouchNothing) {
    kivtest::TempDir dir;
    fs::create_directory(dir / "sub");
    EXPECT_EQ(WriteFileAtomic(dir / "sub", "x", 0644).error(),
              dir / "sub" + " is not a regular file");
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    // A missing parent directory is an error, not something to create.
    EXPECT_FALSE(WriteFileAtomic(dir / "nodir/file", "x", 0644).ok());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"sub"});
}

TEST(WriteFileAtomic, ConcurrentReadersSeeWholeContents) {
    kivtest::TempDir dir;
    // The contents differ in both letter and length, so a mix or a cut-off text equals neither and
    // counts as torn.
    const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
    const std::string path = dir.Write("f", a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string got = kivtest::ReadFile(path);
            if (got != a && got != b) ++torn;
        }
    });
    std::thread writerA([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(WriteFileAtomic(path, a, 0644).ok());
    });
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(WriteFileAtomic(path, b, 0644).ok());
    // The reader is stopped only after both writers are done, so its checks can overlap all
    // hundred replacements.
    writerA.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const std::string last = kivtest::ReadFile(path);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, KeepsOwnerOfReplacedFile) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivsafe");
    kivtest::TempDir dir;
    const std::string path = dir.Write("theirs", "old", 0640);
    ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    // A replacement made by root would by itself belong to root, so the owner has to be carried
    // over from the old file; the mode comes from there too, not from the 0600 asked for.
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SecureSocketFile, SetsModeOfTheSocketOnly) {
    kivtest::TempDir dir;
    const std::string sock = dir / "s.sock";
    MakeSocketFile(sock);
    ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);

    const SocketFileId id = SecureSocketFile(sock, 0640, -1);
    EXPECT_EQ(id.error, "");
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Device and inode together identify the file that was changed, independent of its name.
    EXPECT_EQ(id.device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(id.inode, static_cast<uint64_t>(st.st_ino));

    // A regular file or a link in the socket's place is left alone.
    const std::string file = dir.Write("file", "", 0644);
    // The link leads to a real socket and is still turned down: the path itself is judged. sock
    // keeping 0640 below, and not 0600, confirms that nothing went through the link.
    fs::create_symlink(sock, dir / "link");
    const struct {
        std::string path;
        std::string want;
    } cases[] = {
        {file, "socket file " + file + " is not a socket (replaced?) — mode left unchanged"},
        {dir / "link",
         "socket file " + dir / "link" + " is not a socket (replaced?) — mode left unchanged"},
        {dir / "gone", "socket file " + dir / "gone" + ": open " + dir / "gone" +
                           ": No such file or directory (replaced by a symlink?) — mode left "
                           "unchanged"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecureSocketFile(c.path, 0600, -1).error, c.want);
    EXPECT_EQ(ModeOf(file), 0644u);
    EXPECT_EQ(ModeOf(sock), 0640u);
}

TEST(SecureSocketFile, SetsGroup) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivsafe");
    kivtest::TempDir dir;
    const std::string sock = dir / "s.sock";
    MakeSocketFile(sock);
    // Only the group is given; the owner stays root, the user who bound the socket.
    const SocketFileId id = SecureSocketFile(sock, 0660, user.gid);
    EXPECT_EQ(id.error, "");
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

} // namespace
} // namespace kiv::safeio
