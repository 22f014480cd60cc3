// Whose word a configuration file is: a root daemon that includes the users' own files runs
// their workers as those users and no one else, whoever loads them; a user's private daemon
// runs only her own workers of the system file, and says truly as whom.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::Kiv;
using kivtest::TestUser;

namespace {

constexpr const char* kSystemConf = "/etc/kiv/kiv.conf";
constexpr const char* kDaemonLog = "/var/log/kiv.log";

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The uid the worker's first instance runs as, or -1 when it runs none.
int uidOfWorker(const std::string& name, const TestUser* as = nullptr,
                const std::vector<std::string>& env = {}) {
    const auto sent = Kiv({"SIGCONT", name}, as, env);
    std::smatch m;
    if (!std::regex_search(sent.out, m, std::regex("\\(pid ([0-9]+)\\)"))) return -1;
    struct stat st {};
    if (::stat(("/proc/" + std::string(m[1])).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_uid);
}

std::string block(const std::string& name, const std::string& extra) {
    return "worker {\n    name " + name + ";\n    exec /bin/sleep;\n    params 300;\n" + extra +
           "}\n";
}

// A file of hers, in a directory of hers.
std::string writeAs(const TestUser& u, const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    for (std::string p = path; p.size() > u.home.size(); p = p.substr(0, p.rfind('/')))
        if (::chown(p.c_str(), u.uid, u.gid) != 0) return "";
    return path;
}

struct SystemConf {
    explicit SystemConf(const std::string& text) {
        std::filesystem::create_directories("/etc/kiv");
        std::ofstream(kSystemConf) << text;
    }
    ~SystemConf() { std::filesystem::remove(kSystemConf); }
};

// Any process whose environment holds `entry`.
bool someProcessHas(const std::string& entry) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string env = kivtest::ReadFile(e.path().string() + "/environ");
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, entry.size(), entry) == 0) return true;
            if (env.find('\0', at) == std::string::npos) break;
        }
    }
    return false;
}

} // namespace

// Root's file includes every user's kiv directory. Alice's file asks for root and for bob:
// both blocks are refused with a line that names her file, her and the user asked for, at
// the daemon's start and at root's own load of her file; her block without a user runs as
// her; root's own file still runs a worker as her.
TEST(OwnerE2E, AUsersFileRunsItsWorkersOnlyAsHer) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (std::filesystem::exists(kSystemConf)) GTEST_SKIP() << kSystemConf << " exists";
    const TestUser alice = kivtest::EnsureUser("kivownalice");
    const TestUser bob = kivtest::EnsureUser("kivownbob");
    const SystemConf sys("include /home/*/kiv/*.conf;\n" +
                         block("granted", "    user " + alice.name + ";\n"));
    const std::string hers =
        writeAs(alice, alice.home + "/kiv/app.conf",
                block("asroot", "    user root;\n") +
                    block("asbob", "    user " + bob.name + ";\n") + block("mine", ""));
    ASSERT_FALSE(hers.empty());
    DaemonReaper reaper;

    ASSERT_EQ(Kiv({"list"}).status, 0);
    ASSERT_TRUE(kivtest::Eventually([] {
        return contains(kivtest::Plain(kivtest::ReadFile(kDaemonLog)), "All workers loaded");
    })) << kivtest::ReadFile(kDaemonLog);
    const std::string asRoot = "✗ Worker asroot in " + hers + ": the file is owned by " +
                               alice.name + " and may run workers only as " + alice.name +
                               ", not as user root — block skipped\n";
    const std::string asBob = "✗ Worker asbob in " + hers + ": the file is owned by " + alice.name +
                              " and may run workers only as " + alice.name + ", not as user " +
                              bob.name + " — block skipped\n";
    const std::string log = kivtest::Plain(kivtest::ReadFile(kDaemonLog));
    EXPECT_TRUE(contains(log, asRoot)) << log;
    EXPECT_TRUE(contains(log, asBob)) << log;
    EXPECT_EQ(uidOfWorker("mine"), static_cast<int>(alice.uid));
    EXPECT_EQ(uidOfWorker("granted"), static_cast<int>(alice.uid));
    for (const std::string name : {"asroot", "asbob"})
        EXPECT_EQ(Kiv({"info", name}).status, 1) << name << " was not made";

    auto load = Kiv({"load", hers});
    EXPECT_EQ(load.status, 1) << load.out;
    EXPECT_TRUE(contains(load.out, asRoot)) << load.out;
    EXPECT_TRUE(contains(load.out, asBob)) << load.out;
    EXPECT_TRUE(contains(load.out, "All workers loaded — 1 running, 2 not running")) << load.out;
    EXPECT_EQ(uidOfWorker("mine"), static_cast<int>(alice.uid));
    auto info = Kiv({"info", "mine"});
    EXPECT_TRUE(contains(info.out, "user           " + alice.name + "\n")) << info.out;
    EXPECT_EQ(Kiv({"workercount"}).out, "2\n");
}

// A user outside the kiv group starts her own daemon, which reads the system file too: the
// system's workers that are not hers are skipped with a line in her daemon's log, so none of
// their settings (a secret token) reach a child of hers; one that names her runs; and `info`
// names the user her children really run as, also where the block names none.
TEST(OwnerE2E, APrivateDaemonRunsOnlyItsOwnUsersWorkers) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (std::filesystem::exists(kSystemConf)) GTEST_SKIP() << kSystemConf << " exists";
    const TestUser carol = kivtest::EnsureUser("kivowncarol");
    const kivtest::PrivateRuntime runtime(carol);
    const std::vector<std::string>& env = runtime.env;
    const std::string secret = "SECRET_TOKEN=kivownsecret";
    const SystemConf sys(block("system", "    user root;\n    env " + secret + ";\n") +
                         block("sysnouser", "    env " + secret + ";\n") +
                         block("forcarol", "    user " + carol.name + ";\n"));
    ASSERT_FALSE(writeAs(carol, carol.home + "/.kiv/config.conf", block("hers", "")).empty());

    auto list = Kiv({"list"}, &carol, env);
    ASSERT_EQ(list.status, 0) << list.out;
    const std::string ownLog = runtime.socketDir + "/kiv.log";
    // Her own file, then the system file.
    ASSERT_TRUE(kivtest::Eventually([&] {
        const std::string log = kivtest::Plain(kivtest::ReadFile(ownLog));
        const auto first = log.find("All workers loaded");
        return first != std::string::npos &&
               log.find("All workers loaded", first + 1) != std::string::npos;
    })) << kivtest::ReadFile(ownLog);
    const std::string log = kivtest::Plain(kivtest::ReadFile(ownLog));
    const std::string mine = "this daemon runs as " + carol.name +
                             " and starts only its own user's workers — block skipped\n";
    EXPECT_TRUE(contains(log, "✗ Worker system in " + std::string(kSystemConf) +
                                  ": it asks for user root, " + mine))
        << log;
    EXPECT_TRUE(contains(log, "✗ Worker sysnouser in " + std::string(kSystemConf) +
                                  ": the file is owned by root and the block names no user, " +
                                  mine))
        << log;
    for (const std::string name : {"system", "sysnouser"})
        EXPECT_EQ(Kiv({"info", name}, &carol, env).status, 1) << name << " was not made";
    EXPECT_FALSE(someProcessHas(secret));
    for (const std::string name : {"hers", "forcarol"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(uidOfWorker(name, &carol, env), static_cast<int>(carol.uid));
        auto info = Kiv({"info", name}, &carol, env);
        EXPECT_TRUE(contains(info.out, "user           " + carol.name + "\n")) << info.out;
    }
}
