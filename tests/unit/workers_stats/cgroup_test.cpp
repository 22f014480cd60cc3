#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "global/log.hpp"
#include "support.hpp"
#include "workers/cgroup.hpp"

namespace kiv::workers {
namespace {

// Joins the calling process to the leaf through its cgroup.procs, as a child does where the
// kernel cannot clone it into the leaf.
bool joinLeaf(const CgroupLeaf& leaf) {
    Fd procs(::openat(leaf.dirFd.get(), "cgroup.procs", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                      0644));
    return procs && ::write(procs.get(), "0", 1) == 1;
}

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kID = "AbCdEf-GhIjKl-MnOpQr";
constexpr const char* kV1Mountinfo = "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n";
constexpr const char* kHybridMountinfo =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct LogCapture {
    std::mutex mu;
    std::vector<std::string> errors, warnings;
    LogCapture() {
        global::SetLogSink([this](logger::Kind k, std::string_view m, const logger::LineMeta&) {
            std::lock_guard lk(mu);
            if (k == logger::Kind::Error) errors.emplace_back(m);
            if (k == logger::Kind::Warn) warnings.emplace_back(m);
        });
    }
    ~LogCapture() { global::SetLogSink(nullptr); }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(errors, {});
    }
    std::vector<std::string> takeWarnings() {
        std::lock_guard lk(mu);
        return std::exchange(warnings, {});
    }
};

// Rewrites a file in place with one write, as the kernel changes cgroup.events: a watch on
// it stays, and no reader sees it empty.
void overwrite(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string orphansLine(const std::string& leaf, int n) {
    return "daemon: cgroup ç11-" + leaf + "çR- of an earlier run still held " + std::to_string(n) +
           " process(es): killed";
}

// A cgroup v2 hierarchy as plain files: the interface files the code reads are written by
// the test, the ones it writes are created by it.
struct FakeHierarchy {
    kivtest::TempDir tmp;
    std::string root = tmp / "cg";
    CgroupEnv env;

    explicit FakeHierarchy(const std::string& selfCgroup,
                           const std::string& controllers = "cpu memory pids") {
        group("", controllers, "", "");
        env.root = root;
        env.selfCgroup = tmp.Write("self-cgroup", selfCgroup);
        env.mountInfo = tmp / "no-mountinfo";
        env.selfPid = 777;
    }
    // A cgroup below the root: its controllers, subtree_control and member processes.
    std::string group(const std::string& rel, const std::string& controllers,
                      const std::string& subtree, const std::string& procs) {
        const std::string dir = rel.empty() ? root : root + "/" + rel;
        const std::string base = dir.substr(tmp.path().size() + 1);
        tmp.Write(base + "/cgroup.controllers", controllers + "\n");
        tmp.Write(base + "/cgroup.subtree_control", subtree);
        tmp.Write(base + "/cgroup.procs", procs);
        return dir;
    }
    static std::string read(const std::string& path) { return kivtest::ReadFile(path); }
};

std::shared_ptr<Worker> makeWorker(const std::string& name, int64_t limit,
                                   const std::string& id = kID) {
    auto w = std::make_shared<Worker>();
    w->Edit()->Name = name;
    w->ID = id;
    w->Edit()->MemoryLimit = limit;
    return w;
}

struct Child {
    std::shared_ptr<Worker> w;
    ChildPtr c = std::make_shared<Children>();
    Child(std::shared_ptr<Worker> worker, int index) : w(std::move(worker)) {
        c->Worker = w;
        c->Index = index;
    }
    ~Child() { c->Worker.reset(); }
    std::string leaf() {
        std::lock_guard lk(c->childrenMutex);
        return c->cgroupLeaf;
    }
};

TEST(SanitizeNameTest, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"api.east \xc3\xbc", "api_east__"}, // ü is one character
        {"Web01", "Web01"},
        {"a\xff"
         "b",
         "a_b"},                     // an undecodable byte counts as one
        {"\xf0\x9f\x98\x80x", "_x"}, // a 4-byte character
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(sanitizeName(in), want) << in;
    EXPECT_EQ(cgroupLeafName("web", kID, 0), "web-AbCdEf_GhIjKl_MnOpQr-0");
    // Names that sanitise alike still get leaves of their own: the worker ids differ.
    EXPECT_NE(cgroupLeafName("api.east", "AAAAAA-BBBBBB-CCCCCC", 0),
              cgroupLeafName("api-east", "DDDDDD-EEEEEE-FFFFFF", 0));
}

TEST(FindCgroup2MountTest, Table) {
    const auto hybrid = findCgroup2Mount(kHybridMountinfo);
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(hybrid->point, "/sys/fs/cgroup/unified");
    EXPECT_EQ(hybrid->root, "/");
    // Optional fields before the separator, an escaped blank, a sub-tree root.
    const auto unified = findCgroup2Mount("22 1 0:5 / / rw - ext4 /dev/vda rw\n"
                                          "30 22 0:26 /kiv.slice /sys/fs/my\\040cg rw,nosuid "
                                          "shared:4 master:1 - cgroup2 cgroup2 rw\n");
    ASSERT_TRUE(unified);
    EXPECT_EQ(unified->point, "/sys/fs/my cg");
    EXPECT_EQ(unified->root, "/kiv.slice");
    EXPECT_FALSE(findCgroup2Mount(kV1Mountinfo));
    EXPECT_FALSE(findCgroup2Mount(""));
}

TEST(SelfCgroupDirTest, Table) {
    kivtest::TempDir tmp;
    tmp.Write("cg/cgroup.controllers", "memory\n");
    const std::string root = tmp / "cg";
    struct Case {
        const char* mountRoot; // "" : the root is given directly
        const char* self;
        std::string want;
    };
    const Case cases[] = {
        {"", "0::/system.slice/kiv.service\n", root + "/system.slice/kiv.service"},
        {"", "12:memory:/x\n0::/\n", root},
        {"", "4:memory:/x\n", ""},
        {"/kiv.slice", "0::/kiv.slice/a\n", root + "/a"},
        {"/kiv.slice", "0::/kiv.slice\n", root},
        {"/kiv.slice", "0::/kiv.slicer/a\n", ""}, // not below the mounted sub-tree
    };
    for (const auto& c : cases) {
        CgroupEnv env;
        env.selfCgroup = tmp.Write("self", c.self);
        if (*c.mountRoot) {
            env.mountInfo = tmp.Write("mountinfo", std::string("30 22 0:26 ") + c.mountRoot + " " +
                                                       root + " rw - cgroup2 cgroup2 rw\n");
        } else {
            env.root = root;
        }
        EXPECT_EQ(selfCgroupDir(env), c.want) << c.self;
    }
    CgroupEnv none;
    none.root = tmp / "empty"; // no cgroup.controllers: no unified hierarchy there
    none.selfCgroup = tmp.Write("self", "0::/\n");
    EXPECT_EQ(selfCgroupDir(none), "");
}

TEST(EnsureCgroupBaseTest, UnavailableReasons) {
    kivtest::TempDir tmp;
    const std::string ns = "not a cgroup v2 unified host";
    {
        CgroupEnv env; // no cgroup2 mount at all
        env.mountInfo = tmp.Write("mi", kV1Mountinfo);
        env.selfCgroup = tmp.Write("self", "0::/\n");
        EXPECT_EQ(ensureCgroupBase(env).reason, ns);
    }
    {
        // A hybrid host: the v2 hierarchy exists, the memory controller lives in v1. Children
        // still get leaves, without memory.max.
        FakeHierarchy h("4:memory:/process_api/x\n0::/\n", "hugetlb");
        const CgroupBase r = ensureCgroupBase(h.env);
        EXPECT_EQ(r.state, CgroupReady);
        EXPECT_FALSE(r.memory);
        EXPECT_EQ(r.reason, ns);
        EXPECT_EQ(h.read(h.root + "/kiv.daemon/supervisor/cgroup.procs"), "777");
        EXPECT_EQ(h.read(h.root + "/cgroup.subtree_control"), "") << "no +memory asked for";
    }
    {
        FakeHierarchy h("0::/svc\n");
        const std::string svc = h.group("svc", "cpu pids", "", "777\n");
        const CgroupBase r = ensureCgroupBase(h.env);
        EXPECT_EQ(r.state, CgroupReady);
        EXPECT_FALSE(r.memory);
        EXPECT_EQ(r.reason, "memory controller not delegated to " + svc +
                                " (add `Delegate=yes` to the kiv systemd unit)");
    }
}

// Where the daemon cannot make its cgroups or move itself into them, children get no leaves
// at all: a stop then reaches the child's process group only.
TEST(EnsureCgroupBaseTest, UnwritableHierarchyIsUnavailable) {
    struct Case {
        std::function<void(const std::string& base)> breakIt;
        std::string reason; // after the base path
    };
    const Case cases[] = {
        {[](const std::string& b) { std::ofstream{b}; },
         "cannot create supervisor cgroup: mkdir BASE/supervisor: Not a directory"},
        // kiv.daemon left by a root daemon, seen by another user's daemon.
        {[](const std::string& b) { fs::create_directories(b + "/supervisor/cgroup.procs"); },
         "cannot join supervisor cgroup: open BASE/supervisor/cgroup.procs: Is a directory"},
    };
    for (const auto& c : cases) {
        FakeHierarchy h("0::/\n");
        const std::string base = h.root + "/kiv.daemon";
        c.breakIt(base);
        const CgroupBase r = ensureCgroupBase(h.env);
        EXPECT_EQ(r.state, CgroupUnavailable);
        std::string want = c.reason;
        want.replace(want.find("BASE"), 4, base);
        EXPECT_EQ(r.reason, want);
    }
}

// The daemon sits in the hierarchy's root: it makes kiv.daemon and moves only itself.
TEST(EnsureCgroupBaseTest, DaemonInRootMovesOnlyItself) {
    FakeHierarchy h("0::/\n");
    h.tmp.Write("cg/cgroup.procs", "1\n4242\n777\n");
    const CgroupBase r = ensureCgroupBase(h.env);
    ASSERT_EQ(r.state, CgroupReady) << r.reason;
    const std::string base = h.root + "/kiv.daemon";
    EXPECT_EQ(r.base, base);
    EXPECT_EQ(h.read(h.root + "/cgroup.subtree_control"), "+memory");
    EXPECT_EQ(h.read(base + "/cgroup.subtree_control"), "+memory");
    EXPECT_EQ(h.read(base + "/supervisor/cgroup.procs"), "777");
    EXPECT_EQ(h.read(h.root + "/cgroup.procs"), "1\n4242\n777\n") << "the root is only read";
    for (const auto& e : fs::recursive_directory_iterator(h.root)) {
        if (!e.is_directory()) continue;
        const auto procs = readProcs(e.path());
        EXPECT_TRUE(procs.empty() || procs == std::vector<std::string>{"777"}) << e.path();
    }
}

TEST(EnsureCgroupBaseTest, OwnCgroupEvacuatesIntoSupervisorAndSweepsOldLeaves) {
    FakeHierarchy h("0::/svc\n");
    const std::string svc = h.group("svc", "cpu memory", "", "777\n888\n");
    fs::create_directories(svc + "/old-AAAAAA_BBBBBB_CCCCCC-0"); // an earlier run's leaf
    fs::create_directories(svc + "/other");
    const std::string busy = h.group("svc/web-DDDDDD_EEEEEE_FFFFFF-1", "memory", "", "555\n");
    const CgroupBase r = ensureCgroupBase(h.env);
    ASSERT_EQ(r.state, CgroupReady) << r.reason;
    EXPECT_EQ(r.base, svc);
    EXPECT_EQ(h.read(svc + "/supervisor/cgroup.procs"), "777888") << "one write per id";
    EXPECT_EQ(h.read(svc + "/cgroup.subtree_control"), "+memory");
    EXPECT_FALSE(fs::exists(svc + "/old-AAAAAA_BBBBBB_CCCCCC-0"));
    EXPECT_TRUE(fs::exists(svc + "/other"));
    EXPECT_TRUE(fs::exists(busy)) << "a leaf that is not empty stays";
    EXPECT_TRUE(fs::exists(svc + "/supervisor"));
}

TEST(EnsureCgroupBaseTest, EnableFailureGivesReason) {
    FakeHierarchy h("0::/svc\n");
    const std::string svc = h.group("svc", "memory", "", "777\n");
    fs::remove(svc + "/cgroup.subtree_control");
    fs::create_directory(svc + "/cgroup.subtree_control"); // every write fails
    const CgroupBase r = ensureCgroupBase(h.env);
    EXPECT_EQ(r.state, CgroupReady) << "leaves without the memory controller";
    EXPECT_FALSE(r.memory);
    EXPECT_EQ(r.reason, "cannot enable memory controller on " + svc + ": open " + svc +
                            "/cgroup.subtree_control: Is a directory (add `Delegate=yes` to "
                            "the kiv systemd unit)");
    EXPECT_TRUE(fs::exists(svc + "/supervisor")) << "the daemon stays in supervisor";
}

// Leaves are owned by the live daemon that made them. The next daemon's preparation kills
// what is left in a leaf nobody holds any more, logs it, and removes the leaf once it is
// empty; a leaf that another live daemon sharing the base holds is left alone, however full.
TEST(EnsureCgroupBaseTest, SweepKillsOnlyLeavesNobodyHolds) {
    LogCapture log;
    FakeHierarchy h("0::/\n");
    Cgroups live(h.env);
    Child running(makeWorker("web", 0, "AAAAAA-BBBBBB-CCCCCC"), 0);
    const auto held = live.prepareLeaf(*running.c);
    ASSERT_TRUE(held);
    const std::string base = h.root + "/kiv.daemon";
    const std::string rel = "cg/kiv.daemon/";
    for (const std::string name : {"web-AAAAAA_BBBBBB_CCCCCC-0", "old-DDDDDD_EEEEEE_FFFFFF-3"}) {
        h.tmp.Write(rel + name + "/cgroup.procs", "4242\n4343\n");
        h.tmp.Write(rel + name + "/cgroup.events", "populated 1\nfrozen 0\n");
        h.tmp.Write(rel + name + "/cgroup.kill", "");
    }
    const std::string orphan = base + "/old-DDDDDD_EEEEEE_FFFFFF-3";

    Cgroups next(h.env);
    ASSERT_EQ(next.ensure().state, CgroupReady);
    EXPECT_EQ(h.read(orphan + "/cgroup.kill"), "1\n");
    EXPECT_EQ(h.read(held->path + "/cgroup.kill"), "") << "held by a live daemon";
    EXPECT_THAT(log.takeWarnings(), ElementsAre(orphansLine(orphan, 2)));

    // The kernel takes a cgroup's files away with it; here the files go once it is "empty".
    for (const char* f : {"cgroup.procs", "cgroup.kill", "cgroup.controllers",
                          "cgroup.subtree_control", "cgroup.events"})
        fs::remove(orphan + "/" + f);
    EXPECT_TRUE(kivtest::Eventually([&] { return !fs::exists(orphan); }));
    EXPECT_TRUE(fs::exists(held->path));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST(CgroupEmptyTest, RunsOnceTheLeafHoldsNoProcess) {
    kivtest::TempDir tmp;
    const std::string leaf = tmp / "leaf";
    const std::string events = tmp.Write("leaf/cgroup.events", "populated 0\nfrozen 0\n");
    // Empty already, or nothing to watch: at once, on the calling thread.
    for (const std::string& dir : {leaf, tmp / "missing"}) {
        bool ran = false;
        auto mark = [&] { ran = true; };
        whenCgroupEmpty(dir, mark, "test");
        EXPECT_TRUE(ran) << dir;
    }
    overwrite(events, "populated 1\nfrozen 0\n");
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto count = [ran] { ++*ran; };
    whenCgroupEmpty(leaf, count, "test");
    overwrite(events, "populated 1\nfrozen 1\n"); // a change, still populated
    EXPECT_TRUE(cgroupPopulated(leaf));
    EXPECT_EQ(ran->load(), 0);
    overwrite(events, "populated 0\nfrozen 1\n");
    EXPECT_TRUE(kivtest::Eventually([&] { return ran->load() == 1; }));
    // Without cgroup.events the member list decides.
    fs::remove(events);
    EXPECT_FALSE(cgroupPopulated(leaf));
    tmp.Write("leaf/cgroup.procs", "12\n");
    EXPECT_TRUE(cgroupPopulated(leaf));
}

size_t inotifyInstances() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify";
    }
    return n;
}

