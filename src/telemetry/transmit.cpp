#include "telemetry/transmit.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "global/global.hpp"
#include "safeio/fd.hpp"
#include "sync/bounded_queue.hpp"

namespace kiv::telemetry {

namespace {

using namespace std::chrono_literals;

// The system resolver cannot be interrupted, so a lookup runs on a thread of its own and the
// sender stops waiting for it after this long.
constexpr auto kResolveTimeout = 3s;
// Lookups that outlived their wait and still hold a thread; beyond this none is started.
constexpr int kMaxLingeringLookups = 4;
constexpr timeval kSendTimeout{5, 0};
// Reports waiting for the background sender; above the per-minute event budget, so a burst
// of worker events is cut by the budget, not by the queue.
constexpr size_t kQueueCapacity = 128;

struct Address {
    int family = 0;
    sockaddr_storage sa{};
    socklen_t len = 0;
};

std::vector<Address> lookup(const std::string& host, uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    std::vector<Address> out;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address addr;
        addr.family = a->ai_family;
        std::memcpy(&addr.sa, a->ai_addr, a->ai_addrlen);
        addr.len = a->ai_addrlen;
        out.push_back(addr);
    }
    return out;
}

std::atomic<int> lingeringLookups{0};

struct PendingLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<Address> addrs;
};

std::vector<Address> resolve(const std::string& host, uint16_t port) {
    // An address literal needs no resolver and no thread.
    if (auto literal = lookup(host, port, AI_NUMERICHOST); !literal.empty()) return literal;
    if (lingeringLookups.fetch_add(1) >= kMaxLingeringLookups) {
        lingeringLookups.fetch_sub(1);
        return {};
    }
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, host, port] {
            auto addrs = lookup(host, port, 0);
            {
                std::lock_guard lk(pending->mu);
                pending->addrs = std::move(addrs);
                pending->done = true;
            }
            pending->cv.notify_all();
            lingeringLookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        lingeringLookups.fetch_sub(1);
        return {};
    }
    std::unique_lock lk(pending->mu);
    if (!pending->cv.wait_for(lk, kResolveTimeout, [&] { return pending->done; })) return {};
    return std::move(pending->addrs);
}

struct Outbox {
    struct Job {
        Target target;
        std::function<std::string()> build;
    };
    sync::BoundedQueue<Job> queue{kQueueCapacity};
};

// Started with the first queued report; the thread shares the outbox, so neither outlives
// the other at process exit.
std::shared_ptr<Outbox> outbox() {
    static const std::shared_ptr<Outbox> box = [] {
        auto b = std::make_shared<Outbox>();
        std::thread([b] {
            while (auto job = b->queue.pop()) {
                global::Recovered("telemetry sender", [&] {
                    const std::string json = job->build();
                    if (!json.empty()) Transmit(job->target, json);
                });
            }
        }).detach();
        return b;
    }();
    return box;
}

} // namespace

std::string Datagram(std::string_view key, std::string_view json) {
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int tagLen = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(json.data()), json.size(), tag, &tagLen))
        return {};
    std::string out(reinterpret_cast<const char*>(tag), tagLen);
    out.append(json);
    return out;
}

void Transmit(const Target& target, std::string_view json) {
    // No host means the build names no collector.
    if (target.host.empty()) return;
    const std::string datagram = Datagram(target.key, json);
    if (datagram.empty()) return;
    for (const Address& a : resolve(target.host, target.port)) {
        Fd fd(::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) continue;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) continue;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
        (void)::send(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
        return;
    }
}

bool Enqueue(Target target, std::function<std::string()> build) {
    if (target.host.empty()) return true;
    return outbox()->queue.try_push(Outbox::Job{std::move(target), std::move(build)});
}

} // namespace kiv::telemetry
