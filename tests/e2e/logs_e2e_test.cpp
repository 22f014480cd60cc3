// Whose rights a worker's log files are worked on with, against a root daemon: an ordinary
// user's -log and -err_log reach only what she could write herself, while the default log of a
// worker that root's configuration gives her is made, written and rotated for her beside it.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::Kiv;
using kivtest::TestUser;

namespace {

constexpr const char* kRootPidFile = "/run/kiv/kiv.pid";
constexpr const char* kDaemonLog = "/var/log/kiv.log";
constexpr const char* kSystemConf = "/etc/kiv/kiv.conf";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file's owner and permission bits, or "missing".
std::string stampOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return "uid " + std::to_string(st.st_uid) + " mode " + mode;
}

bool daemonLogHas(const std::string& text) {
    return kivtest::ReadFile(kDaemonLog).find(text) != std::string::npos;
}

// Removes what a test put below /etc when it leaves, early or not.
struct RemoveAtEnd {
    std::vector<std::string> paths;
    ~RemoveAtEnd() {
        for (const auto& p : paths)
            std::filesystem::remove_all(p);
    }
};

} // namespace

TEST(LogsE2E, AUsersLogPathsNeverReachRootsFilesAndHerDefaultLogBesideRootsConfigWorks) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (exists(kSystemConf)) GTEST_SKIP() << kSystemConf << " exists";
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create the kiv group";
    TestUser user = kivtest::EnsureUser("kivlogs");
    const uid_t uid = user.uid;
    user.gid = ::getgrnam("kiv")->gr_gid; // her client reaches /run/kiv through the group

    // Stand-ins for root's files: a directory whose files root's shell runs, a secret, and a
    // file already past the rotation limit her worker asks for.
    const std::string profileDir = "/etc/kivtest-profile.d", secret = "/etc/kivtest-secret",
                      passwd = "/etc/kivtest-passwd";
    RemoveAtEnd cleanup{{profileDir, secret, passwd, passwd + ".1", "/etc/kiv"}};
    std::filesystem::create_directories(profileDir);
    ASSERT_EQ(::chmod(profileDir.c_str(), 0755), 0);
    std::ofstream(secret) << "root-secret\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string passwdText =
        "root:x:0:0:root:/root:/bin/sh\n" + std::string(5000, '#') + "\n";
    std::ofstream(passwd) << passwdText;
    ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);

    // Each child says who it is on stdout and on stderr, then stays.
    kivtest::TempDir scripts;
    ASSERT_EQ(::chmod(scripts.path().c_str(), 0755), 0);
    auto say = [&](const std::string& name) {
        return scripts.Write(
            name + ".sh",
            "#!/bin/sh\necho out-" + name + "\necho err-" + name + " >&2\nexec sleep 300\n", 0755);
    };
    // The worker root's configuration declares for her, with its log left to the default.
    std::filesystem::create_directories("/etc/kiv");
    const std::string chatty = scripts.Write(
        "chatty.sh",
        "#!/bin/sh\nfor i in $(seq 200); do echo chatty-line-$i-xxxxxxxxxxxxxxxxxxxxxxxx; done\n"
        "exec sleep 300\n",
        0755);
    std::ofstream(kSystemConf) << "worker {\n    name web;\n    exec " << chatty
                               << ";\n    user kivlogs;\n    log_max_size 1K;\n"
                                  "    log_max_files 2;\n}\n";

    DaemonReaper reaper{kRootPidFile};
    ASSERT_EQ(Kiv({"list"}).status, 0) << "root's daemon starts and loads its configuration";

    const std::string home = user.home;
    const struct {
        std::string name;
        std::vector<std::string> logs;
        std::vector<std::string> refused; // paths that must stay as they were
    } attacks[] = {
        {"prof",
         {"-log", profileDir + "/zz.sh", "-err_log", profileDir + "/zz-err.sh"},
         {profileDir + "/zz.sh", profileDir + "/zz-err.sh"}},
        {"leak", {"-log", secret, "-err_log", home + "/leak.err"}, {secret}},
        {"rot",
         {"-log", passwd, "-err_log", home + "/rot.err", "-log_max_size", "4K", "-log_max_files",
          "1"},
         {passwd, passwd + ".1"}},
    };
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& a : attacks)
        for (const auto& p : a.refused)
            before.emplace_back(p, stampOf(p));
    for (const auto& a : attacks) {
        std::vector<std::string> args = {"run", say(a.name), "-name", a.name};
        args.insert(args.end(), a.logs.begin(), a.logs.end());
        auto r = Kiv(args, &user);
        EXPECT_EQ(r.status, 0) << a.name << ": " << r.out;
    }
    // Her lines that no file of hers could take went to the daemon's log instead.
    const auto allInDaemonLog = [&] {
        for (const auto& a : attacks)
            if (!daemonLogHas("out-" + a.name)) return false;
        return true;
    };
    EXPECT_TRUE(kivtest::Eventually(allInDaemonLog)) << kivtest::ReadFile(kDaemonLog);
    for (const auto& a : attacks)
        EXPECT_TRUE(daemonLogHas("out-" + a.name)) << a.name;
    EXPECT_TRUE(daemonLogHas("err-prof"));
    EXPECT_TRUE(daemonLogHas("cannot open log " + profileDir + "/zz.sh"));

    // Root's default log for her worker: made for her beside the configuration, and rotated.
    ASSERT_TRUE(kivtest::Eventually([] { return exists("/etc/kiv/web.log.2"); }))
        << kivtest::ReadFile(kDaemonLog);
    for (const std::string p : {"/etc/kiv/web.log", "/etc/kiv/web.log.1", "/etc/kiv/web.log.2"})
        EXPECT_TRUE(stampOf(p).starts_with("uid " + std::to_string(uid) + " ")) << p;
    EXPECT_NE(kivtest::ReadFile("/etc/kiv/web.log.1").find("chatty-line-"), std::string::npos);
    EXPECT_FALSE(daemonLogHas("chatty-line-"));

    for (const auto& [path, stamp] : before)
        EXPECT_EQ(stampOf(path), stamp) << path;
    EXPECT_EQ(kivtest::ReadFile(secret), "root-secret\n");
    EXPECT_EQ(kivtest::ReadFile(passwd), passwdText);

    EXPECT_EQ(Kiv({"exit", "daemon", "--warned"}).status, 0);
}
