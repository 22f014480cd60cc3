#include "front/vanguard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <random>

#include "runtime/runtime.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::workers {

using Clock = VanguardState::Clock;

struct VanguardState::ipEntry {
    std::mutex mu; // over the rest
    double tokens = 0;
    Clock::time_point last;
    Clock::time_point bannedUntil = Clock::time_point::min(); // a ban runs while now is before
};

namespace {

constexpr size_t kEvictionSample = 8;
constexpr auto kTenYears = std::chrono::hours(24 * 365 * 10);

// `t` + `d` without passing the clock's end (a ban of decades must not wrap into the past).
Clock::time_point later(Clock::time_point t, Clock::duration d) {
    if (d > Clock::time_point::max() - t) return Clock::time_point::max();
    return t + d;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A path as a server resolves it: ".", "..", repeated and trailing "/" gone.
std::string cleanedPath(std::string p) {
    if (!p.empty() && p.front() == '/') return text::CleanPath(p);
    return p;
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The next tick of a period that keeps its phase; ticks missed while the loop was busy are
// skipped, not replayed.
Clock::time_point nextTick(Clock::time_point at, Clock::duration every) {
    auto next = at + every;
    if (const auto now = Clock::now(); next <= now) next += ((now - next) / every + 1) * every;
    return next;
}

} // namespace

VanguardState::VanguardState(VanguardConfig config, VanguardLogFn logFn, NowFn now)
    : cfg(std::move(config)), log(std::move(logFn)), clock(std::move(now)) {
    sampleSeed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

// The timers hold the state weakly: once it is gone they would find nothing to run, so they
// are only cancelled here to free them now, without waiting (this may run in a timer's body).
VanguardState::~VanguardState() {
    std::lock_guard lk(tasksMu);
    if (cleanupTimer) cleanupTimer->Cancel();
    if (summaryTimer) summaryTimer->Cancel();
}

Clock::time_point VanguardState::now() const {
    return clock ? clock() : Clock::now();
}

// At least one token, so that a rate below one a second still lets a request through now and
// then instead of none at all.
double VanguardState::bucketSize() const {
    return std::max(cfg.effectiveBurst(), 1.0);
}

size_t VanguardState::entries() const {
    std::lock_guard lk(mu);
    return ips.size();
}

// ---- the table ----

VanguardState::EntryPtr VanguardState::findEntry(const std::string& key) const {
    std::lock_guard lk(mu);
    auto it = ips.find(key);
    return it == ips.end() ? nullptr : it->second;
}

VanguardState::EntryPtr VanguardState::entryFor(const std::string& key, Clock::time_point t) {
    std::lock_guard lk(mu);
    auto it = ips.find(key);
    if (it != ips.end()) return it->second;
    newEntryLocked(key, t);
    return ips.at(key);
}

void VanguardState::newEntryLocked(const std::string& key, Clock::time_point t) {
    if (ips.size() >= kMaxEntries) evictOneLocked(t);
    auto e = std::make_shared<ipEntry>();
    e->tokens = bucketSize();
    e->last = t;
    ips.emplace(key, std::move(e));
}

// Looks at up to 8 entries from a random bucket on and drops the one idle longest; an entry
// under a running ban counts as idle only ten years after its ban ends, so bans go last.
void VanguardState::evictOneLocked(Clock::time_point t) {
    const size_t buckets = ips.bucket_count();
    if (ips.empty() || buckets == 0) return;
    size_t b = splitmix(sampleSeed) % buckets;
    const std::string* victim = nullptr;
    Clock::time_point victimKey{};
    size_t seen = 0;
    for (size_t step = 0; step < buckets && seen < kEvictionSample; ++step) {
        for (auto it = ips.begin(b); it != ips.end(b) && seen < kEvictionSample; ++it, ++seen) {
            Clock::time_point key;
            {
                std::lock_guard el(it->second->mu);
                const auto& e = *it->second;
                key = t < e.bannedUntil ? later(e.bannedUntil, kTenYears) : e.last;
            }
            if (!victim || key < victimKey) {
                victim = &it->first;
                victimKey = key;
            }
        }
        b = (b + 1) % buckets;
    }
    if (victim) ips.erase(ips.find(*victim));
}

void VanguardState::cleanup(Clock::time_point tick) {
    const auto idleSince = tick - kIdleAfter;
    std::lock_guard lk(mu);
    std::erase_if(ips, [&](const auto& kv) {
        std::lock_guard el(kv.second->mu);
        return kv.second->last < idleSince && !(tick < kv.second->bannedUntil);
    });
}

void VanguardState::cleanupNow() {
    cleanup(now());
}

// ---- bans and the token bucket ----

bool VanguardState::isBanned(const std::string& key, Clock::time_point t) const {
    auto e = findEntry(key);
    if (!e) return false;
    std::lock_guard el(e->mu);
    return t < e->bannedUntil;
}

void VanguardState::banKey(const std::string& key, Clock::duration d, Clock::time_point t) {
    if (d <= Clock::duration::zero()) return;
    auto e = entryFor(key, t);
    std::lock_guard el(e->mu);
    e->bannedUntil = std::max(e->bannedUntil, later(t, d));
}

void VanguardState::banIP(std::string_view address, Clock::duration d) {
    banKey(front::canonIP(address), d, now());
}

// The balance may go below zero: a client that keeps sending faster than the rate pays its
// debt back before it passes again.
std::string VanguardState::checkIP(const std::string& key, Clock::time_point t) {
    auto e = entryFor(key, t);
    std::lock_guard el(e->mu);
    if (t < e->bannedUntil) return "ip banned";
    const double elapsed = std::max(0.0, std::chrono::duration<double>(t - e->last).count());
    e->tokens = std::min(e->tokens + elapsed * cfg.RateLimit, bucketSize());
    e->last = t;
    e->tokens -= 1;
    if (e->tokens >= 0) return "";
    if (cfg.BanTTL > Clock::duration::zero()) e->bannedUntil = later(t, cfg.BanTTL);
    return "rate limit";
}

// ---- methods and paths ----

std::string VanguardState::checkMethod(std::string_view method) const {
    const std::string m = text::ToUpper(method);
    auto in = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), m) != list.end();
    };
    if (in(cfg.BanMethods)) return "banned method: " + m;
    if (!cfg.AllowMethods.empty() && !in(cfg.AllowMethods)) return "method not in allowlist: " + m;
    return "";
}

