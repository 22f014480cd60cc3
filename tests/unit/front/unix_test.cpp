// Unix socket listeners: their files (mode, the test dial that protects a live listener,
// removal only while they still belong to the listener), the watchdog's wedge cases, and the
// files of a worker that runs as another user.
#include <sys/stat.h>

#include <fstream>

#include "rig.hpp"
#include "tls_identity.hpp"

namespace kiv::front::test {
namespace {

// Starts real listeners on socket files in a temporary folder and checks both what they leave on
// disk and what they log. Each test fills in the worker's settings through a rig, starts it, then
// compares the surviving listeners, log lines and file state with what it expects. Sockets bound
// by the test itself play the outsiders whose files must survive. Settings have to be in place
// before the rig starts, and stopping it is part of what is tested, since that is when a listener
// removes its own file.
struct Stat {
    bool ok = false;
    struct stat st {};
};
// Uses lstat, so a symlink at the path would be reported itself rather than its target. On failure
// `ok` is false and `st` stays zeroed, so a mode check on a missing file compares against 0.
Stat lstatOf(const std::string& p) {
    Stat s;
    s.ok = ::lstat(p.c_str(), &s.st) == 0;
    return s;
}

// A socket bound at `path` by the test: listening (a live listener) or not (a dead file).
Fd bindAt(const std::string& path, bool listening) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating NUL, so the path has to be shorter than sun_path.
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    // Without listen(), a connect to the file gets ECONNREFUSED, just as with a file whose owner
    // has gone.
    if (listening) {
        EXPECT_EQ(0, ::listen(fd.get(), 8));
    }
    return fd;
}

class UnixTest : public FrontTest {
protected:
    void SetUp() override {
        FrontTest::SetUp();
        // The hook holds its own shared_ptr to the lines, so it does not depend on the fixture's
        // member. Fields are joined by single spaces in the order event, worker, index, pid,
        // detail; the rebind test matches that text.
        workers::SetEventHook([ev = events](std::string_view event, std::string_view worker,
                                            int index, int pid, std::string_view detail) {
            ev->add(std::string(event) + " " + std::string(worker) + " " + std::to_string(index) +
                    " " + std::to_string(pid) + " " + std::string(detail));
        });
    }
    void TearDown() override {
        workers::SetEventHook(nullptr);
        FrontTest::TearDown();
    }
    kivtest::TempDir dir;
    std::shared_ptr<Lines> events = std::make_shared<Lines>();
};

TEST_F(UnixTest, SocketFilesAreTakenOverOnlyWhenDeadAndOnlyWhenSockets) {
    ::mkdir((dir / "app").c_str(), 0755);
    Fd stale = bindAt(dir / "app/stale.sock", false);
    // Closing a bound Unix socket does not remove its file, which is what leaves the stale path
    // behind.
    stale.reset(); // a file left by a listener that is gone
    Fd live = bindAt(dir / "live.sock", true);
    dir.Write("plain.sock", "not a socket");
    Rig rig;
    // The relative URL below resolves against this folder, so stale.sock means app/stale.sock.
    rig.w->Edit()->Path = dir / "app";
    rig.w->Edit()->ServerURLs = {"tcp://unix:stale.sock", "tcp://unix:" + dir / "live.sock",
                                 "tcp://unix:" + dir / "plain.sock", "tcp://127.0.0.1:0"};
    rig.start();
    // Of four URLs, live.sock and plain.sock are refused; the taken-over stale.sock and the TCP
    // port remain.
    ASSERT_EQ(rig.listeners().size(), 2u) << log->joined();
    EXPECT_TRUE(logged("ç2-listeningçR- on ç6-stale.sockçR- ç244-(tcp)çR-"));
    EXPECT_EQ((lstatOf(dir / "app/stale.sock").st.st_mode & 0777), 0666u);
    EXPECT_TRUE(logged("bind live.sock: a live listener already owns this path — not binding "
                       "over it"));
    EXPECT_TRUE(logged("bind plain.sock: " + dir / "plain.sock" +
                       " exists and is not a socket — not removing it"));
    EXPECT_EQ(kivtest::ReadFile(dir / "plain.sock"), "not a socket");
    Fd c = kivtest::ConnectUnix(dir / "app/stale.sock");
    ASSERT_TRUE(rig.kid().waitFrames(1));
    // The child sees the address as configured, still relative, not the resolved path.
    EXPECT_EQ(rig.kid().got[0].str("server_address"), "tcp://unix:stale.sock");

    rig.stop();
    EXPECT_FALSE(lstatOf(dir / "app/stale.sock").ok) << "its own file goes with the listener";
    EXPECT_TRUE(lstatOf(dir / "live.sock").ok);
    rig.stop(); // a second close does nothing
    EXPECT_TRUE(rig.listeners().empty());
}

TEST_F(UnixTest, WedgeReasons) {
    struct Case {
        // `reason` is compared as a prefix, because some reasons go on with details such as the
        // lstat error.
        std::string name, type;
        std::function<void(LiveListener&, const std::string& path)> spoil;
        std::string reason; // empty: left alone
    };
    // Declared ahead of the cases because one of their lambdas captures it by reference.
    std::vector<Fd> keep;
    const std::vector<Case> cases = {
        {"healthy http", "http", [](LiveListener&, const std::string&) {}, ""},
        {"file deleted", "tcp", [](LiveListener&, const std::string& p) { ::unlink(p.c_str()); },
         "socket file is missing (lstat "},
        {"file replaced", "ws",
         [&](LiveListener&, const std::string& p) {
             ::unlink(p.c_str());
             // The new socket does not listen either, yet the expected reason is the replacement,
             // not a refused connection.
             keep.push_back(bindAt(p, false));
         },
         "socket file was replaced — path no longer resolves to this listener"},
        {"http refuses", "http", [](LiveListener& l, const std::string&) { l.shutdown(); },
         "listener refuses connections (ECONNREFUSED on own path)"},
        {"raw tcp is never dialled", "tcp",
         [](LiveListener& l, const std::string&) { l.shutdown(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of kept sockets keeps names apart: it is 0 for the first three cases and 1
        // after the replacement, giving http0, tcp0, ws0, http1 and tcp1.
        const std::string path = dir / (c.type + std::to_string(keep.size()) + ".sock");
        ::unlink(path.c_str());
        Rig rig;
        rig.w->Edit()->ServerURLs = {c.type + "://unix:" + path};
        rig.start();
        const auto l = rig.listeners().at(0);
        c.spoil(*l, path);
        // Asked directly, so the result does not depend on a watchdog tick.
        const std::string got = wedgeReason(*l);
        if (c.reason.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_EQ(got.substr(0, c.reason.size()), c.reason);
    }
}

TEST_F(UnixTest, WatchdogRebindsAMissingFileAndLeavesAForeignListenerAlone) {
    FrontLimits lim;
    // A short period lets the watchdog notice the deleted file soon; it is set before the rig
    // starts.
    lim.watchdogEvery = 50ms;
    SetFrontLimits(lim);
    const std::string path = dir / "w.sock";
    Rig rig;
    rig.w->Edit()->ServerURLs = {"tcp://unix:" + path};
    rig.start();
    ::unlink(path.c_str());
    ASSERT_TRUE(logged("ç2-reboundçR- ç6-w.sockçR- ç244-(watchdog self-heal)çR-")) << log->joined();
    EXPECT_TRUE(logged("ç1-wedged listenerçR- ç6-w.sockçR- (socket file is missing ("));
    // Index -1 and pid 0 stand in the event because it concerns the listener, not a child. A count
    // of 1 also shows that the healed listener is not rebound again.
    EXPECT_EQ(
        events->count("server_rebind web -1 0 addr=" + path + " reason=socket file is missing ("),
        1)
        << events->joined();
    EXPECT_EQ((lstatOf(path).st.st_mode & 0777), 0666u);
    Fd c = kivtest::ConnectUnix(path);
    ASSERT_TRUE(rig.kid().waitFrames(1)) << "the new listener serves";

    // Another process listens at the path now: never stolen, never removed.
    ::unlink(path.c_str());
    // It listens, so a test dial succeeds and the path counts as owned.
    Fd foreign = bindAt(path, true);
    ASSERT_TRUE(logged("rebind w.sock: a live listener owns the path — not stealing it"));
    EXPECT_TRUE(logged("not unlinking w.sock — the path was re-bound by another listener"));
    rig.stop();
    EXPECT_TRUE(lstatOf(path).ok);
    // The file's existence alone would not show whose it is; a successful connect shows that a
    // listener is still behind it.
    Fd again = kivtest::ConnectUnix(path);
    EXPECT_TRUE(again) << "the foreign listener still answers";
}

TEST_F(UnixTest, FilesOfAWorkerRunningAsAnotherUser) {
    // Giving a folder to another user and running a worker as that user both need root.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivfront");
    const std::string own = dir / "own";
    ::mkdir(own.c_str(), 0755);
    ASSERT_EQ(0, ::chown(own.c_str(), user.uid, user.gid));
    // Mode 0755 lets the worker's user enter this folder but not create files in it, so the bind
    // fails here. Opening up the parent folder below keeps that from being the cause.
    const std::string rootOnly = dir / "rootonly";
    ::mkdir(rootOnly.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);

    Rig rig;
    rig.w->Edit()->User = user.name;
    // Neither file exists yet; starting the rig has to create both, and their owner is checked
    // below.
    rig.w->Edit()->TLSCert = own + "/cert.pem";
    rig.w->Edit()->TLSKey = own + "/key.pem";
    rig.w->Edit()->ServerURLs = {"tcp://unix:" + own + "/u.sock",
                                 "tcp://unix:" + rootOnly + "/r.sock", "tcp://127.0.0.1:0"};
    rig.start();
    // Three URLs less the refused r.sock leave two.
    ASSERT_EQ(rig.listeners().size(), 2u) << log->joined();
    EXPECT_TRUE(logged("bind r.sock: listen unix " + rootOnly + "/r.sock: bind: Permission denied"))
        << log->joined();
    for (const auto& p : {own + "/u.sock", own + "/cert.pem", own + "/key.pem"}) {
        SCOPED_TRACE(p);
        const auto s = lstatOf(p);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.st.st_uid, user.uid) << "made with the worker user's credentials";
    }
    // A key the worker's user may not read is refused, even though the daemon could read it.
    const auto srv = kivtest::selfSigned("IP:127.0.0.1");
    // The folder can be searched by anyone, so mode 0600 on the files themselves is what denies
    // the worker's user.
    dir.Write("rootonly/c.pem", kivtest::pemOf(srv.cert.get()), 0600);
    dir.Write("rootonly/k.pem", kivtest::pemOf(srv.key.get()), 0600);
    Rig other;
    other.w->Edit()->User = user.name;
    other.w->Edit()->TLSCert = rootOnly + "/c.pem";
    other.w->Edit()->TLSKey = rootOnly + "/k.pem";
    // A plain TCP port needs no file of its own, so the empty listener list comes from the
    // unreadable certificate files.
    other.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    other.start();
    EXPECT_TRUE(logged("Permission denied")) << log->joined();
    EXPECT_TRUE(other.listeners().empty());
}

} // namespace
} // namespace kiv::front::test
