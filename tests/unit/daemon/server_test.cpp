/*
 * Drives the daemon's control server over real unix sockets, and checks the per-uid slot counter
 * and the setup of the socket directory and file beside it. A reply frame is 0x01, the decimal
 * length, 0x02, the text and an end byte: 4 for a partial, 3 or 5 for a final, where 5 reports
 * failure. Start opens the listening socket and hands it to a ControlServer, which passes requests
 * to the dispatcher in ServerOptions; tests then compare raw reply bytes and captured log lines.
 * Start must run before Connect or Ask, because it sets the path they dial.
 */
#include "daemon/server.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "capture.hpp"
#include "control/frames.hpp"
#include "daemon/seams.hpp"
#include "sockets.hpp"
#include "support.hpp"

using namespace kiv;
using namespace kiv::daemon;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Every send here must go through whole.
void sendAll(int fd, std::string_view data) {
    // A failed ASSERT returns from this helper and marks the test failed, but the calling test
    // goes on.
    ASSERT_TRUE(kivtest::SendAll(fd, data)) << std::strerror(errno);
}

// For a connection the server may refuse: the refusal does not wait for the request, so the
// server may close first and the write then fails (EPIPE). Either way the connection ends.
void sendUnlessRefused(int fd, std::string_view data) {
    (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Final frames (end byte 3 or 5) among complete frames at the front of `bytes`.
int countFinals(std::string_view bytes) {
    // Walks frame by frame using the declared length, so a byte 3 or 5 inside the text is not
    // taken for an end byte. For 0x01 "4" 0x02 "one\n" 0x04, sep is 2 and len is 4, so 8 bytes are
    // needed and the end byte sits at index 7. An incomplete frame at the back stops the walk and
    // is left out of the count.
    int n = 0;
    while (bytes.size() >= 3 && bytes[0] == '\x01') {
        size_t sep = bytes.find('\x02');
        if (sep == std::string_view::npos) break;
        // The digits lie between 0x01 and 0x02, hence the length sep - 1. stoul takes no
        // string_view, so they are copied into a string.
        size_t len = std::stoul(std::string(bytes.substr(1, sep - 1)));
        if (bytes.size() < sep + 1 + len + 1) break;
        char end = bytes[sep + 1 + len];
        if (end == 3 || end == 5) ++n;
        bytes.remove_prefix(sep + 1 + len + 1);
    }
    return n;
}

// Reads until `finals` final frames have arrived, the peer closes, or `ms` pass.
std::string readReplies(int fd, int finals = 1, int ms = 3000) {
    std::string got;
    // One deadline covers the whole call; a peer that trickles bytes cannot extend it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int seen = 0;
    char buf[4096];
    while (seen < finals) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to stop.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // Counts again from the start of the buffer, since a frame may have been split over two
        // reads. One read can also bring more than was asked for, and the surplus is returned too,
        // so an unexpected extra frame that arrives with it makes a comparison fail.
        seen = countFinals(got);
    }
    return got;
}

// Builds expected replies with the encoder from the control code; the empty frames in the tests
// are spelled out byte by byte instead.
std::string frame(std::string_view text, uint8_t end) {
    return control::EncodeReplyFrame(text, end);
}

// Put at the front of a text to mark the command as failed. The expected frames still contain it,
// so the server passes the mark on to the client.
const std::string kFail(global::kFailMark);

// A dispatcher whose behaviour is picked by the command word.
bool testParse(std::string_view payload, global::WriteFn w, sync::EventPtr done, int uid, int, int,
               bool known) {
    // The return value tells the server who ends the reply: false means the command is over and
    // the server adds a final frame if none was written, true means the command goes on and writes
    // its own. The second argument of w is true for a partial write and false for the final one.
    auto r = control::SplitRequest(payload);
    if (!r) {
        w(control::kInvalidParameters, false);
        return false;
    }
    const std::string& c = r->Command;
    if (c == "silent") return false;
    if (c == "partials") {
        // No final write follows, so the server has to close the reply itself, with end byte 5
        // because of the mark in the second partial.
        w("one\n", true);
        w(kFail + "two\n", true);
        return false;
    }
    if (c == "markthenok") {
        // The mark is in the partial only; the clean final text after it must still end in 5.
        w(kFail + "bad\n", true);
        w("fine\n", false);
        return false;
    }
    if (c == "finalmark") {
        w(kFail + "bad\n", false);
        return false;
    }
    if (c == "panic") throw std::runtime_error("boom");
    if (c == "whoami") {
        w(std::to_string(uid) + (known ? " known\n" : " unknown\n"), false);
        return false;
    }
    if (c == "stream") {
        // The thread outlives this call, so it captures w and done by value. After its final write
        // it stays blocked on done, which keeps the command running while the test sends another
        // request.
        std::thread([w, done] {
            w("tick\n", true);
            std::this_thread::sleep_for(50ms);
            w("last\n", false);
            done->Wait();
        }).detach();
        return true;
    }
    if (c == "echo") {
        w(r->Params.empty() ? "" : r->Params[0], false);
        return false;
    }
    // Words not handled above, among them "version", the empty command and unknown names, go to
    // the daemon's own dispatcher.
    return DefaultParseCommand(payload, w, done, uid, 0, 0, known);
}

class ServerTest : public ::testing::Test {
protected:
    // A test that brings its own dispatcher keeps it; otherwise testParse is used. The socket is
    // already listening before the server exists, so a client can connect as soon as Start
    // returns. The group argument -1 means that no group is given for the socket.
    void Start(ServerOptions o = {}, bool legacyToo = false) {
        if (!o.parse) o.parse = testParse;
        runDir = dir / "run";
        path = runDir + "/kiv.sock";
        auto fd = listenControlSocketAt(runDir, path, -1);
        ASSERT_TRUE(fd.ok()) << fd.error();
        srv = std::make_unique<ControlServer>(std::move(o));
        srv->Serve(std::move(*fd), legacyToo);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
    Fd Connect() {
        Fd fd = kivtest::ConnectUnix(path);
        EXPECT_TRUE(fd.valid());
        return fd;
    }
    // Opens a new connection per call, so a failed mark from an earlier request cannot colour this
    // reply.
    std::string Ask(const std::string& request, int finals = 1) {
        Fd c = Connect();
        sendAll(c.get(), request);
        return readReplies(c.get(), finals);
    }

    // Members are destroyed in reverse order: the server goes first, while the log capture and the
    // directory holding its socket still exist.
    kivtest::TempDir dir;
    std::string runDir, path;
    LogCapture logs;
    std::unique_ptr<ControlServer> srv;
};

// Stands in for the kernel's answer, so that a test can act as another uid without changing its
// own. Both flags are set, unlike in a default PeerCreds, which the server refuses.
PeerCreds fakeUid(int uid) {
    return PeerCreds{uid, uid, 1, true, true};
}

} // namespace

// Covers how the end byte is chosen: 3 without a failed mark, 5 once one was written, and an empty
// final frame when the command wrote no final text.
TEST_F(ServerTest, EndOfReplyRule) {
    Start();
    struct Case {
        std::string command, reply;
    };
    // The literals are split after \x01 because a hex escape takes in all hex digits that follow;
    // "\x010" would be read as a single character.
    const std::vector<Case> cases = {
        {"silent", "\x01"
                   "0\x02\x03"},
        {"partials", frame("one\n", 4) + frame(kFail + "two\n", 4) + "\x01" + "0\x02\x05"},
        {"markthenok", frame(kFail + "bad\n", 4) + frame("fine\n", 5)},
        {"finalmark", frame(kFail + "bad\n", 5)},
        {"version", frame("Daemon v2.12.0\n", 3)},
        {"", frame("ç64-[ç82-KIVç64-]çR- Kivrunner v2.12.0\n", 3)},
        {"nosuch", frame(kFail + "command nosuch is not available in this build\n", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Ask(control::requestFrame(80, 24, "/", "x", c.command, {})), c.reply);
    }
    // A hand-made request that stops after the size and the directory, with no command field.
    // SplitRequest fails on it, and the answer ends in 3 because its text carries no mark.
    EXPECT_EQ(Ask("\x01"
                  "80 24\x02/\x04"),
              frame("Invalid parameters\n", 3));
}

TEST_F(ServerTest, FailureInsideACommandIsAnswered) {
    Start();
    // The dispatcher throws here. The exception must not escape from the server: the client gets a
    // general text, and the cause goes to the log only.
    EXPECT_EQ(Ask(control::queryFrame("panic")),
              frame("Internal error, command aborted (see daemon log)\n", 3));
    EXPECT_TRUE(logs.Has("CLI command panic: boom\n"));
}

TEST_F(ServerTest, FramesAreCutFromTheStreamAndAnsweredInOrder) {
    Start();
    {
        Fd c = Connect();
        // Both requests go out in one write, so the server has to cut them apart and keep the
        // second for after the first reply.
        sendAll(c.get(), control::queryFrame("version") +
                             control::requestFrame(1, 1, "/", "", "echo", {"second"}));
        EXPECT_EQ(readReplies(c.get(), 2), frame("Daemon v2.12.0\n", 3) + frame("second", 3));
    }
    {
        // One byte per write; the 0x04 comes last.
        Fd c = Connect();
        std::string f = control::requestFrame(1, 1, "/", "", "echo", {"pieces"});
        for (char b : f) {
            sendAll(c.get(), std::string_view(&b, 1));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(readReplies(c.get()), frame("pieces", 3));
    }
    {
        // The failed mark of one reply carries over to later replies on the connection.
        Fd c = Connect();
        // On a connection of its own "silent" ends in 3, as the first case of EndOfReplyRule
        // shows; here it follows a failed command and ends in 5.
        sendAll(c.get(), control::queryFrame("finalmark") + control::queryFrame("silent"));
        EXPECT_EQ(readReplies(c.get(), 2), frame(kFail + "bad\n", 5) + "\x01" + "0\x02\x05");
    }
}

TEST_F(ServerTest, MalformedAndOversizedFramesCloseTheConnection) {
    Start();
    {
        Fd c = Connect();
        // A single wrong byte is not judged yet; the second one makes the server check the start
        // byte and close.
        sendAll(c.get(), "x");
        EXPECT_FALSE(kivtest::ClosedWithin(c.get(), 200ms)) << "one byte waits for more";
        sendAll(c.get(), "y");
        EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 2000ms));
        EXPECT_TRUE(logs.WaitFor("daemon: invalid frame start"));
    }
    {
        Fd c = Connect();
        // A valid start byte and no 0x04 gives a frame that never completes, so the buffer limit
        // alone decides. At exactly kMaxRequestBuffer bytes the connection stays open, and one
        // byte more closes it.
        std::string big(control::kMaxRequestBuffer, 'a');
        big[0] = '\x01';
        sendAll(c.get(), big);
        EXPECT_FALSE(kivtest::ClosedWithin(c.get(), 300ms)) << "exactly 4 MiB is still accepted";
        EXPECT_FALSE(logs.Has("oversized"));
        sendAll(c.get(), "a");
        EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 3000ms));
        EXPECT_TRUE(logs.WaitFor("daemon: oversized command frame dropped"));
    }
}