// More leaves are waited for at once than a user may have inotify instances (128 by
// default): they share one, and each wait ends with its own leaf.
TEST(CgroupEmptyTest, ManyWaitsShareOneInstance) {
    kivtest::TempDir tmp;
    constexpr int kLeaves = 200;
    std::vector<std::string> events;
    for (int i = 0; i < kLeaves; ++i)
        events.push_back(tmp.Write("l" + std::to_string(i) + "/cgroup.events", "populated 1\n"));
    const size_t before = inotifyInstances();
    auto ran = std::make_shared<std::vector<std::atomic<int>>>(kLeaves);
    for (int i = 0; i < kLeaves; ++i) {
        auto count = [ran, i] { ++(*ran)[i]; };
        whenCgroupEmpty(tmp / ("l" + std::to_string(i)), count, "test");
    }
    EXPECT_LE(inotifyInstances(), before + 1);
    for (int i = 0; i < kLeaves; i += 2)
        overwrite(events[i], "populated 0\n");
    EXPECT_TRUE(kivtest::Eventually([&] {
        for (int i = 0; i < kLeaves; i += 2)
            if ((*ran)[i] != 1) return false;
        return true;
    }));
    for (int i = 1; i < kLeaves; i += 2)
        EXPECT_EQ((*ran)[i], 0) << "still populated: " << i;
    for (int i = 1; i < kLeaves; i += 2)
        overwrite(events[i], "populated 0\n");
    EXPECT_TRUE(kivtest::Eventually([&] {
        for (int i = 0; i < kLeaves; ++i)
            if ((*ran)[i] != 1) return false;
        return true;
    }));
}