// The path is tried as sent and, when it differs, percent-decoded, so that neither
// "/%61dmin" nor "/x/%2e%2e/admin" slips past a pattern for "/admin".
const vanguardPattern* VanguardState::checkPath(std::string_view target) const {
    const std::string raw = cleanedPath(std::string(target.substr(0, target.find('?'))));
    std::string decoded = raw;
    if (raw.find('%') != std::string::npos) {
        if (auto d = percentDecode(raw)) {
            d->erase(std::find_if(d->begin(), d->end(), isControl), d->end());
            decoded = cleanedPath(std::move(*d));
        }
    }
    for (const auto& p : cfg.BanPaths)
        if (p.match(raw) || (decoded != raw && p.match(decoded))) return &p;
    return nullptr;
}

// ---- the checks ----

VanguardVerdict VanguardState::CheckConnIP(std::string_view peer) {
    const std::string key = front::canonIP(peer);
    if (!cfg.BanIPs.empty() && matchAnyCIDR(cfg.BanIPs, key)) return {false, "ip blocked", 0};
    // An allow list whose entries were all unreadable still allows nobody: it was meant to
    // narrow the clients, never to widen them.
    const bool allowList = !cfg.AllowIPs.empty() || !cfg.UnreadAllowIPs.empty();
    if (allowList && !matchAnyCIDR(cfg.AllowIPs, key)) return {false, "ip not in allowlist", 0};
    if (isBanned(key, now())) return {false, "ip banned", 0};
    return {};
}

VanguardVerdict VanguardState::Check(std::string_view client, std::string_view method,
                                     std::string_view target) {
    const std::string key = front::canonIP(client);
    const auto t = now();
    if (!cfg.BanIPs.empty() && matchAnyCIDR(cfg.BanIPs, key)) return {false, "ip blocked", 403};
    if (isBanned(key, t)) return {false, "ip banned", 429};
    if (cfg.RateLimit > 0)
        if (auto why = checkIP(key, t); !why.empty()) return {false, std::move(why), 429};
    if (!method.empty() && (!cfg.AllowMethods.empty() || !cfg.BanMethods.empty()))
        if (auto why = checkMethod(method); !why.empty()) return {false, std::move(why), 405};
    if (!target.empty() && !cfg.BanPaths.empty())
        if (const auto* p = checkPath(target)) {
            banKey(key, cfg.BanPathTTL, t);
            return {false, "banned path: " + p->Raw(), 403};
        }
    return {};
}

// ---- events and tasks ----

void VanguardState::report(std::string_view line) {
    eventCount.fetch_add(1);
    if (!cfg.LogDisabled && log) log(line);
}