TEST_F(ServerTest, FirstFrameDeadlineOnly) {
    // Checked on untouched options, because the rest of the test shortens the limit to 300 ms.
    EXPECT_EQ(ServerOptions{}.firstFrameTimeout, 30s) << "the limit the daemon runs with";
    ServerOptions o;
    o.firstFrameTimeout = 300ms;
    Start(std::move(o));
    {
        Fd idle = Connect();
        EXPECT_TRUE(kivtest::ClosedWithin(idle.get(), 3000ms));
        EXPECT_TRUE(logs.WaitFor("daemon read: i/o timeout"));
    }
    Fd c = Connect();
    sendAll(c.get(), control::queryFrame("version"));
    EXPECT_EQ(readReplies(c.get()), frame("Daemon v2.12.0\n", 3));
    // Longer than the 300 ms limit, so a deadline still armed after the first frame would have
    // closed the connection by now.
    std::this_thread::sleep_for(500ms);
    sendAll(c.get(), control::queryFrame("version"));
    EXPECT_EQ(readReplies(c.get()), frame("Daemon v2.12.0\n", 3))
        << "later frames have no time limit";
}

TEST_F(ServerTest, ConnectionWithoutCredentialsIsRefused) {
    ServerOptions o;
    // A default PeerCreds plays the part of a failed credential lookup.
    o.credentials = [](int) { return PeerCreds{}; };
    Start(std::move(o));
    Fd c = Connect();
    sendUnlessRefused(c.get(), control::queryFrame("version"));
    EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 2000ms));
    EXPECT_TRUE(logs.WaitFor("daemon: control connection without peer credentials refused"));
}