TEST(CgroupsTest, LimitsLandInLeavesOfTheirOwn) {
    LogCapture log;
    FakeHierarchy h("0::/\n");
    Cgroups cg(h.env);
    Child a(makeWorker("api.east", 1 << 20, "AAAAAA-BBBBBB-CCCCCC"), 0);
    Child b(makeWorker("api-east", 2 << 20, "DDDDDD-EEEEEE-FFFFFF"), 0);
    cg.applyMemoryLimit(*a.c, 4321);
    cg.applyMemoryLimit(*b.c, 4322);
    const std::string base = h.root + "/kiv.daemon";
    EXPECT_EQ(a.leaf(), base + "/api_east-AAAAAA_BBBBBB_CCCCCC-0");
    EXPECT_EQ(b.leaf(), base + "/api_east-DDDDDD_EEEEEE_FFFFFF-0");
    EXPECT_EQ(h.read(a.leaf() + "/memory.max"), "1048576\n");
    EXPECT_EQ(h.read(b.leaf() + "/memory.max"), "2097152\n");
    EXPECT_EQ(h.read(a.leaf() + "/cgroup.procs"), "4321\n");
    EXPECT_EQ(h.read(b.leaf() + "/cgroup.procs"), "4322\n");

    // A later start of the same instance reuses the leaf and rewrites the limit.
    a.w->Edit()->MemoryLimit = 3 << 20;
    cg.applyMemoryLimit(*a.c, 4323);
    EXPECT_EQ(h.read(a.leaf() + "/memory.max"), "3145728\n");

    // Before a launch: the leaf with its descriptors; cgroupLeaf only once committed.
    Child p(makeWorker("web", 4096), 2);
    auto leaf = cg.prepareLeaf(*p.c);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->path, base + "/web-AbCdEf_GhIjKl_MnOpQr-2");
    EXPECT_EQ(h.read(leaf->path + "/memory.max"), "4096\n");
    EXPECT_TRUE(leaf->dirFd.valid());
    ASSERT_TRUE(joinLeaf(*leaf));
    EXPECT_EQ(h.read(leaf->path + "/cgroup.procs"), "0");
    EXPECT_EQ(p.leaf(), "");
    commitCgroupLeaf(*p.c, *leaf);
    EXPECT_EQ(p.leaf(), leaf->path);
    EXPECT_THAT(log.take(), IsEmpty());
}