// Written even when per-event lines are off: it is how such a firewall shows its work.
void VanguardState::summarize() {
    const int64_t n = eventCount.exchange(0);
    if (n <= 0 || !log) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg.LogSummary).count();
    log(std::string(style::kVgdTag) + "in last " + style::Value(std::to_string(secs) + "s") + ", " +
        style::Bad(std::to_string(n)) + " events");
}

void VanguardState::arm(std::shared_ptr<runtime::Timer> VanguardState::*slot, Clock::duration every,
                        Clock::time_point at, void (VanguardState::*step)()) {
    std::lock_guard lk(tasksMu);
    if (stopped) return;
    this->*slot = runtime::Timer::After(
        at - Clock::now(),
        [weak = weak_from_this(), slot, every, at, step] {
            auto self = weak.lock();
            if (!self) return;
            ((*self).*step)();
            self->arm(slot, every, nextTick(at, every), step);
        },
        runtime::Lane::IO, "firewall task");
}

void VanguardState::startTasks() {
    {
        std::lock_guard lk(tasksMu);
        if (std::exchange(started, true)) return;
    }
    const auto start = Clock::now();
    if (cfg.RateLimit > 0 || cfg.BanPathTTL > Clock::duration::zero())
        arm(&VanguardState::cleanupTimer, kIdleAfter, start + kIdleAfter,
            &VanguardState::cleanupNow);
    if (cfg.LogSummary > Clock::duration::zero())
        arm(&VanguardState::summaryTimer, cfg.LogSummary, start + cfg.LogSummary,
            &VanguardState::summarize);
}

void VanguardState::close() {
    std::shared_ptr<runtime::Timer> a, b;
    {
        std::lock_guard lk(tasksMu);
        if (std::exchange(stopped, true)) return;
        a = std::move(cleanupTimer);
        b = std::move(summaryTimer);
    }
    // A step that already began finishes before close returns; none begins afterwards.
    if (a) a->CancelAndWait();
    if (b) b->CancelAndWait();
}

} // namespace kiv::workers

namespace kiv::front {

using workers::VanguardState;

namespace {

std::string quotedList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += text::Quote(s);
    }
    return out;
}

// Entries the settings kept unread are named once, when the state is made.
void warnUnread(const workers::VanguardConfig& c, const workers::VanguardLogFn& log) {
    if (!log) return;
    if (!c.UnreadAllowIPs.empty())
        log(std::string(style::kVgdTag) +
            style::Warn("allow_ip entries that are no address or range: " +
                        style::Value(quotedList(c.UnreadAllowIPs)) +
                        (c.AllowIPs.empty()
                             ? " — no address is allowed, every connection is dropped"
                             : " — left out")));
    if (!c.UnreadBanIPs.empty())
        log(std::string(style::kVgdTag) +
            style::Warn("ban_ip entries that are no address or range: " +
                        style::Value(quotedList(c.UnreadBanIPs)) + " — left out"));
}

} // namespace

std::string canonIP(std::string_view address) {
    if (auto ip = workers::parseIP(text::TrimSpace(address))) {
        const bool mapped =
            ip->size() == 16 &&
            std::all_of(ip->begin(), ip->begin() + 10, [](uint8_t b) { return b == 0; }) &&
            (*ip)[10] == 0xff && (*ip)[11] == 0xff;
        char buf[INET6_ADDRSTRLEN] = {};
        if (ip->size() == 4 || mapped)
            ::inet_ntop(AF_INET, ip->data() + (mapped ? 12 : 0), buf, sizeof buf);
        else
            ::inet_ntop(AF_INET6, ip->data(), buf, sizeof buf);
        return buf;
    }
    return std::string(address.substr(0, 64));
}

std::shared_ptr<VanguardState>
makeVanguardState(const std::shared_ptr<const workers::VanguardConfig>& config,
                  workers::VanguardLogFn log, VanguardState::NowFn now) {
    if (!config) return nullptr;
    warnUnread(*config, log);
    auto st = std::make_shared<VanguardState>(*config, std::move(log), std::move(now));
    st->startTasks();
    return st;
}

void InstallVanguard(workers::FrontHooks& hooks) {
    hooks.newVanguardState = [](const std::shared_ptr<const workers::VanguardConfig>& config,
                                workers::VanguardLogFn log) {
        return makeVanguardState(config, std::move(log));
    };
    hooks.closeVanguardState = [](VanguardState& state) { state.close(); };
}

} // namespace kiv::front