TEST_F(ServerTest, PeerCredentialsComeFromTheKernel) {
    Start();
    // No credentials hook is set, so the uid comes from the real lookup and must be that of this
    // process, which is also the client.
    EXPECT_EQ(Ask(control::queryFrame("whoami")),
              frame(std::to_string(::geteuid()) + " known\n", 3));
    // Only unix connections carry credentials.
    int p[2];
    // A pipe is no socket at all, and the socket below is one of the wrong family; both must come
    // back with ok unset.
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(peerCredentials(p[0]).ok);
    ::close(p[0]);
    ::close(p[1]);
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_FALSE(peerCredentials(tcp.get()).ok);
}

// Refusals of one uid are logged at most once a second, with how many there were.
TEST(PeerSlotsTest, RefusalsAreLoggedOnceASecondWithTheirCount) {
    PeerSlots slots;
    // Times are passed in as offsets from one base, so the test covers a whole second without
    // sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slots.RefusalToLog(1000, t0), 1);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(slots.RefusalToLog(1000, t0 + std::chrono::milliseconds(i)), 0);
    EXPECT_EQ(slots.RefusalToLog(2000, t0), 1); // another uid has its own second
    // The 500 refusals held back at 0 to 499 ms plus this one give 501. Reporting them resets the
    // count and starts a new second, so the call 1 ms later returns 0 again.
    EXPECT_EQ(slots.RefusalToLog(1000, t0 + std::chrono::milliseconds(1000)), 501);
    EXPECT_EQ(slots.RefusalToLog(1000, t0 + std::chrono::milliseconds(1001)), 0);
}

