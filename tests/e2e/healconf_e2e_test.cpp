// The configuration doctor through the real binary: a check that changes nothing, automatic
// fixes with a backup and a second check, and answers typed into a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_parser/config.hpp"
#include "run.hpp"
#include "support.hpp"

using kivtest::RunKiv;

namespace {

using namespace std::chrono_literals;

// Runs the binary on small configuration files and judges it by exit status, printed text and what
// is on disk afterwards. Most of the work is on one broken sample, which goes through a check,
// automatic fixes and typed answers, so the expected counts in those tests all derive from it.
// Output is stripped of colours before it is compared, and repaired or converted files are loaded
// with the real parser or compared byte for byte. The tests that touch /etc/kiv or another user's
// files need the root sandbox.
const auto plain = kivtest::Plain;

// Holds four faults: `telemetry off`, the missing semicolon after `web`, `cwd` where `path` is
// expected, and `rolling maybe`. The first three have an automatic fix. Any edit here changes the
// counts, the line number and the order of questions that the tests expect.
const std::string kBroken = "telemetry off;\n"
                            "worker {\n"
                            "    name  web\n"
                            "    exec  /bin/sh;\n"
                            "    user  root;\n"
                            "    cwd   /tmp;\n"
                            "    rolling maybe;\n"
                            "}\n";

// Matches on "<base>.bak-" and leaves the suffix open. The order of the result is unspecified, so
// callers rely on the count before they take an element.
std::vector<std::string> backupsOf(const kivtest::TempDir& dir, const std::string& base) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(base + ".bak-")) out.push_back(e.path());
    return out;
}

TEST(HealconfE2E, CheckChangesNothing) {
    kivtest::TempDir dir;
    const std::string conf = dir.Write("app.conf", kBroken, 0600);
    auto r = RunKiv({"healconf", conf, "--check"});
    // Findings alone make the status 1, so a script can use the check as a test.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\x1b[38;5;196m"), std::string::npos); // colours always translated
    const std::string out = plain(r.output);
    EXPECT_NE(out.find("fix: end line 3 with ';'  (kiv healconf --yes)"), std::string::npos) << out;
    EXPECT_NE(out.find("fix: rename to `path`  (kiv healconf --yes)"), std::string::npos);
    EXPECT_NE(out.find("2 error(s), 2 warning(s), 0 note(s)\n"), std::string::npos) << out;
    EXPECT_EQ(kivtest::ReadFile(conf), kBroken);
    EXPECT_TRUE(backupsOf(dir, "app.conf").empty());

    r = RunKiv({"healconf", conf, "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(plain(r.output).find("✗ unknown flag -x"), std::string::npos);
}

TEST(HealconfE2E, YesFixesWithABackupAndChecksAgain) {
    kivtest::TempDir dir;
    const std::string conf = dir.Write("app.conf", kBroken, 0600);
    auto r = RunKiv({"healconf", conf, "--yes"});
    const std::string out = plain(r.output);
    // `rolling maybe` has no fix, so one error is left.
    EXPECT_EQ(r.status, 1) << out;
    // The three are the telemetry value, the semicolon and the renamed `cwd`.
    EXPECT_NE(out.find("— 3 fixed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 error(s) still need you"), std::string::npos) << out;
    EXPECT_NE(out.find("apply with sudo kiv load "), std::string::npos) << out;
    auto backups = backupsOf(dir, "app.conf");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(out.find("backup: " + backups[0]), std::string::npos);
    EXPECT_EQ(kivtest::ReadFile(backups[0]), kBroken);

    auto cfg = kiv::config_parser::Load(conf);
    // The file loads although `rolling maybe` is still in it: the parser accepts the syntax, and
    // only the doctor objects to the value.
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->GetString("telemetry"), "false");
    EXPECT_EQ(cfg->GetString("worker:name"), "web");
    EXPECT_EQ(cfg->GetString("worker:exec"), "/bin/sh");
    EXPECT_EQ(cfg->GetString("worker:path"), "/tmp");
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The rewritten file must keep the mode it was created with, or a private configuration could
    // become readable to others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs the binary on a terminal, answering each question with the next answer.
struct TerminalRun {
    int status = -1;
    std::string output;
};

// forkpty makes a new terminal the child's input, output and error, so the program can ask its
// questions. The parent collects the output and answers each "apply?" until the program ends or 30
// seconds have passed.
TerminalRun runOnTerminal(const std::vector<std::string>& args,
                          const std::vector<std::string>& answers) {
    const char* bin = std::getenv("KIV_BIN");
    if (!bin) throw std::runtime_error("KIV_BIN is not set");
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // execv wants writable char pointers, so the arguments are copied. `store` must not grow
        // once the pointers have been taken, or they would dangle.
        std::vector<std::string> store{bin};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // _exit leaves without running the test process's exit handlers or flushing its copied
        // buffers. 125 marks a failed chdir and 127 a failed exec.
        if (::chdir("/tmp") != 0) ::_exit(125);
        ::execv(bin, argv.data());
        ::_exit(127);
    }
    TerminalRun r;
    size_t answered = 0, seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {
            master, POLLIN, 0
        };
        // The short poll brings the loop back to the deadline check even when the program prints
        // nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the program has ended
        r.output.append(buf, static_cast<size_t>(n));
        // Searching the collected output finds a prompt split over two reads, such as "app" and
        // "ly?". `seen` moves past each match, so no prompt is answered twice.
        for (size_t at; (at = r.output.find("apply?", seen)) != std::string::npos;) {
            seen = at + 1;
            // Once the answers run out, a further question gets an empty line, so the program is
            // not left waiting and the extra prompt still shows in the output.
            const std::string a = (answered < answers.size() ? answers[answered] : "") + "\n";
            ++answered;
            if (::write(master, a.data(), a.size()) != static_cast<ssize_t>(a.size())) break;
        }
    }
    ::close(master);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    // Death by a signal, including the SIGKILL above, carries no exit code and becomes -1, which
    // cannot be mistaken for the program's own status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(HealconfE2E, AnswersTypedIntoATerminal) {
    kivtest::TempDir dir;
    const std::string conf = dir.Write("app.conf", kBroken, 0600);
    // telemetry: yes; the missing ";": no; cwd: quit (and nothing more is asked).
    auto r = runOnTerminal({"healconf", conf}, {"y", "n", "q"});
    const std::string out = plain(r.output);
    EXPECT_EQ(r.status, 1) << out;
    // "n" and "q" both count as declined. The line ends in \r\n because the terminal turns each
    // newline into that pair; the runs without a terminal show a plain \n.
    EXPECT_NE(out.find("— 1 fixed, 2 declined\r\n"), std::string::npos) << out;
    size_t questions = 0;
    for (size_t at = out.find("apply?"); at != std::string::npos; at = out.find("apply?", at + 1))
        ++questions;
    EXPECT_EQ(questions, 3u);
    // Only the first line may differ: the rest is the sample from its second line on, with the
    // declined faults still in place.
    EXPECT_EQ(kivtest::ReadFile(conf),
              "telemetry false;\n" + kBroken.substr(kBroken.find('\n') + 1));
}