// Every child gets a leaf; only a limit writes memory.max. No pid changes nothing.
TEST(CgroupsTest, NoLimitGetsALeafWithoutMemoryMaxAndNoPidDoesNothing) {
    LogCapture log;
    FakeHierarchy h("0::/\n");
    Cgroups cg(h.env);
    Child limited(makeWorker("web", 4096), 0);
    cg.applyMemoryLimit(*limited.c, 0);
    cg.applyMemoryLimit(*limited.c, -1);
    EXPECT_FALSE(fs::exists(h.root + "/kiv.daemon")) << "nothing was even prepared";
    EXPECT_EQ(limited.leaf(), "");

    Child zero(makeWorker("web", 0, "AAAAAA-BBBBBB-CCCCCC"), 0);
    Child negative(makeWorker("web", -5, "DDDDDD-EEEEEE-FFFFFF"), 1);
    cg.applyMemoryLimit(*zero.c, 100);
    auto leaf = cg.prepareLeaf(*negative.c);
    ASSERT_TRUE(leaf);
    const std::string base = h.root + "/kiv.daemon";
    EXPECT_EQ(zero.leaf(), base + "/web-AAAAAA_BBBBBB_CCCCCC-0");
    EXPECT_EQ(h.read(zero.leaf() + "/cgroup.procs"), "100\n");
    EXPECT_EQ(leaf->path, base + "/web-DDDDDD_EEEEEE_FFFFFF-1");
    EXPECT_FALSE(fs::exists(zero.leaf() + "/memory.max"));
    EXPECT_FALSE(fs::exists(leaf->path + "/memory.max"));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST(CgroupsTest, NotEnforcedOnEveryLaunchOfANonV2Host) {
    LogCapture log;
    kivtest::TempDir tmp;
    CgroupEnv env;
    env.mountInfo = tmp.Write("mi", kV1Mountinfo);
    env.selfCgroup = tmp.Write("self", "4:memory:/\n");
    Cgroups cg(env);
    Child c(makeWorker("web", 4096), 0);
    cg.applyMemoryLimit(*c.c, 100);
    EXPECT_FALSE(cg.prepareLeaf(*c.c));
    const std::string line = "ç64-[ç82-KIVç64-]çR- ç1-memory_limit for worker ç11-webçR-ç1- is "
                             "NOT enforced: not a cgroup v2 unified hostçR-";
    EXPECT_THAT(log.take(), ElementsAre(line, line));
    EXPECT_EQ(c.leaf(), "");
}

// Each placement step that fails names itself, with the system's error.
TEST(CgroupsTest, FailingStepsAreReported) {
    const std::string leafName = "web-AbCdEf_GhIjKl_MnOpQr-0";
    struct Case {
        std::string step;
        std::function<void(const std::string& leaf)> breakIt;
        std::string detail; // after the leaf path
        bool placed;        // the child still runs in its leaf, without the limit
    };
    const Case cases[] = {
        {"cgroup mkdir: mkdir ", [](const std::string& l) { std::ofstream{l}; }, ": File exists",
         false},
        {"memory.max: open ",
         [](const std::string& l) { fs::create_directories(l + "/memory.max"); },
         "/memory.max: Is a directory", true},
        {"cgroup.procs: open ",
         [](const std::string& l) { fs::create_directories(l + "/cgroup.procs"); },
         "/cgroup.procs: Is a directory", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeHierarchy h("0::/\n");
        Cgroups cg(h.env);
        ASSERT_EQ(cg.ensure().state, CgroupReady);
        const std::string leaf = h.root + "/kiv.daemon/" + leafName;
        c.breakIt(leaf);
        Child ch(makeWorker("web", 4096), 0);
        cg.applyMemoryLimit(*ch.c, 100);
        EXPECT_EQ(ch.leaf(), c.placed ? leaf : "") << c.step;
        EXPECT_THAT(log.take(),
                    ElementsAre("ç64-[ç82-KIVç64-]çR- ç1-memory_limit for worker ç11-webçR-ç1- "
                                "is NOT enforced: " +
                                c.step + leaf + c.detail + "çR-"));
    }
    // Without a limit the child loses only its leaf, and the line says what that means.
    LogCapture log;
    FakeHierarchy h("0::/\n");
    Cgroups cg(h.env);
    ASSERT_EQ(cg.ensure().state, CgroupReady);
    const std::string leaf = h.root + "/kiv.daemon/" + leafName;
    std::ofstream{leaf}; // NOLINT(bugprone-unused-raii): creating the empty file is the point
    Child ch(makeWorker("web", 0), 0);
    EXPECT_FALSE(cg.prepareLeaf(*ch.c));
    EXPECT_THAT(log.take(), ElementsAre("ç64-[ç82-KIVç64-]çR- ç1-worker ç11-webçR-ç1- runs without "
                                        "a cgroup of its own: cgroup mkdir: mkdir " +
                                        leaf +
                                        ": File exists — a stop reaches its process group "
                                        "onlyçR-"));
}

TEST(CgroupKillTest, WritesToTheLeafOnly) {
    kivtest::TempDir tmp;
    const std::string kill = tmp.Write("leaf/cgroup.kill", "");
    Child c(makeWorker("web", 0), 0);
    cgroupKill(*c.c); // no leaf: nothing
    c.c->cgroupLeaf = tmp / "leaf";
    cgroupKill(*c.c);
    EXPECT_EQ(kivtest::ReadFile(kill), "1\n");
    cgroupKill(tmp / "missing"); // errors are ignored, nothing is created
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// ---- the kernel's cgroup v2 hierarchy (root inside the sandbox) ----

pid_t cloneInto(int cgroupFd) {
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(cgroupFd);
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return static_cast<pid_t>(pid);
}

bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST(CgroupKernelTest, JoinMoveAndKill) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto mount = findCgroup2Mount(kivtest::ReadFile("/proc/self/mountinfo"));
    if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy";
    const std::string a = mount->point + "/kivtest-a-" + std::to_string(::getpid());
    const std::string b = mount->point + "/kivtest-b-" + std::to_string(::getpid());
    if (::mkdir(a.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup v2 hierarchy not writable";
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            ::rmdir(a.c_str());
            ::rmdir(b.c_str());
        }
    } cleanup{a, b};

    auto leaf = openCgroupLeaf(a);
    ASSERT_TRUE(leaf) << leaf.error();
    // Born inside the leaf (clone3), and joined by the child itself before it would exec;
    // the grandchild it forks afterwards is inside too.
    std::vector<pid_t> direct;
    const pid_t born = cloneInto(leaf->dirFd.get());
    if (born > 0)
        direct.push_back(born);
    else
        EXPECT_EQ(errno, ENOSYS) << "clone3 into the leaf failed";
    const pid_t joined = ::fork();
    if (joined == 0) {
        if (!joinLeaf(*leaf)) ::_exit(3);
        if (::fork() == 0) ::pause();
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(joined, 0);
    direct.push_back(joined);
    const size_t want = direct.size() + 1;
    ASSERT_TRUE(waitFor([&] { return readProcs(a).size() == want; })) << readProcs(a).size();

    evacuateProcs(a, b);
    EXPECT_THAT(readProcs(a), IsEmpty());
    EXPECT_EQ(readProcs(b).size(), want);

    cgroupKill(b);
    for (const pid_t p : direct) {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // The orphaned grandchild may be ours to reap when the test is the namespace's init.
    EXPECT_TRUE(waitFor([&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return readProcs(b).empty();
    }));
}

// A real cgroup below the mount for one test, with the tree below it removed at the end.
struct KernelBase {
    std::string path;
    bool ok = false;
    explicit KernelBase(const std::string& name) {
        const auto mount = findCgroup2Mount(kivtest::ReadFile("/proc/self/mountinfo"));
        if (!mount || mount->root != "/") return;
        point = mount->point;
        rel = "/" + name + "-" + std::to_string(::getpid());
        path = point + rel;
        ok = ::mkdir(path.c_str(), 0755) == 0;
    }
    ~KernelBase() {
        if (!ok) return;
        std::vector<std::string> dirs;
        for (const auto& e : fs::recursive_directory_iterator(path))
            if (e.is_directory()) dirs.push_back(e.path());
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            ::rmdir(it->c_str());
        ::rmdir(path.c_str());
    }
    // The daemon's view with this cgroup as its own.
    CgroupEnv env(const kivtest::TempDir& tmp) const {
        CgroupEnv e;
        e.root = point;
        e.selfCgroup = tmp.Write("self", "0::" + rel + "\n");
        return e;
    }
    std::string point, rel;
};

// Starts a process that joins the leaf and execs a shell that leaves one more inside it;
// both wait for a signal. The exec closes the inherited leaf locks, as a launch does.
pid_t joinWithGrandchild(const CgroupLeaf& leaf) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!joinLeaf(leaf)) ::_exit(3);
        ::execl("/bin/sh", "sh", "-c", "sleep 300 & exec sleep 300", nullptr);
        ::_exit(127);
    }
    return pid;
}

int waitSignal(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// What a crashed daemon leaves in its leaves is ended by the next one: killed, logged, and
// the leaf removed once the kernel says it is empty. While its daemon lives, a leaf is left
// alone by any other.
TEST(CgroupKernelTest, LeavesOfADeadDaemonAreKilledAndRemoved) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    KernelBase kb("kivtest-sweep");
    if (!kb.ok) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    kivtest::TempDir tmp;
    LogCapture log;
    const CgroupEnv env = kb.env(tmp);
    auto earlier = std::make_unique<Cgroups>(env);
    Child c(makeWorker("web", 0), 0);
    auto leaf = earlier->prepareLeaf(*c.c);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->path, kb.path + "/web-AbCdEf_GhIjKl_MnOpQr-0");
    const pid_t member = joinWithGrandchild(*leaf);
    ASSERT_GT(member, 0);
    ASSERT_TRUE(kivtest::Eventually([&] { return readProcs(leaf->path).size() == 2; }));
    EXPECT_TRUE(cgroupPopulated(leaf->path));
    {
        Cgroups other(env);
        ASSERT_EQ(other.ensure().state, CgroupReady);
        EXPECT_EQ(readProcs(leaf->path).size(), 2u) << "held by a live daemon";
    }
    EXPECT_THAT(log.takeWarnings(), IsEmpty());

    earlier.reset(); // the daemon dies: the kernel drops its locks
    Cgroups next(env);
    ASSERT_EQ(next.ensure().state, CgroupReady);
    EXPECT_EQ(waitSignal(member), SIGKILL);
    EXPECT_THAT(log.takeWarnings(), ElementsAre(orphansLine(leaf->path, 2)));
    EXPECT_TRUE(kivtest::Eventually([&] { return !fs::exists(leaf->path); }));
}