TEST_F(ServerTest, ThirtyThirdConnectionOfOneUidIsRefused) {
    // Atomic because the test changes it while the server reads it for new connections.
    std::atomic<int> uid{1000};
    ServerOptions o;
    o.credentials = [&uid](int) { return fakeUid(uid.load()); };
    Start(std::move(o));
    // Keeps the descriptors open, since a closed connection gives its slot back.
    std::vector<Fd> open;
    for (int i = 0; i < kMaxPeerConnections; ++i)
        open.push_back(Connect());
    // Every one is served.
    sendAll(open.back().get(), control::queryFrame("version"));
    // A connect succeeds as soon as the kernel queues it; a reply on the last connection shows
    // that the server has really taken it.
    EXPECT_EQ(readReplies(open.back().get()), frame("Daemon v2.12.0\n", 3));
    Fd extra = Connect();
    EXPECT_TRUE(kivtest::ClosedWithin(extra.get(), 2000ms));
    EXPECT_TRUE(
        logs.WaitFor("daemon: uid 1000 has 32 control connections open — refusing another"));

    open.pop_back();
    // The server notices the close in its own time, so the slot is awaited for up to 100 rounds of
    // 10 ms, about one second.
    for (int i = 0; i < 100 && srv->Slots().Count(1000) == kMaxPeerConnections; ++i)
        std::this_thread::sleep_for(10ms);
    Fd again = Connect();
    sendAll(again.get(), control::queryFrame("version"));
    EXPECT_EQ(readReplies(again.get()), frame("Daemon v2.12.0\n", 3));

    // Another uid has its own count; root has none.
    uid = 0;
    std::vector<Fd> rootConns;
    // 32 + 8 = 40 connections, well past the limit for other users.
    for (int i = 0; i < kMaxPeerConnections + 8; ++i)
        rootConns.push_back(Connect());
    sendAll(rootConns.back().get(), control::queryFrame("version"));
    EXPECT_EQ(readReplies(rootConns.back().get()), frame("Daemon v2.12.0\n", 3));
    EXPECT_EQ(srv->Slots().Count(0), 0);
}

