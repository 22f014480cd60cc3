// Start-up failure hints through the real binary: a node child that dies for want of a
// module gets the hint under its stderr in the run reply, and a worker with augur_full_scan
// is held back until the package its package.json lists is installed.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "run.hpp"
#include "support.hpp"

using kivtest::DaemonReaper;
using kivtest::RunKiv;
using kivtest::TestUser;

namespace {

const auto plain = kivtest::Plain;

// Result of one command: its exit status, and its output after `plain`, so that the checks below
// can match literal text.
struct Typed {
    int status;
    std::string out;
};

Typed kiv(const std::vector<std::string>& args, const TestUser* as = nullptr) {
    auto r = RunKiv(args, {}, 30000, as);
    return {r.status, plain(r.output)};
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Writes a file the user owns in their home.
void writeAs(const TestUser& u, const std::string& rel, const std::string& content) {
    const std::string path = u.home + "/" + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    // Makes the missing directories between the home and the file, outermost first. For
    // node_modules/kiv-e2e-dep/package.json, `part` is first <home>/node_modules, then
    // <home>/node_modules/kiv-e2e-dep. For a file directly in the home, `dir` is the home itself
    // and the loop does not run.
    for (size_t at = u.home.size() + 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        // Only a directory made here changes owner. One that exists makes mkdir fail and is passed
        // over, so repeated calls can share a directory; any other failure shows when fopen fails
        // below.
        if (::mkdir(part.c_str(), 0755) == 0) {
            ASSERT_EQ(::chown(part.c_str(), u.uid, u.gid), 0);
        }
    }
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(content.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(::chown(path.c_str(), u.uid, u.gid), 0);
}

} // namespace

TEST(AugurE2E, HintsUnderTheStderrAndAPreflightThatHoldsBackTheLaunch) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (::access("/usr/bin/node", X_OK) != 0 && std::system("command -v node >/dev/null") != 0)
        GTEST_SKIP() << "node is not installed on this machine";
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create the kiv group";
    TestUser user = kivtest::EnsureUser("kivaugure2e");
    user.gid = ::getgrnam("kiv")->gr_gid; // the client reaches /run/kiv through the group
    // Declared before the first command that can start a daemon, so it is in scope at every early
    // return of an ASSERT below.
    DaemonReaper reaper;
    ASSERT_EQ(kiv({"workercount"}).status, 0) << "the root daemon starts";

    // The worker's directory is the user's home, where the client runs.
    writeAs(user, "miss.js", "require('kiv-e2e-absent');\n");
    auto miss = kiv({"run", "node", "miss.js", "-name", "miss"}, &user);
    EXPECT_TRUE(contains(miss.out, "failed during startup")) << miss.out;
    const auto stderrAt = miss.out.find("Cannot find module 'kiv-e2e-absent'");
    const auto hintAt = miss.out.find(
        "  → missing node module kiv-e2e-absent — run npm install (or check NODE_PATH)\n");
    // Both positions must be real before they are compared: npos is the largest size_t, so a
    // missing hint would satisfy the "less than" check.
    ASSERT_NE(stderrAt, std::string::npos) << miss.out;
    ASSERT_NE(hintAt, std::string::npos) << miss.out;
    EXPECT_LT(stderrAt, hintAt) << "the hint comes under the child's stderr";
    // No package.json has been written yet, so the name can only come from the require in miss.js.
    EXPECT_TRUE(contains(miss.out, "  → augur — also missing: kiv-e2e-absent   → cd " + user.home +
                                       " && npm install kiv-e2e-absent\n"))
        << "the scan probed the entry script as the user: " << miss.out;
    kiv({"stop", "miss"}, &user);
    kiv({"rm", "miss"}, &user);

    // server.js requires nothing, so the dependency listed here is the only one to report. Its
    // timer keeps node running once the launch is let through.
    writeAs(user, "package.json", R"({"dependencies": {"kiv-e2e-dep": "1.0.0"}})");
    writeAs(user, "server.js", "setInterval(() => {}, 1000);\n");
    auto held = kiv({"run", "node", "server.js", "-name", "scanned", "--augur_full_scan"}, &user);
    EXPECT_TRUE(contains(held.out, "✗ augur pre-flight blocked launch:\n"
                                   "  → augur — also missing: kiv-e2e-dep   → cd " +
                                       user.home + " && npm install kiv-e2e-dep\n"))
        << held.out;
    EXPECT_FALSE(contains(held.out, "✔ Worker scanned started")) << held.out;

    // A package.json in the package's directory, with no code beside it, is enough to lift the
    // block. The worker is then started by name, without a second `run`: the held launch left it
    // registered.
    writeAs(user, "node_modules/kiv-e2e-dep/package.json", R"({"name": "kiv-e2e-dep"})");
    auto started = kiv({"start", "scanned"}, &user);
    EXPECT_EQ(started.status, 0) << started.out;
    EXPECT_TRUE(contains(started.out, "✔ Worker scanned started")) << started.out;
    EXPECT_FALSE(contains(started.out, "blocked")) << started.out;

    kiv({"stop", "scanned"}, &user);
    EXPECT_EQ(kiv({"exit", "daemon", "--warned"}).status, 0);
}
