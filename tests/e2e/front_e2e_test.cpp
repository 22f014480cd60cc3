// Listeners through the real binary: a worker run by the client whose child speaks the
// connector frames, reached over TCP on IPv4 and IPv6, a unix socket and UDP, and under TLS
// with client certificates checked against a CA made here.
#include <arpa/inet.h>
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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "run.hpp"
#include "sockets.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using kivtest::DaemonReaper;
using kivtest::RunKiv;

constexpr const char* kDaemonLog = "/var/log/kiv.log";

std::string frameChild() {
    return KIV_FRAME_CHILD;
}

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
    const uint16_t port = family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::close(fd);
    return port;
}

// A connection as a plain descriptor (the caller closes it); -1 when refused.
int dial(int family, const std::string& where, uint16_t port) {
    return (family == AF_UNIX ? kivtest::ConnectUnix(where) : kivtest::DialTCP(port, where.c_str()))
        .release();
}

std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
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
    auto run = RunKiv({"run", frameChild(), rec, "echo", "-name", "fr", "-server", u4, "-server",
                       u6, "-server", "tcp://unix:" + sock, "-server", uu, "-server", "localhost:1",
                       "-server", "https://127.0.0.1:1"},
                      {}, 20000);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(logHas("listening on fr.sock (tcp)")) << kivtest::ReadFile(kDaemonLog);
    EXPECT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(p4) + " (tcp)"));
    EXPECT_TRUE(logHas("listening on [::1]:" + std::to_string(p6) + " (tcp)"));
    EXPECT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(pu) + " (udp)"));
    EXPECT_TRUE(logHas("missing :// in server URL: localhost:1"));
    EXPECT_TRUE(logHas("unsupported server type \"https\" (supported: http, ws, tcp, udp)"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(sock.c_str(), &st));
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
        EXPECT_EQ(kivtest::ReadUntilClosed(fd, &closed, 20s), "");
        EXPECT_TRUE(closed) << "closed by the child";
        ::close(fd);
    }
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
            const std::string r = kivtest::ReadFile(rec);
            return r.find("\"protocol\":\"udp\"") != std::string::npos &&
                   r.find(hexOf("dgram")) != std::string::npos;
        },
        20s))
        << kivtest::ReadFile(rec);
    const std::string r = kivtest::ReadFile(rec);
    for (const auto& url : {u4, u6, "tcp://unix:" + sock, uu})
        EXPECT_NE(r.find("\"server_address\":\"" + url + "\""), std::string::npos) << url;
    EXPECT_NE(r.find("\"remoteAddress\":\"127.0.0.1:"), std::string::npos);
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
    ASSERT_TRUE(logHas("listening on 127.0.0.1:" + std::to_string(port) + " (tcp tls)"))
        << kivtest::ReadFile(kDaemonLog);

    // Trusts only the test CA; `own` is its certificate, if any. True when bytes went there
    // and back.
    auto roundTrip = [&](const kivtest::Identity* own) {
        boost::asio::io_context io;
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_verify_mode(ssl::verify_peer);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), ca.cert.get());
        if (own) {
            SSL_CTX_use_certificate(ctx.native_handle(), own->cert.get());
            SSL_CTX_use_PrivateKey(ctx.native_handle(), own->key.get());
        }
        ssl::stream<tcp::socket> s(io, ctx);
        boost::system::error_code ec;
        s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) s.handshake(ssl::stream_base::client, ec);
        if (!ec) boost::asio::write(s, boost::asio::buffer("ping", 4), ec);
        std::string got(4, '\0');
        if (!ec) boost::asio::read(s, boost::asio::buffer(got), ec);
        return !ec && got == "ping";
    };
    EXPECT_FALSE(roundTrip(nullptr)) << "a client without a certificate is refused";
    EXPECT_TRUE(roundTrip(&client));
}

} // namespace
