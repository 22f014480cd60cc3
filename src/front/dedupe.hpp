// Micro-de-duplication: copies of one body-less GET or HEAD that reach a worker's listeners
// within a few milliseconds of each other (a browser racing two connections, an edge
// retrying) are forwarded once; the later copies wait for the first one's outcome and get a
// copy of its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "front/http_head.hpp"
#include "front/listener.hpp"

namespace kiv::front {

// One leader's record, shared by the table, the leader and its followers. The outcome is
// written once, before `done` is raised, and read only after.
struct dedupeEntry {
    using Clock = std::chrono::steady_clock;

    Clock::time_point at;
    std::string ray; // the leader's "cf-ray", empty when none

    // The first of the three wins; later calls do nothing.
    void finishResponse(boost::json::object hdr, std::string data);
    void finishError(int code, std::string msg);
    void finish();

    bool done() const;
    // Waits, as a coroutine on the caller's executor, until done or `limit` passed; true when
    // done.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds limit);

    // The outcome: read only once done.
    std::optional<boost::json::object> hdr;
    std::string data;
    int code = 0;
    std::string msg;

private:
    void raise();
    mutable std::mutex mu_; // over done_ and waiters_
    bool done_ = false;
    std::vector<std::function<void()>> waiters_;
};

using DedupePtr = std::shared_ptr<dedupeEntry>;

// The header names never part of a request's signature.
bool dedupeIgnored(std::string_view lowerName);

bool dedupeEligible(std::string_view method, const Headers& headers);
std::string dedupeKey(std::string_view method, std::string_view listener, std::string_view target,
                      std::string_view client, const Headers& headers,
                      std::string_view traceHeader);
// The value of the header named `name` ignoring case; empty when none.
std::string headerFold(const Headers& headers, std::string_view name);

// What arrival made of a request: no entry (bypass), a leader's entry or a follower's.
struct DedupeArrival {
    DedupePtr entry;
    bool duplicate = false;
};
// `now` replaces the steady clock (tests).
DedupeArrival dedupeArrive(workers::Worker& w, std::string_view listener, std::string_view method,
                           std::string_view target, std::string_view client, const Headers& headers,
                           std::optional<dedupeEntry::Clock::time_point> now = std::nullopt);

// Answers a follower from its leader's outcome; false when it must be forwarded itself.
boost::asio::awaitable<bool> serveDuplicate(DeadlineStream& conn, const DedupePtr& entry,
                                            workers::Worker& w, bool headRequest);

} // namespace kiv::front

namespace kiv::workers {

struct DedupeTable {
    std::unordered_map<std::string, front::DedupePtr> entries;
};

} // namespace kiv::workers
