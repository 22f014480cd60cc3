/*
 * Sends log lines as UDP datagrams, one per line, and holds the address parsing and connecting
 * that syslog destinations use too. NewUDP checks the scheme, dials once and gives the socket to
 * the sink of a queue, so UDPDest::Write only has to queue the line. Dial splits the address,
 * resolves it and tries the results in order, with connectWithin handling streams.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"

namespace kiv::logger::protocols {

namespace {

struct HostPort {
    std::string host, port;
};

Result<HostPort> splitHostPort(std::string_view hp) {
    const std::string whole(hp);
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return Fail("address " + whole + ": missing ']'");
        if (close + 1 >= hp.size() || hp[close + 1] != ':')
            return Fail("address " + whole + ": missing port");
        // For "[::1]:514" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port starts at index 6.
        return HostPort{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
    }
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Fail("address " + whole + ": missing port");
    // The first and last colon differ, as in "::1:514", where the end of the address would be
    // ambiguous; IPv6 needs the brackets.
    if (hp.find(':') != colon) return Fail("address " + whole + ": too many colons");
    HostPort r{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
    // Only the port is required here: ":514" passes with an empty host, which Dial handles.
    if (r.port.empty()) return Fail("address " + whole + ": missing port");
    return r;
}

// Connects a non-blocking stream socket, waiting at most `timeout`.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, std::chrono::milliseconds timeout) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int err = 0;
    if (::connect(fd, sa, len) != 0) {
        // EINPROGRESS only means that the attempt has started; any other error is final.
        if (errno != EINPROGRESS) return errno;
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return ETIMEDOUT;
        if (n < 0) return errno;
        socklen_t l = sizeof err;
        // A socket also becomes writable when its connect fails, so poll alone proves nothing;
        // SO_ERROR holds the outcome.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) return errno;
        if (err != 0) return err;
    }
    // Back to the original flags, because users of the socket expect a send to wait. Failure paths
    // skip this, as Dial gives up that socket.
    if (::fcntl(fd, F_SETFL, flags) != 0) return errno;
    return 0;
}

class UDPDest : public Destination {
public:
    UDPDest(std::shared_ptr<QueuedWriter<std::string>> q, bool dropIfBusy)
        : queue_(std::move(q)), dropIfBusy_(dropIfBusy) {}

    Result<void> Write(std::string_view line, bool, bool) override {
        // Close resets the queue, so a later Write fails here, while a second Close does nothing.
        if (!queue_) return Fail("udplog: not initialised");
        // With dropIfBusy_ a full queue loses the line and Write still reports success; otherwise
        // the caller waits for room.
        queue_->Put(WithLineFeed(line), dropIfBusy_);
        return Ok();
    }

    Result<void> Close() override {
        if (!queue_) return Ok();
        // Sending a datagram does not wait for the peer, so the writer drains quickly; the
        // socket closes when it ends.
        queue_->Finish();
        queue_.reset();
        return Ok();
    }

private:
    std::shared_ptr<QueuedWriter<std::string>> queue_;
    bool dropIfBusy_;
};

} // namespace

Result<Fd> Dial(std::string_view hostport, int socktype, std::chrono::milliseconds timeout) {
    auto hp = splitHostPort(hostport);
    if (!hp) return Fail(hp.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* res = nullptr;
    // Without AI_PASSIVE, a null host resolves to the loopback address.
    int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints,
                           &res);
    if (rc != 0) return Fail("resolve " + std::string(hostport) + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    const char* proto = socktype == SOCK_STREAM ? "tcp" : "udp";
    std::string lastErr = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastErr = strerror(errno);
            continue;
        }
        // Connecting a datagram socket sends nothing and only fixes the peer, so there is no wait
        // to limit and success does not show that anyone is listening.
        int err = socktype == SOCK_STREAM
                      ? connectWithin(fd.get(), ai->ai_addr, ai->ai_addrlen, timeout)
                      : (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno);
        if (err == 0) return fd;
        lastErr = strerror(err);
    }
    // When several addresses fail, only the error of the last one tried is reported.
    return Fail(std::string("dial ") + proto + " " + std::string(hostport) + ": " + lastErr);
}

Result<DestPtr> NewUDP(const CoreConfig& c) {
    constexpr std::string_view scheme = "udp://";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (c.Destination.rfind(scheme, 0) != 0)
        return Fail("udplog: invalid destination (expected udp://host:port)");
    auto fd = Dial(std::string_view(c.Destination).substr(scheme.size()), SOCK_DGRAM,
                   std::chrono::milliseconds(5000));
    if (!fd) return Fail(fd.error());
    // The sink is a std::function, which needs a copyable callable, so it shares ownership of the
    // socket.
    auto sock = std::make_shared<Fd>(std::move(fd.value()));
    auto q = std::make_shared<QueuedWriter<std::string>>(
        static_cast<size_t>(c.QueueSize > 0 ? c.QueueSize : 100),
        [sock](std::vector<std::string>& lines) {
            // One datagram per line: the receiver reads lines, not batches.
            for (const auto& line : lines)
                (void)::send(sock->get(), line.data(), line.size(), MSG_NOSIGNAL);
        },
        "udp log writer");
    return DestPtr(std::make_shared<UDPDest>(std::move(q), c.DropIfBusy));
}

} // namespace kiv::logger::protocols
