/*
 * Lets a repeated GET or HEAD request that arrives shortly after an identical one be answered with
 * the first one's response. dedupeArrive builds a key from the request and looks it up in the
 * worker's table: the first arrival gets a new entry as leader, and later ones within the window
 * get the same entry as followers. The entry is completed through one of the finish methods, which
 * wake the followers waiting in serveDuplicate. The table and its log counters are guarded by the
 * worker's dedupeMu, each entry by its own mutex.
 */
#include "front/dedupe.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "front/http_forward.hpp"
#include "global/log.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::front {

namespace json = boost::json;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = dedupeEntry::Clock;

namespace {

// Registers `wake` unless the entry is done already; true when it was done.
bool doneOrRegister(std::mutex& mu, bool& done, std::vector<std::function<void()>>& waiters,
                    std::function<void()> wake) {
    // Checking and registering under one lock means raise() either is seen here as done or finds
    // the waiter in its list, so no wake-up is lost.
    std::lock_guard lk(mu);
    if (done) return true;
    waiters.push_back(std::move(wake));
    return false;
}

struct DedupeSettings {
    std::chrono::milliseconds window{0};
    size_t capacity = 4096;
    bool log = false;
    std::string traceHeader;
    std::string name;
    std::chrono::milliseconds keepAlive{0};
};

DedupeSettings dedupeSettings(workers::Worker& w) {
    const auto cfg = w.Settings();
    DedupeSettings s;
    s.window = std::chrono::milliseconds(cfg->MicroDedupe);
    // Zero or a negative setting selects the default capacity.
    s.capacity = cfg->MicroDedupeMax > 0 ? static_cast<size_t>(cfg->MicroDedupeMax) : 4096;
    s.log = cfg->MicroDedupeLog;
    s.traceHeader = cfg->TraceHeader;
    s.name = cfg->Name;
    s.keepAlive = std::chrono::milliseconds(cfg->KeepAlive);
    return s;
}

// The duplicate line, at most one a second and worker; the caller holds dedupeMu.
void dedupeLogLocked(workers::Worker& w, const DedupeSettings& cfg, Clock::time_point now,
                     std::string_view method, std::string_view target, std::string_view client,
                     Clock::duration age, std::string_view leaderRay, std::string_view ray) {
    if (!cfg.log) return;
    if (now < w.dedupeLogAt) {
        // Held lines are only counted. Of five duplicates within one second the first is logged,
        // and the next one logged after that second adds "(+4 more in the last second)".
        ++w.dedupeLogHeld;
        return;
    }
    w.dedupeLogAt = now + std::chrono::seconds(1);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", std::chrono::duration<double, std::milli>(age).count());
    std::string line = std::string(style::kSrvTag) + "micro-dedupe " + style::Worker(cfg.name) +
                       ": duplicate " + style::Value(logSafe(method)) + " " +
                       style::Dim(logSafe(target)) + " from " + style::Bad(logSafe(client)) + " " +
                       ms + "ms after the first — answered with its response";
    if (!leaderRay.empty() || !ray.empty())
        line += " " + style::Dim("(cf-ray " + logSafe(leaderRay) + " / " + logSafe(ray) + ")");
    if (w.dedupeLogHeld > 0) {
        line +=
            " " + style::Dim("(+" + std::to_string(w.dedupeLogHeld) + " more in the last second)");
        w.dedupeLogHeld = 0;
    }
    global::LogWarn(line);
}

// The table step of arrival, under dedupeMu.
DedupeArrival arriveLocked(workers::Worker& w, const DedupeSettings& cfg, const std::string& key,
                           Clock::time_point now, std::string_view method, std::string_view target,
                           std::string_view client, const std::string& ray) {
    std::lock_guard lk(w.dedupeMu);
    if (!w.dedupe) w.dedupe = std::make_shared<workers::DedupeTable>();
    auto& table = w.dedupe->entries;
    // Entries outlive the window so that near misses can be counted. With a window of 200 ms, a
    // repeat after 150 ms is a duplicate, one after 900 ms only raises dedupeNear, and one after
    // 2.5 s counts as neither.
    const auto keep = 10 * cfg.window;
    // The whole table is scanned at most once per keep period, so most arrivals cost one lookup.
    // An old entry can therefore still be found below, which is why its age is tested again.
    if (now - w.dedupeSweep > keep) {
        std::erase_if(table, [&](const auto& kv) { return now - kv.second->at > keep; });
        w.dedupeSweep = now;
    }
    if (auto it = table.find(key); it != table.end()) {
        // Age is measured from the leader's arrival and a hit does not renew it, so a steady
        // stream of repeats gets a new leader once the window has passed.
        const auto age = now - it->second->at;
        if (age <= cfg.window) {
            w.dedupeHits.fetch_add(1);
            dedupeLogLocked(w, cfg, now, method, target, client, age, it->second->ray, ray);
            return {it->second, true};
        }
        if (age <= keep) w.dedupeNear.fetch_add(1);
    } else if (table.size() >= cfg.capacity) {
        // A full table yields an empty arrival, and the request is not recorded. A key already
        // present skips this test, because replacing its entry does not make the table larger.
        return {};
    }
    auto e = std::make_shared<dedupeEntry>();
    e->at = now;
    e->ray = ray;
    // Followers of a replaced entry keep it alive through their own pointer and still get its
    // result.
    table[key] = e;
    return {e, false};
}

} // namespace