TEST_F(ServerTest, LegacySocketServesRootOnly) {
    std::atomic<int> uid{1000};
    ServerOptions o;
    o.credentials = [&uid](int) { return fakeUid(uid.load()); };
    Start(std::move(o), /*legacyToo=*/true);
    {
        Fd c = Connect();
        sendUnlessRefused(c.get(), control::queryFrame("version"));
        EXPECT_EQ(readReplies(c.get()), "") << "a non-root peer gets no reply";
        EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 1000ms));
    }
    // The hook reads uid for new connections, so the next one counts as root on the same server.
    uid = 0;
    EXPECT_EQ(Ask(control::queryFrame("version")), frame("Daemon v2.12.0\n", 3));
    EXPECT_EQ(srv->Slots().Count(1000), 0) << "legacy connections take no slot";
}

TEST_F(ServerTest, StreamingCommandWritesItsOwnFinalFrame) {
    Start();
    Fd c = Connect();
    sendAll(c.get(), control::queryFrame("stream"));
    // Exactly two frames: as the dispatcher returned true, the server must not add a final frame
    // of its own.
    EXPECT_EQ(readReplies(c.get()), frame("tick\n", 4) + frame("last\n", 3));
    // The connection still reads while the stream runs.
    sendAll(c.get(), control::queryFrame("version"));
    EXPECT_EQ(readReplies(c.get()), frame("Daemon v2.12.0\n", 3));
}

TEST_F(ServerTest, SlowClientNeverBlocksTheWriter) {
    ServerOptions o;
    // The queue limit is 1 MiB and the dispatcher below writes 64 chunks of 64 KiB, 4 MiB in
    // total, while the client reads nothing. Writes must return at once even so, and the client is
    // dropped.
    o.writeStall = 300ms;
    o.maxQueuedReply = 1 << 20;
    std::promise<std::chrono::milliseconds> took;
    o.parse = [&took](std::string_view, global::WriteFn w, sync::EventPtr, int, int, int, bool) {
        // Timed inside the dispatcher, where a blocking write would show; the promise carries the
        // result to the test's thread.
        auto t0 = std::chrono::steady_clock::now();
        std::string chunk(64 * 1024, 'z');
        for (int i = 0; i < 64; ++i)
            w(chunk, true); // 4 MiB, far beyond the queue limit
        w("end\n", false);
        took.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0));
        return false;
    };
    Start(std::move(o));
    Fd c = Connect();
    sendAll(c.get(), control::queryFrame("flood"));
    auto f = took.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_LT(f.get(), 1000ms) << "writes waited on the socket";
    EXPECT_TRUE(logs.WaitFor("control client of uid"));
    EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 3000ms));
}

