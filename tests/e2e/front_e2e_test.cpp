// Listeners through the real binary: a worker run by the client whose child speaks the
// connector frames, reached over TCP on IPv4 and IPv6, a unix socket and UDP, and under TLS
// with client certificates checked against a CA made here. Then messaging between the
// children of users of one root daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/children/child_frames.hpp"
#include "run.hpp"
#include "sockets.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using kivtest::DaemonReaper;
using kivtest::RunKiv;

// Starts workers through the client and judges them from outside, by the daemon log, the record
// files their children write and the sockets themselves. The first two tests pick free ports, wait
// until the log announces the listeners, and only then connect. The third drives its children
// through fifos and polls their records. Daemon and children work on their own time, so results
// are polled for up to 20 seconds, and the absence of a message is checked only after a flush has
// shown that earlier frames were handled.
constexpr const char* kDaemonLog = "/var/log/kiv.log";

std::string frameChild() {
    return KIV_FRAME_CHILD;
}

// The whole file is read again on each try and stripped by Plain before the search, so a needle
// must be plain text. It should also be specific, with a port or socket name where there is one,
// because lines already in the log match too.
bool logHas(const std::string& needle) {
    return kivtest::Eventually(
        [&] {
            return kivtest::Plain(kivtest::ReadFile(kDaemonLog)).find(needle) != std::string::npos;
        },
        20s);
}

