#include "telemetry/transmit.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "safeio/fd.hpp"
#include "workers/lookup.hpp"

namespace kiv::telemetry {

namespace {

using namespace std::chrono_literals;

// The system resolver cannot be interrupted, so a lookup runs on the blocking lane and the
// sender stops waiting for it after this long.
constexpr auto kResolveTimeout = 3s;
// Lookups that outlived their wait and still hold a thread; beyond this none is started.
constexpr int kMaxLingeringLookups = 4;
constexpr timeval kSendTimeout{5, 0};
// Reports waiting for the background sender; above the per-minute event budget, so a burst
// of worker events is cut by the budget, not by the queue.
constexpr size_t kQueueCapacity = 128;

std::atomic<int> lingeringLookups{0};

struct PendingLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<workers::SocketAddress> addrs;
};

std::vector<workers::SocketAddress> resolve(const std::string& host, uint16_t port) {
    const std::string service = std::to_string(port);
    // An address literal needs no resolver.
    if (auto literal = workers::LookupNow(host, service, SOCK_DGRAM, true);
        literal && !literal->empty())
        return std::move(*literal);
    if (lingeringLookups.fetch_add(1) >= kMaxLingeringLookups) {
        lingeringLookups.fetch_sub(1);
        return {};
    }
    auto pending = std::make_shared<PendingLookup>();
    workers::LookupAsync(host, service, SOCK_DGRAM,
                         [pending](Result<std::vector<workers::SocketAddress>> r) {
                             {
                                 std::lock_guard lk(pending->mu);
                                 if (r) pending->addrs = std::move(*r);
                                 pending->done = true;
                             }
                             pending->cv.notify_all();
                             lingeringLookups.fetch_sub(1);
                         });
    std::unique_lock lk(pending->mu);
    if (!pending->cv.wait_for(lk, kResolveTimeout, [&] { return pending->done; })) return {};
    return std::move(pending->addrs);
}

// Reports queued for the background sender, which is a blocking-lane job while there are any:
// at most one at a time, so reports leave in order.
struct Outbox {
    struct Job {
        Target target;
        std::function<std::string()> build;
    };
    std::mutex mu;
    std::deque<Job> queue; // under mu
    bool draining = false; // under mu

    bool push(Job job) {
        std::lock_guard lk(mu);
        if (queue.size() >= kQueueCapacity) return false;
        queue.push_back(std::move(job));
        if (!draining) {
            draining = true;
            runtime::Post([this] { drain(); }, "telemetry sender");
        }
        return true;
    }

    void drain() {
        for (;;) {
            std::optional<Job> job;
            {
                std::lock_guard lk(mu);
                if (queue.empty()) {
                    draining = false;
                    return;
                }
                job.emplace(std::move(queue.front()));
                queue.pop_front();
            }
            global::Recovered("telemetry sender", [&] {
                const std::string json = job->build();
                if (!json.empty()) Transmit(job->target, json);
            });
        }
    }
};

// Never destroyed: a send may still be under way while the process ends.
Outbox& outbox() {
    static Outbox* box = new Outbox;
    return *box;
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
    for (const auto& a : resolve(target.host, target.port)) {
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
    return outbox().push(Outbox::Job{std::move(target), std::move(build)});
}

} // namespace kiv::telemetry
