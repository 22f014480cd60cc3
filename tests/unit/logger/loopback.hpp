// Loopback receivers for the network destinations: UDP, TCP and a minimal HTTP server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "safeio/fd.hpp"

namespace looptest {

// Gives tests real sockets on the loopback address to log to, and lets them read back what
// arrived. The port is left at zero so the kernel picks a free one, which portOf then looks up for
// the address handed to the logger. The datagram receiver reads in the caller's thread, while the
// TCP and HTTP servers each run a background thread that stores data under a mutex, and their wait
// methods poll that data until a deadline. Those threads wake at least every 20 ms when idle, so a
// destructor can set the stop flag and join.
inline kiv::Fd bound(int type) {
    kiv::Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind 127.0.0.1:0 failed");
    return fd;
}

// Asks the kernel for the port it assigned at bind time and converts it from network byte order.
inline int portOf(int fd) {
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    return ntohs(sa.sin_port);
}

// False means a timeout or a failed poll. True can also mean a hangup or an error, which poll
// reports unasked, so callers still check the result of their read. On a listening socket it means
// a connection is waiting.
inline bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Datagram receiver on 127.0.0.1 (AF_INET) or on a unix socket path.
class UDPReceiver {
public:
    UDPReceiver() : fd_(bound(SOCK_DGRAM)) {}
    explicit UDPReceiver(const std::string& unixPath) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // copy() adds no terminator. The zeroed struct and the one byte held back make sure the
        // path ends in a null.
        unixPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("bind " + unixPath + " failed");
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(portOf(fd_.get())); }
    // Returns one datagram per call. An empty datagram gives an empty string, while nullopt means
    // that nothing came in time or the read failed.
    std::optional<std::string> Recv(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        if (!readable(fd_.get(), wait)) return std::nullopt;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no such datagram is cut
        // short.
        char buf[65536];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    kiv::Fd fd_;
};

// Accepts connections in a thread and keeps everything they send.
class TCPReceiver {
public:
    TCPReceiver() : fd_(bound(SOCK_STREAM)) {
        ::listen(fd_.get(), 16);
        // Started last, when the socket is listening and the members that run() uses are all
        // constructed.
        thread_ = std::thread([this] { run(); });
    }
    ~TCPReceiver() {
        // Must come before the join, since run() leaves its loop only on this flag.
        stop_ = true;
        thread_.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(portOf(fd_.get())); }
    // Waits until the received bytes satisfy `done`; returns them.
    template <class F>
    std::string WaitFor(F done, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard l(mu_);
                // The predicate runs with the mutex held and sees everything received so far, from
                // all connections together.
                if (done(data_)) return data_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On timeout the bytes so far are returned anyway, so the caller has to check the content
        // itself.
        std::lock_guard l(mu_);
        return data_;
    }

private:
    void run() {
        // Accepted sockets stay in this list until the thread ends.
        std::vector<kiv::Fd> conns;
        while (!stop_) {
            // Slot 0 is the listener and slot i belongs to conns[i - 1]. A connection accepted in
            // this round has no slot yet, which is why the read loop is bounded by ps.size() and
            // not by conns.size().
            std::vector<pollfd> ps{{fd_.get(), POLLIN, 0}};
            for (auto& c : conns)
                ps.push_back({c.get(), POLLIN, 0});
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            if (ps[0].revents & POLLIN)
                conns.emplace_back(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (size_t i = 1; i < ps.size(); ++i) {
                // A hangup can arrive with data still unread, so it leads to a read as well.
                if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard l(mu_);
                    data_.append(buf, static_cast<size_t>(n));
                }
            }
        }
    }

    kiv::Fd fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    // Guarded by mu_. Bytes from different connections are joined in the order they were read.
    std::string data_;
    std::thread thread_;
};

// A minimal HTTP/1.1 server: one request per connection. When `answer` is false it reads the
// request and never replies (a stuck receiver).
class HTTPServer {
public:
    // The head excludes the blank line that ends it, and the body holds exactly as many bytes as
    // Content-Length announced.
    struct Request {
        std::string head;
        std::string body;
    };

    explicit HTTPServer(bool answer = true) : answer_(answer), fd_(bound(SOCK_STREAM)) {
        ::listen(fd_.get(), 64);
        thread_ = std::thread([this] { run(); });
    }
    ~HTTPServer() {
        stop_ = true;
        thread_.join();
    }
    std::string url(const std::string& path = "/log") const {
        return "http://127.0.0.1:" + std::to_string(portOf(fd_.get())) + path;
    }
    // Counted at accept, before anything is read, so it can run ahead of the number of recorded
    // requests.
    int connections() const { return connections_; }
    // Returns every request recorded so far: possibly more than n, or fewer once the time is up.
    std::vector<Request> WaitRequests(size_t n,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard l(mu_);
                if (requests_.size() >= n) return requests_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard l(mu_);
        return requests_;
    }

private:
    // Connections are served one at a time. The next is accepted only after the current request is
    // complete, its peer has closed, or the server is stopping.
    void run() {
        std::vector<kiv::Fd> held; // stuck mode keeps connections open without answering
        while (!stop_) {
            if (!readable(fd_.get(), std::chrono::milliseconds(20))) continue;
            kiv::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            ++connections_;
            Request r;
            std::string buf;
            size_t headEnd = std::string::npos, want = 0;
            while (!stop_) {
                if (!readable(c.get(), std::chrono::milliseconds(20))) continue;
                char tmp[4096];
                ssize_t n = ::recv(c.get(), tmp, sizeof tmp, 0);
                if (n <= 0) break;
                buf.append(tmp, static_cast<size_t>(n));
                // Searches the whole buffer after each read, because the blank line may be split
                // between two reads. Once found, it is not looked for again.
                if (headEnd == std::string::npos &&
                    (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
                    r.head = buf.substr(0, headEnd);
                    auto cl = r.head.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ". Without that header the body is
                    // taken as empty and the request ends with its head.
                    want = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
                }
                // With the head ending at offset 100 and a length of 5, the request is complete at
                // 109 bytes: head, 4 bytes of blank line, body.
                if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + want) {
                    r.body = buf.substr(headEnd + 4, want);
                    break;
                }
            }
            {
                std::lock_guard l(mu_);
                // Recorded before the reply goes out, so a client that has its answer can rely on
                // the request being listed. A connection that closes early is recorded too, with
                // whatever was parsed.
                requests_.push_back(r);
            }
            if (answer_) {
                // A 204 carries no body, so this is the whole response. The terminating null is
                // left out of the send, and a client that has already gone causes an error return
                // instead of SIGPIPE.
                static const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                (void)::send(c.get(), reply, sizeof reply - 1, MSG_NOSIGNAL);
            } else {
                held.push_back(std::move(c));
            }
        }
    }

    bool answer_;
    kiv::Fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace looptest