// A port nothing listens on right now (of this private network).
uint16_t freePort(int family, int type) {
    const int fd = ::socket(family, type, 0);
    // Zeroing leaves the port at 0, which makes bind pick a free one. TCP and UDP have separate
    // port spaces, so `type` must be the one the listener will use.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << "bind to loopback";
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname fills in the chosen port in network byte order. Without ntohs, port 8080 (bytes
    // 1F 90) would read as 36895 on a little-endian machine.
    const uint16_t port = family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::close(fd);
    return port;
}

// A connection as a plain descriptor (the caller closes it); -1 when refused.
int dial(int family, const std::string& where, uint16_t port) {
    // For AF_UNIX `where` is the socket's path and the port is ignored; otherwise it is a numeric
    // address. release() takes the descriptor out of its owning wrapper, which would otherwise
    // close it on return.
    return (family == AF_UNIX ? kivtest::ConnectUnix(where) : kivtest::DialTCP(port, where.c_str()))
        .release();
}

std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
    // index into the table. Each byte becomes two lowercase digits, high half first, so "dgram"
    // becomes 646772616d.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(FrontE2E, AWorkerIsReachedOverTCPUnixAndUDP) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    DaemonReaper reaper;
    kivtest::TempDir dir;
    const std::string rec = dir / "frames.log";
    const std::string sock = dir / "fr.sock";
    const uint16_t p4 = freePort(AF_INET, SOCK_STREAM), p6 = freePort(AF_INET6, SOCK_STREAM),
                   pu = freePort(AF_INET, SOCK_DGRAM);
    const std::string u4 = "tcp://127.0.0.1:" + std::to_string(p4);
    const std::string u6 = "tcp://[::1]:" + std::to_string(p6);
    const std::string uu = "udp://127.0.0.1:" + std::to_string(pu);
    // The last two URLs are bad on purpose, one without a scheme and one with an unsupported type.
    // The run must still exit with 0 and open the other four; the complaints appear only in the
    // daemon log.
    auto run = RunKiv({"run", frameChild(), rec, "echo", "-name", "fr", "-server", u4, "-server",
                       u6, "-server", "tcp://unix:" + sock, "-server", uu, "-server", "localhost:1",
                       "-server", "https://127.0.0.1:1"},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    // The log names a unix socket by its file name alone, although the URL carries the full path.
    // This wait is an ASSERT because everything below needs the listeners.
    ASSERT_TRUE(logHas("listening on fr.sock (tcp)")) << kivtest::ReadFile(kDaemonLog);
    EXPECT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(p4) + " (tcp)"));
    EXPECT_TRUE(logHas("listening on [::1]:" + std::to_string(p6) + " (tcp)"));
    EXPECT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(pu) + " (udp)"));
    EXPECT_TRUE(logHas("missing :// in server URL: localhost:1"));
    EXPECT_TRUE(logHas("unsupported server type \"https\" (supported: http, ws, tcp, udp)"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(sock.c_str(), &st));
    // The mask drops the file type bits from st_mode. Connecting to a unix socket on Linux takes
    // write permission on it, so 0666 admits every user who can reach the directory.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    struct Way {
        int family;
        std::string where;
        uint16_t port;
    };
    for (const Way& way :
         {Way{AF_INET, "127.0.0.1", p4}, Way{AF_INET6, "::1", p6}, Way{AF_UNIX, sock, 0}}) {
        SCOPED_TRACE(way.where);
        const int fd = dial(way.family, way.where, way.port);
        ASSERT_GE(fd, 0);
        ::send(fd, "hello", 5, MSG_NOSIGNAL);
        EXPECT_EQ(kivtest::ReadN(fd, 5, 20s), "hello") << "echoed by the child";
        ::send(fd, "!close", 6, MSG_NOSIGNAL);
        bool closed = false;
        // The empty result shows that "!close" was not echoed like "hello". Silence alone would
        // look the same, so `closed` is checked as well.
        EXPECT_EQ(kivtest::ReadUntilClosed(fd, &closed, 20s), "");
        EXPECT_TRUE(closed) << "closed by the child";
        ::close(fd);
    }
    // No reply is awaited here. The datagram is with the kernel once sendto returns, so the socket
    // can be closed at once; the proof of arrival is the child's record.
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(pu);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(u, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(u);

    // The child saw every session: its connect frames name the listener, a datagram comes
    // with its sender, and each session ends with connectionClosed.
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            // The two strings stand for the connect frame and the data, which the record holds in
            // hex. Waiting for both makes the single read below complete enough for the address
            // checks.
            const std::string r = kivtest::ReadFile(rec);
            return r.find("\"protocol\":\"udp\"") != std::string::npos &&
                   r.find(hexOf("dgram")) != std::string::npos;
        },
        20s))
        << kivtest::ReadFile(rec);
    const std::string r = kivtest::ReadFile(rec);
    // The closing quote is part of the match, so a URL ending in :4000 is not satisfied by one
    // ending in :40001.
    for (const auto& url : {u4, u6, "tcp://unix:" + sock, uu})
        EXPECT_NE(r.find("\"server_address\":\"" + url + "\""), std::string::npos) << url;
    // Only the prefix can be compared, since the kernel chooses the client's port.
    EXPECT_NE(r.find("\"remoteAddress\":\"127.0.0.1:"), std::string::npos);
    // Three stream sessions and one datagram session make four. The last needs the wait most:
    // closing a UDP socket sends nothing, so the daemon has to end that session by itself.
    EXPECT_TRUE(kivtest::Eventually(
        [&] {
            const std::string now = kivtest::ReadFile(rec);
            size_t n = 0;
            for (size_t at = now.find("connectionClosed"); at != std::string::npos;
                 at = now.find("connectionClosed", at + 1))
                ++n;
            return n == 4;
        },
        20s))
        << kivtest::ReadFile(rec);

    // A stopped worker listens nowhere and leaves no socket file; a start opens all again.
    auto stop = RunKiv({"stop", "fr"}, {}, 20000);
    ASSERT_EQ(stop.status, 0) << stop.output;
    EXPECT_LT(dial(AF_INET, "127.0.0.1", p4), 0);
    EXPECT_NE(0, ::stat(sock.c_str(), &st));
    auto start = RunKiv({"start", "fr"}, {}, 20000);
    ASSERT_EQ(start.status, 0) << start.output;
    // The start command may return before the child and its listeners are up, so the socket is
    // probed until a connection succeeds. Each probe is closed again, or the retries would leave
    // sessions open.
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            const int fd = dial(AF_UNIX, sock, 0);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        20s));
    const int again = dial(AF_INET, "127.0.0.1", p4);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
}

