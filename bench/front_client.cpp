// The client of the listener benchmark.
//   front_client echo PORT MIB    sends MIB mebibytes through an echo and prints MB/s
//   front_client idle PORTS N     opens N connections, prints "ready", holds them until stdin
//                                 ends
//   front_client heads PORTS N    as idle, each connection having sent part of a request head
//   front_client tls PORTS N      as idle, each connection a finished TLS handshake
//   front_client ws PORTS N       as idle, each connection an open WebSocket session (101 read)
//   front_client wss PORTS N      as ws, under TLS
//   front_client wsecho PORT N    one WebSocket session, N round trips of a short text message
//                                 one after another; prints their median in microseconds
// PORTS is one port or several separated by commas; the connections go to them in turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dial.hpp"

namespace {

std::vector<uint16_t> portList(const char* text) {
    std::vector<uint16_t> ports;
    for (const char* p = text; *p;) {
        ports.push_back(static_cast<uint16_t>(std::strtoul(p, nullptr, 10)));
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return ports;
}

// Holds `n` connections made by `open` (false when one failed) until stdin ends.
template <class Open> int holdConnections(long n, Open open) {
    // A server out of descriptors leaves the next connection in its backlog unanswered; the
    // sessions opened so far are still held and counted.
    for (long i = 0; i < n; ++i) {
        if (!open(i)) {
            std::fprintf(stderr, "connection %ld failed: %s\n", i, std::strerror(errno));
            break;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// The upgrade request every WebSocket session of the client starts with.
constexpr std::string_view kUpgrade = "GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Reads through `read` until the head of the 101 answer is in; false when it is not a 101.
template <class Read> bool read101(Read read) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
        if (read(&c, 1) != 1) return false;
        got += c;
    }
    return got.starts_with("HTTP/1.1 101");
}

// A final masked text frame (a client must mask).
std::string maskedText(std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | payload.size()); // below 126
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

int wsEcho(uint16_t port, long rounds) {
    const int fd = dialLoopback(port);
    if (fd < 0) return 1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::write(fd, kUpgrade.data(), kUpgrade.size()) != static_cast<ssize_t>(kUpgrade.size()) ||
        !read101([&](char* p, size_t n) { return ::read(fd, p, n); }))
        return 1;
    const std::string payload = "ping-pong-0123456789abcdef";
    const std::string frame = maskedText(payload);
    const size_t want = 2 + payload.size(); // the echo comes unmasked
    std::vector<double> us;
    std::vector<char> buf(4096);
    for (long i = 0; i < rounds + 100; ++i) { // the first 100 warm the path up
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 1;
        size_t got = 0;
        while (got < want) {
            const ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r <= 0) return 1;
            got += static_cast<size_t>(r);
        }
        const double d =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
        if (i >= 100) us.push_back(d);
    }
    ::close(fd);
    std::sort(us.begin(), us.end());
    std::printf("%.1f\n", us[us.size() / 2]);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const long n = std::atol(argv[3]);
    if (mode == "wsecho") return wsEcho(port, n);
    if (mode == "idle" || mode == "heads" || mode == "tls" || mode == "ws" || mode == "wss") {
        const std::vector<uint16_t> ports = portList(argv[2]);
        std::vector<int> fds;
        const bool tls = mode == "tls" || mode == "wss";
        SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
        std::vector<SSL*> sessions;
        const std::string head = "GET / HTTP/1.1\r\nHost: bench\r\n"; // no blank line yet
        return holdConnections(n, [&](long i) {
            const int fd = dialLoopback(ports[static_cast<size_t>(i) % ports.size()]);
            if (fd < 0) return false;
            fds.push_back(fd);
            const timeval answerWithin{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answerWithin, sizeof answerWithin);
            if (mode == "heads")
                return ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
            if (mode == "ws")
                return ::write(fd, kUpgrade.data(), kUpgrade.size()) ==
                           static_cast<ssize_t>(kUpgrade.size()) &&
                       read101([&](char* p, size_t k) { return ::read(fd, p, k); });
            if (!ctx) return true;
            SSL* ssl = SSL_new(ctx);
            sessions.push_back(ssl);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) return false;
            if (mode == "tls") return true;
            return SSL_write(ssl, kUpgrade.data(), static_cast<int>(kUpgrade.size())) ==
                       static_cast<int>(kUpgrade.size()) &&
                   read101([&](char* p, size_t k) {
                       return static_cast<ssize_t>(SSL_read(ssl, p, static_cast<int>(k)));
                   });
        });
    }
    const int fd = dialLoopback(port);
    if (fd < 0) return 1;
    const size_t total = static_cast<size_t>(n) << 20;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::string chunk(65536, 'x');
        size_t sent = 0;
        while (sent < total) {
            const ssize_t w = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
            if (w <= 0) return;
            sent += static_cast<size_t>(w);
        }
    });
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < total) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    writer.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    if (got < total) return 1;
    std::printf("%.1f\n", static_cast<double>(total) / 1e6 / s);
    return 0;
}