// ---- the entry ----

void dedupeEntry::finishResponse(json::object h, std::string d) {
    {
        std::lock_guard lk(mu_);
        // Once done, the result must not change, because serveDuplicate reads it without the lock.
        if (done_) return;
        hdr = std::move(h);
        data = std::move(d);
    }
    // Called after the block has released mu_, since raise() locks the same mutex.
    raise();
}

void dedupeEntry::finishError(int c, std::string m) {
    {
        std::lock_guard lk(mu_);
        if (done_) return;
        code = c;
        msg = std::move(m);
    }
    raise();
}

// Completes the entry with neither a response nor an error, so serveDuplicate returns false to the
// followers.
void dedupeEntry::finish() {
    {
        std::lock_guard lk(mu_);
        if (done_) return;
    }
    raise();
}

void dedupeEntry::raise() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(mu_);
        if (done_) return;
        done_ = true;
        // The list is taken out under the lock and called outside it, so a callback may use the
        // entry without a deadlock, and each one runs once.
        wake.swap(waiters_);
    }
    for (auto& f : wake)
        f();
}

bool dedupeEntry::done() const {
    std::lock_guard lk(mu_);
    return done_;
}

asio::awaitable<bool> dedupeEntry::wait(std::chrono::milliseconds limit) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // raise() may run on another thread, so the timer is cancelled by a call posted to the
    // waiter's own executor. The weak pointer makes a wake-up that comes after the wait has ended
    // do nothing.
    const auto poke = [weak = std::weak_ptr<asio::steady_timer>(timer), ex] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    if (doneOrRegister(mu_, done_, waiters_, poke)) co_return true;
    // Fixed once, so a wake-up that finds the entry unfinished does not extend the limit.
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        timer->expires_at(deadline);
        (void)co_await timer->async_wait(as_tuple(use_awaitable));
    }
    // Asked once more, so a result that arrives just as the time runs out is still used.
    co_return done();
}

// ---- signature and arrival ----

bool dedupeIgnored(std::string_view lowerName) {
    // These names carry tracing or routing data that can differ between two copies of the same
    // request. The lookup is exact, so the caller must pass the name in lower case.
    static const std::unordered_set<std::string_view> kIgnored = {
        "cf-ray",          "cf-request-id",         "x-request-id",          "x-correlation-id",
        "x-amzn-trace-id", "x-cloud-trace-context", "traceparent",           "tracestate",
        "x-forwarded-for", "x-request-start",       "x-envoy-attempt-count", "via"};
    return kIgnored.contains(lowerName) || lowerName.starts_with("x-b3-");
}