TEST(FrontE2E, TLSWithClientCertificatesFromATestCA) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    namespace ssl = boost::asio::ssl;
    using boost::asio::ip::tcp;
    DaemonReaper reaper;
    kivtest::TempDir dir;
    // One CA signs both sides: the daemon gets it as -tls_ca to check clients, and the test client
    // puts it in its store to check the server.
    const auto ca = kivtest::makeCA();
    const auto server = kivtest::signedBy(ca, "server", "IP:127.0.0.1", false);
    const auto client = kivtest::signedBy(ca, "client", nullptr, true);
    const std::string cert = dir.Write("srv.pem", kivtest::pemOf(server.cert.get()));
    const std::string key = dir.Write("srv.key", kivtest::pemOf(server.key.get()), 0600);
    const std::string caFile = dir.Write("ca.pem", kivtest::pemOf(ca.cert.get()));
    const uint16_t port = freePort(AF_INET, SOCK_STREAM);
    auto run = RunKiv({"run", frameChild(), dir / "frames.log", "echo", "-name", "tl", "-server",
                       "tcp://127.0.0.1:" + std::to_string(port), "-tls_cert", cert, "-tls_key",
                       key, "-tls_ca", caFile},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    // The "tls" in the message shows that the certificate options took effect; a plain listener
    // logs "(tcp)" alone.
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(port) + " (tcp tls)"))
        << kivtest::ReadFile(kDaemonLog);

    // Trusts only the test CA; `own` is its certificate, if any. True when bytes went there
    // and back.
    auto roundTrip = [&](const kivtest::Identity* own) {
        boost::asio::io_context io;
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_verify_mode(ssl::verify_peer);
        // OpenSSL takes its own reference to the certificates and the key it is given here, so
        // `ca` and `own` keep theirs and can be used for another call.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), ca.cert.get());
        if (own) {
            // The certificate goes in before the key, so that OpenSSL can check that the key
            // belongs to it.
            SSL_CTX_use_certificate(ctx.native_handle(), own->cert.get());
            SSL_CTX_use_PrivateKey(ctx.native_handle(), own->key.get());
        }
        ssl::stream<tcp::socket> s(io, ctx);
        boost::system::error_code ec;
        s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) s.handshake(ssl::stream_base::client, ec);
        // Each step is skipped once `ec` is set. The handshake alone proves little: in TLS 1.3 the
        // client can finish it before the server has rejected a missing certificate, and the
        // refusal then shows up only in the write or the read.
        if (!ec) boost::asio::write(s, boost::asio::buffer("ping", 4), ec);
        std::string got(4, '\0');
        if (!ec) boost::asio::read(s, boost::asio::buffer(got), ec);
        return !ec && got == "ping";
    };
    EXPECT_FALSE(roundTrip(nullptr)) << "a client without a certificate is refused";
    // Success on the same port shows that the refusal above was due to the missing certificate and
    // not to a broken listener.
    EXPECT_TRUE(roundTrip(&client));
}