TEST(HealconfE2E, ConvertWritesTheOutputAndChecksIt) {
    kivtest::TempDir dir;
    const std::string json = dir.Write(
        "apps.json", R"({"apps":[{"name":"api","script":"/bin/sh","cwd":"/tmp"}]})", 0600);
    const std::string out = dir.path() + "/out.conf";
    auto r = RunKiv({"convert", json, out});
    // Comes before the expectations, since a build without the conversion cannot meet them.
    if (r.output.find("conversion not built") != std::string::npos)
        GTEST_SKIP() << "the conversion is not linked into this build";
    EXPECT_NE(plain(r.output).find("Wrote 1 worker block(s) → " + out), std::string::npos)
        << r.output;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The output gets its own mode, 0640, and does not take over the 0600 of the input.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto cfg = kiv::config_parser::Load(out);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->GetString("worker:name"), "api");
}

} // namespace

namespace {

TEST(HealconfE2E, WithoutAFileTheSystemConfigurationIsHealed) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const std::string sys = "/etc/kiv/kiv.conf";
    struct stat st {};
    // A configuration that is already there is left alone, since this test overwrites and then
    // deletes the file.
    if (::stat(sys.c_str(), &st) == 0) GTEST_SKIP() << sys << " exists";
    std::filesystem::create_directories("/etc/kiv");
    { std::ofstream(sys) << "telemetry off;\n"; }
    ::chmod(sys.c_str(), 0600);
    auto r = RunKiv({"healconf", "--yes"});
    // The result and the backup names are collected first and the files removed before anything is
    // checked. A file left behind would make the next run skip itself.
    const std::string healed = kivtest::ReadFile(sys);
    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator("/etc/kiv"))
        if (e.path().filename().string().starts_with("kiv.conf.bak-")) backups.push_back(e.path());
    for (const auto& b : backups)
        std::filesystem::remove(b);
    std::filesystem::remove(sys);
    // The only fault has a fix, so nothing is left over and the status is 0, unlike with the
    // larger sample.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(healed, "telemetry false;\n");
    EXPECT_EQ(backups.size(), 1u);
    // For the system file the advice is `reload`, not `load` with a path.
    EXPECT_TRUE(kivtest::Plain(r.output).ends_with("  → apply with sudo kiv reload\n")) << r.output;
}

} // namespace

namespace {

// Root converting a user's JavaScript ecosystem file, by `convert` or `healconf`: her code
// runs as her, never as root.
TEST(HealconfE2E, RootEvaluatesAUsersEcosystemFileAsThatUser) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
    const auto user = kivtest::EnsureUser("kivnode");
    kivtest::TempDir dir;
    const std::string proj = dir / "proj";
    ASSERT_EQ(::mkdir(proj.c_str(), 0755), 0);
    // The script writes `who` next to itself, so the directory must belong to the user for that to
    // work when node runs as her.
    ASSERT_EQ(::chown(proj.c_str(), user.uid, user.gid), 0);
    const std::string file =
        dir.Write("proj/ecosystem.config.js",
                  "require('fs').writeFileSync(__dirname + '/who', 'uid=' + process.getuid());\n"
                  "module.exports = {apps: [{name: 'api', script: 'app.js'}]};\n");
    // The file was written by root, so it has to be handed over; the notice expected below names
    // this user as its owner.
    ASSERT_EQ(::chown(file.c_str(), user.uid, user.gid), 0);
    for (const char* command : {"convert", "healconf"}) {
        SCOPED_TRACE(command);
        // Without this the second round could pass on the file left by the first.
        std::filesystem::remove(proj + "/who");
        auto r = RunKiv({command, file});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(plain(r.output).starts_with("# " + file +
                                                " is kivnode's: node evaluates it as kivnode, "
                                                "not as root\n"))
            << r.output;
        // The script records the uid it really ran under; run as root it would write uid=0.
        EXPECT_EQ(kivtest::ReadFile(proj + "/who"), "uid=" + std::to_string(user.uid));
    }
}

} // namespace