TEST_F(ServerTest, StalledClientIsDropped) {
    ServerOptions o;
    // The queue limit keeps its default here, so the 8 MiB of replies fit and the stall time alone
    // ends the connection.
    o.writeStall = 2s;
    // Writes that waited on the socket would end only once the stalled client is dropped.
    std::promise<bool> droppedFirst;
    o.parse = [&](std::string_view, global::WriteFn w, sync::EventPtr, int, int, int, bool) {
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 8; ++i)
            w(chunk, true); // fits the queue, not the socket
        w("end\n", false);
        // Looks at the log right after the last write. Had the writes waited for the client, they
        // would return only after the drop was logged, and this would be true.
        droppedFirst.set_value(logs.Has("stopped reading its replies"));
        return false;
    };
    Start(std::move(o));
    Fd c = Connect();
    sendAll(c.get(), control::queryFrame("flood"));
    auto f = droppedFirst.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get()) << "writes waited on the socket";
    EXPECT_TRUE(logs.WaitFor("stopped reading its replies — connection dropped", 10000));
    EXPECT_TRUE(kivtest::ClosedWithin(c.get(), 3000ms));
}

TEST_F(ServerTest, FlushAllWaitsForQueuedReplies) {
    std::promise<void> flushed;
    ServerOptions o;
    ControlServer* self = nullptr;
    o.parse = [&](std::string_view, global::WriteFn w, sync::EventPtr, int, int, int, bool) {
        // Large enough that part of it stays queued while the client is not reading.
        w(std::string(256 * 1024, 'q'), false);
        self->FlushAll(3s);
        flushed.set_value();
        return false;
    };
    Start(std::move(o));
    // The server exists only after Start, and the pointer must be set before the request goes out,
    // because the dispatcher uses it.
    self = srv.get();
    Fd c = Connect();
    sendAll(c.get(), control::queryFrame("x"));
    auto f = flushed.get_future();
    EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout)
        << "FlushAll returned while the reply was still queued";
    // Reading empties the queue, which is what lets FlushAll return.
    std::string got = readReplies(c.get());
    // The frame adds 9 bytes to the text: 0x01, the six digits of 262144, 0x02 and the end byte.
    EXPECT_EQ(got.size(), 256u * 1024 + 9);
    EXPECT_EQ(f.wait_for(3s), std::future_status::ready);
}

TEST(PeerSlots, CountsPerUid) {
    // With a limit of 2, the third request of uid 5 is refused while uid 6 still gets a slot. A
    // refused request takes nothing, so one release brings the count from 2 to 1.
    PeerSlots s(2);
    EXPECT_TRUE(s.acquirePeerSlot(5));
    EXPECT_TRUE(s.acquirePeerSlot(5));
    EXPECT_FALSE(s.acquirePeerSlot(5));
    EXPECT_TRUE(s.acquirePeerSlot(6));
    s.releasePeerSlot(5);
    EXPECT_EQ(s.Count(5), 1);
    s.releasePeerSlot(5);
    s.releasePeerSlot(5); // an extra release does not go negative
    EXPECT_EQ(s.Count(5), 0);
    EXPECT_TRUE(s.acquirePeerSlot(5));
}

// ---- socket files ----

class SocketFileTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    LogCapture logs;
    std::string run = dir / "run";
    std::string sock = dir / "run/kiv.sock";
};