// A messaging child of a worker its user ran herself: the test writes what it sends into its
// command file and reads the headers it got from its record.
class UserKid {
public:
    // The order matters: the files must exist and belong to the user before the worker starts,
    // because their mode is 0600 and the child opens them as that user. The directory must let her
    // pass through to them.
    UserKid(const kivtest::TempDir& dir, const std::string& name, const kivtest::TestUser& user,
            std::vector<std::string> opts)
        : rec_(dir.path() + "/" + name + ".rec"), fifo_(dir.path() + "/" + name + ".fifo") {
        ::mkfifo(fifo_.c_str(), 0600);
        ::close(::open(rec_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (const std::string& f : {rec_, fifo_})
            EXPECT_EQ(::chown(f.c_str(), user.uid, user.gid), 0) << f;
        // Opening a fifo for writing only would block until the child opened it for reading. On
        // Linux O_RDWR returns at once, and while it is held the child sees no end of input
        // between two messages.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        std::vector<std::string> args{"run", KIV_MSG_CHILD, rec_, fifo_, "accept", "-name", name};
        args.insert(args.end(), opts.begin(), opts.end());
        const auto r = kivtest::Kiv(args, &user);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    ~UserKid() { ::close(fd_); }
    UserKid(const UserKid&) = delete;
    UserKid& operator=(const UserKid&) = delete;

    // Returns once the fifo has taken the frame, without waiting for the child. The fifo keeps the
    // order of the frames, which flush relies on.
    void send(const boost::json::object& header) {
        kivchild::writeAll(fd_, kivchild::encode(boost::json::serialize(header), ""));
    }
    // The headers of the frames of `type` it got.
    std::vector<boost::json::object> got(std::string_view type) const {
        // Reads the whole record each time, so frames returned by an earlier call come back again,
        // in the order they were recorded.
        std::vector<boost::json::object> out;
        std::istringstream in(kivtest::ReadFile(rec_));
        for (std::string line; std::getline(in, line);) {
            // A record line is the header as JSON, a tab, then the rest. A line without a tab may
            // still be in the middle of being written, and parsing half a header would throw.
            if (line.find('\t') == std::string::npos) continue;
            auto h = boost::json::parse(line.substr(0, line.find('\t'))).as_object();
            const auto* t = h.if_contains("_type");
            if (t && t->is_string() && t->get_string() == type) out.push_back(std::move(h));
        }
        return out;
    }
    // The first header of `type` whose `key` ends with `suffix`.
    std::optional<boost::json::object> waitFor(std::string_view type, std::string_view key = "",
                                               std::string_view suffix = "") const {
        std::optional<boost::json::object> found;
        kivtest::Eventually(
            [&] {
                for (auto& h : got(type)) {
                    const auto* v = h.if_contains(key);
                    // An empty key takes the first frame of the type. Comparing the end lets a
                    // caller find an id that gained a prefix on its way: a request sent as "r1"
                    // reaches the listener as something ending in ":r1".
                    if (key.empty() || (v && v->is_string() && v->get_string().ends_with(suffix))) {
                        found = std::move(h);
                        return true;
                    }
                }
                return false;
            },
            20s);
        // Empty when nothing matched within the 20 seconds; callers must check before they use it.
        return found;
    }
    // A request nobody listens to is answered at once: once its answer is in, the daemon has
    // handled what the child sent before it, and the child has read what came before it.
    void flush(const std::string& rid) {
        // `rid` must be new for this child, since waitFor looks through the whole record and an
        // older answer with the same id would end the wait at once.
        send({{"_command", "ipc_request"}, {"channel", "nobody"}, {"_rid", rid}});
        EXPECT_TRUE(waitFor("ipc_reply", "_rid", rid)) << rid;
    }

private:
    std::string rec_, fifo_;
    int fd_ = -1;
};

// Two users' children listen on one channel of the root daemon: alice's messages, requests
// and streams reach her own listener only, and bob's answer to her request is not taken.
TEST(FrontE2E, UsersChildrenMessageOnlyTheirOwn) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    if (!::getgrnam("kiv") && std::system("groupadd --system kiv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot create the kiv group";
    kivtest::TestUser alice = kivtest::EnsureUser("kivmsgea"),
                      bob = kivtest::EnsureUser("kivmsgeb");
    // Must be set before any UserKid is made, because that uses the gid both for its files and for
    // running the client. The lookup cannot come back empty here: the group existed or was just
    // created.
    alice.gid = bob.gid = ::getgrnam("kiv")->gr_gid; // the clients reach /run/kiv through it
    kivtest::TempDir dir;
    // The users may pass through the directory to files they know by name, but not list it or
    // create files in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    DaemonReaper reaper;
    ASSERT_EQ(kivtest::Kiv({"version"}).status, 0); // root's daemon, which the users reach
    UserKid listener(dir, "alicel", alice, {"-listen", "ch"});
    UserKid sender(dir, "alices", alice, {});
    UserKid other(dir, "bobl", bob, {"-listen", "ch"});

    sender.send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "hello"}});
    sender.send(
        {{"_command", "ipc_request"}, {"channel", "ch"}, {"_rid", "r1"}, {"timeout", 20000}});
    ASSERT_TRUE(listener.waitFor("ipc_message", "data", "hello"));
    const auto asked = listener.waitFor("ipc_message", "_rid", ":r1");
    ASSERT_TRUE(asked);
    // This is the full id as the listener received it, prefix included. Bob is handed the very
    // same one, so his reply cannot fail merely for naming a wrong request.
    const boost::json::value key = asked->at("_rid");
    other.send({{"_command", "ipc_reply"}, {"_rid", key}, {"data", "forged"}});
    // Makes sure the daemon has handled the forged reply while the request is still open. Without
    // it the genuine reply could arrive first and the test would prove nothing.
    other.flush("f1");
    listener.send({{"_command", "ipc_reply"}, {"_rid", key}, {"data", "mine"}});
    const auto answer = sender.waitFor("ipc_reply", "_rid", "r1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("data"), "mine");

    sender.send({{"_command", "stream_open"}, {"channel", "ch"}, {"_sid", "s1"}});
    ASSERT_TRUE(sender.waitFor("stream_opened"));
    // The first flush shows that the daemon has handled the stream_open, the second that bob's
    // child has recorded whatever was sent to it before. Only then does an empty result for him
    // mean something.
    sender.flush("f2");
    other.flush("f3");
    for (const char* never : {"ipc_message", "stream_request", "stream_attached"})
        EXPECT_TRUE(other.got(never).empty()) << never;
    // Two children listen on a channel called "ch"; a single frame shows that only one of them was
    // joined to the stream.
    EXPECT_EQ(sender.got("stream_attach").size(), 1u);
}

} // namespace
