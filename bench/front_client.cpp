// The client of the listener benchmark.
//   front_client echo PORT MIB   sends MIB mebibytes through an echo and prints MB/s
//   front_client idle PORT N     opens N connections, prints "ready", holds them until stdin ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int dial(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const long n = std::atol(argv[3]);
    if (mode == "idle") {
        std::vector<int> fds;
        for (long i = 0; i < n; ++i) {
            const int fd = dial(port);
            if (fd < 0) {
                std::fprintf(stderr, "connection %ld failed: %s\n", i, std::strerror(errno));
                return 1;
            }
            fds.push_back(fd);
        }
        std::puts("ready");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    const int fd = dial(port);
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
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    if (got < total) return 1;
    std::printf("%.1f\n", static_cast<double>(total) / 1e6 / s);
    return 0;
}
