// The client of the dashboard benchmark: N WebSocket connections on loopback, each logged in
// the way a browser does it (the password form, then /ws with the session cookie), reading
// everything the server sends.
//   dash_client PORT PASSWORD N            holds N connections; prints "ready" once each has
//                                          its first message, then answers each line "mark" on
//                                          stdin with "BYTES MESSAGES" (the totals received
//                                          over all connections so far); ends with stdin
//   dash_client PORT - N                   the same without the login (a bare WebSocket server)
//   dash_client PORT PASSWORD 1 record FILE K
//                                          writes the first K text messages of one connection
//                                          to FILE, one a line, and ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dial.hpp"

namespace {

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to the end of a response head; what came after it stays in `rest`.
bool readHead(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

// The session cookie a password login hands out; empty when the login failed.
std::string login(uint16_t port, const std::string& password) {
    const int fd = dialLoopback(port);
    if (fd < 0) return {};
    const std::string body = "password=" + password;
    const std::string req = "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string head, rest, cookie;
    if (sendAll(fd, req) && readHead(fd, head, rest)) {
        const std::string key = "kiv_session=";
        if (auto at = head.find(key); at != std::string::npos) {
            at += key.size();
            cookie = head.substr(at, head.find_first_of(";\r", at) - at);
        }
    }
    ::close(fd);
    return cookie;
}

struct Conn {
    int fd = -1;
    std::string buf; // bytes not yet parsed into frames
    long messages = 0;
};

// Opens /ws; the bytes past the 101 head go to `c.buf`.
bool upgrade(Conn& c, uint16_t port, const std::string& cookie) {
    c.fd = dialLoopback(port);
    if (c.fd < 0) return false;
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!cookie.empty()) req += "Cookie: kiv_session=" + cookie + "\r\n";
    req += "\r\n";
    std::string head;
    return sendAll(c.fd, req) && readHead(c.fd, head, c.buf) && head.rfind("HTTP/1.1 101", 0) == 0;
}

// Takes the complete frames off the front of `c.buf`; text payloads go to `sink` when set.
void frames(Conn& c, std::vector<std::string>* sink) {
    size_t pos = 0;
    for (;;) {
        const std::string_view b(c.buf.data() + pos, c.buf.size() - pos);
        if (b.size() < 2) break;
        uint64_t len = static_cast<unsigned char>(b[1]) & 0x7F;
        size_t at = 2;
        if (len >= 126) {
            const size_t n = len == 126 ? 2 : 8;
            if (b.size() < at + n) break;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = (len << 8) | static_cast<unsigned char>(b[at + i]);
            at += n;
        }
        if (b.size() - at < len) break;
        if ((b[0] & 0x0F) == 1) {
            ++c.messages;
            if (sink) sink->emplace_back(b.substr(at, len));
        }
        pos += at + len;
    }
    c.buf.erase(0, pos);
}

// Reads what is ready on `c`; false when the connection ended.
bool pump(Conn& c, long& bytes, std::vector<std::string>* sink) {
    char chunk[65536];
    const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    bytes += n;
    c.buf.append(chunk, static_cast<size_t>(n));
    frames(c, sink);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: dash_client PORT PASSWORD|- N [record FILE K]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string password = argv[2];
    const long n = std::strtol(argv[3], nullptr, 10);
    const bool record = argc == 7 && std::strcmp(argv[4], "record") == 0;

    std::vector<Conn> conns(static_cast<size_t>(n));
    std::vector<std::string> got; // the recorded messages
    long bytes = 0;
    for (auto& c : conns) {
        std::string cookie;
        if (password != "-" && (cookie = login(port, password)).empty()) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        if (!upgrade(c, port, cookie)) {
            std::fprintf(stderr, "websocket upgrade failed\n");
            return 1;
        }
        bytes += static_cast<long>(c.buf.size());
        frames(c, record ? &got : nullptr);
    }

    if (record) {
        const long want = std::strtol(argv[6], nullptr, 10);
        while (static_cast<long>(got.size()) < want)
            if (!pump(conns[0], bytes, &got)) {
                std::fprintf(stderr, "connection ended after %zu messages\n", got.size());
                return 1;
            }
        FILE* f = std::fopen(argv[5], "w");
        if (!f) return 1;
        for (long i = 0; i < want; ++i)
            std::fprintf(f, "%s\n", got[static_cast<size_t>(i)].c_str());
        std::fclose(f);
        return 0;
    }

    std::vector<pollfd> fds(conns.size() + 1);
    fds[0] = {0, POLLIN, 0};
    for (size_t i = 0; i < conns.size(); ++i)
        fds[i + 1] = {conns[i].fd, POLLIN, 0};
    bool ready = false;
    std::string line;
    for (;;) {
        if (!ready) {
            ready = true;
            for (const auto& c : conns)
                ready = ready && c.messages > 0;
            if (ready) {
                std::puts("ready");
                std::fflush(stdout);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (size_t i = 0; i < conns.size(); ++i)
            if (fds[i + 1].revents && !pump(conns[i], bytes, nullptr)) {
                std::fprintf(stderr, "connection %zu ended\n", i);
                return 1;
            }
        if (fds[0].revents) {
            char ch[256];
            const ssize_t r = ::read(0, ch, sizeof ch);
            if (r <= 0) return 0;
            for (ssize_t k = 0; k < r; ++k) {
                if (ch[k] != '\n') {
                    line.push_back(ch[k]);
                    continue;
                }
                if (line == "mark") {
                    long messages = 0;
                    for (const auto& c : conns)
                        messages += c.messages;
                    std::printf("%ld %ld\n", bytes, messages);
                    std::fflush(stdout);
                }
                line.clear();
            }
        }
    }
}