// The signal goes through a pidfd to processes the kernel lists in the leaf, never to a pid
// that a file merely names; a leaf is held until it is released, and removed then. The held
// leaf's cgroup.events stays open between reads, and each read gives the state of the moment.
TEST(CgroupKernelTest, SignalReachesMembersOnlyAndReleaseRemovesTheLeaf) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    KernelBase kb("kivtest-signal");
    if (!kb.ok) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    kivtest::TempDir tmp;
    Cgroups cg(kb.env(tmp));
    Child c(makeWorker("web", 0), 1);
    auto leaf = cg.prepareLeaf(*c.c);
    ASSERT_TRUE(leaf);
    auto populated = [&] {
        const auto text = cg.readEvents(leaf->path);
        return text && text->find("populated 1") != std::string::npos;
    };
    ASSERT_TRUE(cg.readEvents(leaf->path).has_value());
    EXPECT_FALSE(populated());
    const pid_t member = joinWithGrandchild(*leaf);
    ASSERT_GT(member, 0);
    ASSERT_TRUE(kivtest::Eventually([&] { return readProcs(leaf->path).size() == 2; }));
    EXPECT_TRUE(populated());

    const pid_t outsider = ::fork();
    if (outsider == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(outsider, 0);
    tmp.Write("fake/cgroup.procs", std::to_string(outsider) + "\n");
    signalCgroup(tmp / "fake", SIGKILL);
    EXPECT_FALSE(cg.releaseLeaf(leaf->path)) << "still populated";

    signalCgroup(leaf->path, SIGTERM);
    EXPECT_EQ(waitSignal(member), SIGTERM);
    ASSERT_TRUE(kivtest::Eventually([&] { return !cgroupPopulated(leaf->path); }));
    EXPECT_TRUE(kivtest::Eventually([&] { return !populated(); }));
    EXPECT_TRUE(cg.releaseLeaf(leaf->path));
    EXPECT_FALSE(fs::exists(leaf->path));
    EXPECT_FALSE(cg.readEvents(leaf->path).has_value()) << "the leaf is gone";
    int status = 0;
    EXPECT_EQ(::waitpid(outsider, &status, WNOHANG), 0) << "the outsider was never signalled";
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, &status, 0);
}