TEST_F(SocketFileTest, StaleSocketIsReplacedLiveOneIsLeftAlone) {
    ASSERT_TRUE(ensureSocketDir(run, -1).ok());
    {
        // A socket file nobody listens on.
        auto fd = listenControlSocketAt(run, sock, -1);
        ASSERT_TRUE(fd.ok()) << fd.error();
    }
    struct stat before {};
    ASSERT_EQ(::lstat(sock.c_str(), &before), 0);
    ASSERT_FALSE(kivtest::ConnectUnix(sock).valid());
    bool marked = false;
    // The callback reports that the path has been claimed. It must run for a stale file and must
    // not run when a live daemon is found.
    auto live = listenControlSocketAt(run, sock, -1, [&] { marked = true; });
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_TRUE(marked);
    struct stat now {};
    ASSERT_EQ(::lstat(sock.c_str(), &now), 0);
    EXPECT_TRUE(kivtest::ConnectUnix(sock).valid()) << "the stale file was not replaced";

    bool marked2 = false;
    auto t0 = std::chrono::steady_clock::now();
    auto second = listenControlSocketAt(run, sock, -1, [&] { marked2 = true; });
    ASSERT_FALSE(second.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(second.error(), "another daemon is already listening on " + sock);
    EXPECT_FALSE(marked2) << "a daemon that finds another must not own its files";
    struct stat after {};
    ASSERT_EQ(::lstat(sock.c_str(), &after), 0);
    // The same inode shows that the live daemon's file was not removed and created again.
    EXPECT_EQ(after.st_ino, now.st_ino);
}

TEST_F(SocketFileTest, RunDirMustBeAnOwnedDirectory) {
    std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = dir / "link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The link points to a proper directory and is still refused: the path itself is examined, not
    // its target.
    auto r = ensureSocketDir(link, -1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), link + " is not a directory");

    // Missing parents are created as well, and the last directory ends up with mode 0750 exactly.
    auto made = ensureSocketDir(dir / "a/b/c", -1);
    ASSERT_TRUE(made.ok()) << made.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Giving a directory to another uid takes root, and the expected message names uid 0, so other
    // users stop here.
    if (::geteuid() != 0) return;
    std::string foreign = dir / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0750), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    auto f = ensureSocketDir(foreign, -1);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(),
              foreign + " is not owned by uid 0 — refusing to put the control socket there");
}

TEST_F(SocketFileTest, RootSharesTheSocketWithTheGroup) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    struct group* g = ::getgrnam("daemon");
    if (!g) GTEST_SKIP() << "no group daemon";
    int gid = static_cast<int>(g->gr_gid);
    auto fd = listenControlSocketAt(run, sock, gid);
    ASSERT_TRUE(fd.ok()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(static_cast<int>(st.st_gid), gid);
    ASSERT_EQ(::lstat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(static_cast<int>(st.st_gid), gid);
    // Has to be checked before the second listen, which runs without a group and does log this
    // text.
    EXPECT_FALSE(logs.Has("does not exist"));
    // Closes the listener, and the unlink after it removes the file, so the next call starts
    // without a socket in place.
    fd->reset();

    ::unlink(sock.c_str());
    auto lone = listenControlSocketAt(run, sock, -1);
    ASSERT_TRUE(lone.ok()) << lone.error();
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(logs.Has("daemon: group ç11-kivçR- does not exist — only root can use the kiv "
                         "CLI (create it: groupadd --system kiv; usermod -aG kiv <user>)"));
}

TEST_F(SocketFileTest, PrivateDaemonKeepsItsOwnGroupWhateverGroupIsOffered) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    auto user = kivtest::EnsureUser("kivsock");
    struct group* g = ::getgrnam("daemon");
    if (!g) GTEST_SKIP() << "no group daemon";
    gid_t other = g->gr_gid;
    std::string home = dir / "priv";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // The child runs as this user and must be able to create the run directory inside.
    ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
    // Root identity is given up in a child, so the test process keeps its own. The child leaves
    // through _exit with a number for the step that failed, which skips the parent's exit handlers
    // and buffered output.
    pid_t child = ::fork();
    if (child == 0) {
        // A member of the offered group: the change would succeed if it were tried.
        gid_t groups[] = {user.gid, other};
        // Groups go first and the uid last, because after setuid the process may no longer change
        // its groups.
        if (::setgroups(2, groups) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(10);
        auto fd =
            listenControlSocketAt(home + "/run", home + "/run/kiv.sock", static_cast<int>(other));
        if (!fd) ::_exit(11);
        struct stat st {};
        if (::lstat((home + "/run/kiv.sock").c_str(), &st) != 0) ::_exit(12);
        if ((st.st_mode & 07777) != 0600) ::_exit(13);
        // The offered group must be ignored, although this user belongs to it.
        if (st.st_gid != user.gid) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: wrong mode, 14: group changed";
}