// Only requests without a body qualify. "Content-Length: 0" is accepted, while a Transfer-Encoding
// header rules the request out whatever its value.
bool dedupeEligible(std::string_view method, const Headers& headers) {
    if (method != "GET" && method != "HEAD") return false;
    for (const auto& [k, v] : headers) {
        if (equalFold(k, "content-length") && !v.empty() && v != "0") return false;
        if (equalFold(k, "transfer-encoding")) return false;
    }
    return true;
}

std::string dedupeKey(std::string_view method, std::string_view listener, std::string_view target,
                      std::string_view client, const Headers& headers,
                      std::string_view traceHeader) {
    std::vector<std::string> extra;
    // The setting may hold several names: "X-Trace, ,My-Id" gives "x-trace" and "my-id", and the
    // blank piece is dropped.
    for (std::string_view rest = traceHeader; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string piece = text::ToLower(text::TrimSpace(rest.substr(0, comma)));
        if (!piece.empty()) extra.push_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::vector<std::string> entries;
    entries.reserve(headers.size());
    for (const auto& [k, v] : headers) {
        std::string name = text::ToLower(k);
        if (dedupeIgnored(name) || std::find(extra.begin(), extra.end(), name) != extra.end())
            continue;
        // Only the name is lowered; the value is kept exactly. Requests that differ in a header
        // not ignored, such as Cookie, therefore get different keys and do not share a response.
        name += ':';
        name += v;
        entries.push_back(std::move(name));
    }
    // Sorting makes the order of the headers irrelevant, while a repeated header still adds an
    // entry of its own.
    std::sort(entries.begin(), entries.end());
    std::string key;
    key.reserve(method.size() + listener.size() + target.size() + client.size() +
                32 * entries.size() + 8);
    // The line breaks keep neighbouring parts apart, so "ab" and "c" do not give the same key as
    // "a" and "bc". Having the client and listener in the key limits sharing to one client on one
    // listener.
    for (std::string_view part : {method, listener, target, client}) {
        key += part;
        key += '\n';
    }
    for (const auto& e : entries) {
        key += e;
        key += '\n';
    }
    return key;
}

std::string headerFold(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

DedupeArrival dedupeArrive(workers::Worker& w, std::string_view listener, std::string_view method,
                           std::string_view target, std::string_view client, const Headers& headers,
                           std::optional<Clock::time_point> at) {
    const DedupeSettings cfg = dedupeSettings(w);
    // A window of zero or less turns the feature off before any key is built.
    if (cfg.window.count() <= 0 || !dedupeEligible(method, headers)) return {};
    const std::string key = dedupeKey(method, listener, target, client, headers, cfg.traceHeader);
    const Clock::time_point now = at.value_or(Clock::now());
    return arriveLocked(w, cfg, key, now, method, target, client, headerFold(headers, "cf-ray"));
}

asio::awaitable<bool> serveDuplicate(DeadlineStream& conn, const DedupePtr& entry,
                                     workers::Worker& w, bool headRequest) {
    // False means that nothing has been written to `conn`, whether the wait ran out or the leader
    // left no result.
    if (!co_await entry->wait(GetForwardTimings().followerWait)) co_return false;
    if (entry->hdr) {
        const auto keepAlive = dedupeSettings(w).keepAlive;
        // The method is part of the key, so a HEAD follower is never paired with the entry of a
        // GET.
        co_await sendHTTPResponse(conn, keepAlive, *entry->hdr, entry->data, headRequest);
        co_return true;
    }
    if (entry->code != 0) {
        co_await writeHTTPErrorFor(conn, entry->code, entry->msg, headRequest);
        co_return true;
    }
    co_return false;
}

} // namespace kiv::front