// A leaf removed just after it emptied ends the waits on it. The kernel defers a change of
// cgroup.events that follows another within milliseconds (here: the join, then the exit),
// and says nothing once the leaf is gone; the wait must not hang on that.
TEST(CgroupKernelTest, RemovingALeafEndsItsWaits) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    KernelBase kb("kivtest-gone");
    if (!kb.ok) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    kivtest::TempDir tmp;
    Cgroups cg(kb.env(tmp));
    Child c(makeWorker("web", 0), 1);
    for (int round = 0; round < 10; ++round) {
        auto leaf = cg.prepareLeaf(*c.c);
        ASSERT_TRUE(leaf);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            char b;
            ::close(go[1]);
            if (!joinLeaf(*leaf)) ::_exit(3);
            (void)::read(go[0], &b, 1);
            ::_exit(0);
        }
        ::close(go[0]);
        ASSERT_TRUE(kivtest::Eventually([&] { return cgroupPopulated(leaf->path); }));
        auto ran = std::make_shared<std::atomic<bool>>(false);
        whenCgroupEmpty(
            leaf->path, [ran] { *ran = true; }, "test");
        ::close(go[1]); // the member ends
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        bool removed = false;
        for (int i = 0; i < 100000 && !removed; ++i)
            removed = cg.releaseLeaf(leaf->path);
        ASSERT_TRUE(removed);
        EXPECT_TRUE(kivtest::Eventually([&] { return ran->load(); })) << "round " << round;
    }
}

// A leaf kept for an instance's next run is left in place by its keeper once a launch of the
// same instance by another child object (its worker stopped and started again) has prepared
// it since; with no such launch, the keeper removes it.
TEST(CgroupKernelTest, AKeptLeafTakenByAnotherLaunchStays) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    KernelBase kb("kivtest-kept");
    if (!kb.ok) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    kivtest::TempDir tmp;
    Cgroups cg(kb.env(tmp));
    auto w = makeWorker("web", 0);
    Child before(w, 1), after(w, 1);
    auto leaf = cg.prepareLeaf(*before.c);
    ASSERT_TRUE(leaf);
    const uint64_t kept = cg.leafClaims(leaf->path);
    auto again = cg.prepareLeaf(*after.c);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->path, leaf->path);
    EXPECT_FALSE(cg.releaseLeaf(leaf->path, kept));
    EXPECT_TRUE(fs::exists(leaf->path));
    EXPECT_TRUE(cg.releaseLeaf(leaf->path, cg.leafClaims(leaf->path)));
    EXPECT_FALSE(fs::exists(leaf->path));
}

} // namespace
} // namespace kiv::workers
