// The client of the listener benchmark.
//   front_client echo PORT MIB    sends MIB mebibytes through an echo and prints MB/s
//   front_client idle PORTS N     opens N connections, prints "ready", holds them until stdin
//                                 ends
//   front_client heads PORTS N    as idle, each connection having sent part of a request head
//   front_client tls PORTS N      as idle, each connection a finished TLS handshake
// PORTS is one port or several separated by commas; the connections go to them in turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    for (long i = 0; i < n; ++i) {
        if (!open(i)) {
            std::fprintf(stderr, "connection %ld failed: %s\n", i, std::strerror(errno));
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const long n = std::atol(argv[3]);
    if (mode == "idle" || mode == "heads" || mode == "tls") {
        const std::vector<uint16_t> ports = portList(argv[2]);
        std::vector<int> fds;
        SSL_CTX* ctx = mode == "tls" ? SSL_CTX_new(TLS_client_method()) : nullptr;
        std::vector<SSL*> sessions;
        const std::string head = "GET / HTTP/1.1\r\nHost: bench\r\n"; // no blank line yet
        return holdConnections(n, [&](long i) {
            const int fd = dialLoopback(ports[static_cast<size_t>(i) % ports.size()]);
            if (fd < 0) return false;
            fds.push_back(fd);
            if (mode == "heads")
                return ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
            if (!ctx) return true;
            SSL* ssl = SSL_new(ctx);
            sessions.push_back(ssl);
            SSL_set_fd(ssl, fd);
            return SSL_connect(ssl) == 1;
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
