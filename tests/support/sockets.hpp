// Blocking socket clients for tests: connect, send everything, read with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "safeio/fd.hpp"

namespace kivtest {

namespace detail {

// Milliseconds left until `end`, for poll; 0 once it has passed.
inline int msUntil(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is readable or `end` passes; false on the deadline.
inline bool readableBy(int fd, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const int ms = msUntil(end);
        if (ms == 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

} // namespace detail

// A stream connection to a unix socket: a path, or an abstract name when `name` starts with
// a NUL byte. Invalid when the connect fails (errno tells why).
inline kiv::Fd ConnectUnix(std::string_view name) {
    kiv::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    name = name.substr(0, sizeof sa.sun_path - 1);
    std::memcpy(sa.sun_path, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (!name.empty() && name[0] ? 1 : 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return kiv::Fd();
    return fd;
}

// A TCP connection to `host` (an IPv4 or IPv6 address) and `port`; invalid when refused.
inline kiv::Fd DialTCP(int port, const char* host = "127.0.0.1") {
    const bool v6 = std::strchr(host, ':') != nullptr;
    kiv::Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host, &sa.sin6_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &sa.sin_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) return kiv::Fd();
    return fd;
}

// Sends all of `data`; false when a send fails first (errno tells why). A peer that closed
// gives false, not SIGPIPE.
inline bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What comes until the peer closes or `limit` passes; `closed` tells which.
inline std::string ReadUntilClosed(int fd, bool* closed = nullptr,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    while (detail::readableBy(fd, end)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads until `want` bytes have come; fewer when the peer closes or `limit` passes first.
inline std::string ReadN(int fd, size_t want,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < want && detail::readableBy(fd, end)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// True when the peer closes the connection within `limit`; what it sends first is dropped.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (detail::readableBy(fd, end)) {
        char buf[65536];
        if (::read(fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
}

} // namespace kivtest
