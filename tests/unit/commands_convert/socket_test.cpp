// The daemon's `convert` over a real control socket and the real dispatcher: root converts
// inline JSON and files, a caller who is not root is refused by the socket's credentials.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/convert.hpp"
#include "control/frames.hpp"
#include "daemon/server.hpp"
#include "handlers/handlers.hpp"
#include "sockets.hpp"
#include "support.hpp"

namespace {

// The status stays -1 when connecting or sending fails, so a broken connection cannot pass for an
// answer of 0 or 1.
struct Reply {
    int status = -1;
    std::string text;
};

class ConvertSocket : public ::testing::Test {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        runDir = dir / "run";
        path = runDir + "/kiv.sock";
        auto fd = kiv::daemon::listenControlSocketAt(runDir, path, -1);
        ASSERT_TRUE(fd.ok()) << fd.error();
        // Reachable by anyone, so that the refusal comes from the dispatcher.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        // Connecting needs search permission on the directories and write permission on the
        // socket. Without these modes the caller who is not root would fail in connect, with
        // status -1 and no reply to check.
        ASSERT_EQ(::chmod(runDir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        kiv::daemon::ServerOptions o;
        o.parse = kiv::handlers::ParseCommand;
        srv = std::make_unique<kiv::daemon::ControlServer>(std::move(o));
        srv->Serve(std::move(*fd), false);
    }

    Reply ask(const std::vector<std::string>& args, const std::string& workDir = "/") {
        Reply r;
        kiv::Fd fd = kivtest::ConnectUnix(path);
        if (!fd) {
            r.text = std::string("connect: ") + std::strerror(errno);
            return r;
        }
        // The frame says "root" whoever sends it. The last test sends the same word from another
        // user and is refused, so the word alone grants nothing.
        if (!kivtest::SendAll(fd.get(),
                              kiv::control::requestFrame(80, 24, workDir, "root", "convert", args)))
            return r;
        r.status = kiv::control::ReadReplies(fd.get(), [&](std::string_view t) { r.text += t; });
        return r;
    }

    kivtest::TempDir dir;
    std::string runDir, path;
    // Declared after dir and so destroyed before it: the server goes while the directory with its
    // socket still exists.
    std::unique_ptr<kiv::daemon::ControlServer> srv;
};

const std::string kApps = R"({"apps": [{"name": "web", "script": "app.js"}]})";

} // namespace

TEST_F(ConvertSocket, RootConvertsInlineJSONAndFiles) {
    auto r = ask({"--inline-json", kApps, "eco.json"}, "/srv");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, kiv::commands::ConvertPM2(kApps, "/srv/eco.json", "").text);

    // The lone "{" is not valid JSON, but the missing path is reported first.
    r = ask({"--inline-json", "{"}, "/srv");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "ç196-✗çR- convert --inline-json needs the JSON and the original path\n");

    const std::string src = dir.Write("eco.json", kApps);
    r = ask({"eco.json", "out.conf"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(r.text.starts_with("ç82-✔çR- Wrote ç6-1 workerçR- block(s) → ç6-" +
                                   dir / "out.conf" + "çR-\n"));
    // Built with the file's owner, because the app names no user; the inline case above has no
    // owner to fill in.
    EXPECT_EQ(kivtest::ReadFile(dir / "out.conf"),
              kiv::commands::ConvertPM2(kApps, src, kiv::commands::OwnerName(src)).text);
}

TEST_F(ConvertSocket, CallerWhoIsNotRootIsRefused) {
    const auto user = kivtest::EnsureUser("kivconvert");
    const std::string out = dir / "out.conf";
    // The child gives up root for good, so the parent keeps its rights and the running server. The
    // child reports through exit codes and leaves with _exit, which skips the destructors that
    // would clean up the parent's directory.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups go first and the user last: after setuid the process no longer has the right to
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(10);
        const Reply r = ask({"--inline-json", kApps, "eco.json", out});
        if (r.status != 1) ::_exit(11);
        if (r.text != "ç196-✗çR- ç11-kiv convertçR- needs root\n"
                      "  ç51-→çR- Run it with ç11-sudo kiv convert …çR-\n")
            ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 10 means that root could not be dropped, 11 a wrong status and 12 a wrong text.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see the codes in the test)";
    struct stat st {};
    EXPECT_NE(::lstat(out.c_str(), &st), 0) << "nothing is written for a refused caller";
}
