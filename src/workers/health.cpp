#include "workers/health.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "text/text.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

bool isPushHealth(std::string_view value) {
    const std::string v = text::ToLower(text::TrimSpace(value));
    return v == "1" || v == "on" || v == "true" || v == "push";
}

Result<std::shared_ptr<HealthListener>> listenHealth() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fail("listen tcp 127.0.0.1:0: bind: " + std::string(std::strerror(errno)));
    if (::listen(fd.get(), 128) != 0)
        return Fail("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)));
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    auto l = std::make_shared<HealthListener>();
    l->fd = std::move(fd);
    l->port = ntohs(a.sin_port);
    return l;
}

// The monitors come with the health-check code; until then a start only drops the listener.
void Worker::startHealthCheck() {
    std::lock_guard lk(workerMutex);
    healthListener.reset();
}

bool Worker::isHealthy() {
    std::lock_guard lk(workerMutex);
    return HealthCheck.empty() || Healthy;
}

} // namespace kiv::workers
