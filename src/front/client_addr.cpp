// The client address of a request (the peer, or a proxy header when the worker trusts
// proxies) and the one form in which client text enters a log line.
#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "front/listener.hpp"
#include "global/log.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::front {

namespace {

constexpr std::string_view kSrv = style::kSrvTag;
constexpr size_t kLogSafeMax = 256;
// trustedProxyNets empties the whole map once it holds this many lists, so settings that keep
// changing cannot make it grow without end.
constexpr size_t kTrustedProxyCacheMax = 32;

const std::string_view kProxyHeaders[] = {"CF-Connecting-IP", "True-Client-IP", "X-Real-IP",
                                          "X-Forwarded-For"};

struct ProxyCache {
    std::mutex mu; // trustedProxyMu; a leaf lock
    std::unordered_map<std::string, std::vector<workers::cidrRange>> map;
};

ProxyCache& trustedProxyCache() {
    static auto& c = sync::Immortal<ProxyCache>();
    return c;
}

// Takes a bare address only: a port, brackets or blanks around it make the parse fail. An IPv6
// address with a non-zero scope, such as fe80::1%2, is refused as well.
std::optional<asio::ip::address> parseExact(std::string_view text) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt; // no zones
    return a;
}

// Gives 4 bytes for IPv4 and 16 for IPv6. An IPv4-mapped IPv6 address still counts as 16 here, so
// it has to go through canonicalIP first to be compared as IPv4.
std::vector<uint8_t> bytesOf(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

bool inAny(const std::vector<workers::cidrRange>& ranges, const asio::ip::address& a) {
    const auto b = bytesOf(a);
    for (const auto& r : ranges)
        if (r.contains(b)) return true;
    return false;
}

} // namespace

std::string logSafe(std::string_view text) {
    const bool cut = text.size() > kLogSafeMax;
    std::string out(text.substr(0, kLogSafeMax));
    for (char& c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    if (cut) out += "...";
    return out;
}

std::optional<std::string> parseIPLoose(std::string_view raw) {
    const std::string_view t = text::TrimSpace(raw);
    if (auto a = parseExact(t)) return canonicalIP(*a);
    // host:port, the host an address (an IPv6 one in brackets).
    if (const size_t colon = t.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = t.substr(0, colon);
        const std::string_view port = t.substr(colon + 1);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        // In "[2001:db8::1]" the last colon lies inside the brackets and the supposed port is
        // "1]"; this test leaves that form to the bracket case below.
        const bool portOK = port.find_first_of("[]") == std::string_view::npos;
        if (portOK && (bracketed || host.find(':') == std::string_view::npos))
            if (auto a = parseExact(host)) return canonicalIP(*a);
    }
    if (t.size() >= 3 && t.front() == '[' && t.back() == ']')
        if (auto a = parseExact(t.substr(1, t.size() - 2))) return canonicalIP(*a);
    return std::nullopt;
}

// The flag is true when the name occurs more than once, whatever the values. A missing header and
// an empty one both give an empty string and false.
std::pair<std::string, bool> ipHeader(const Headers& headers, std::string_view name) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : headers) {
        if (!equalFold(k, name)) continue;
        if (found) return {"", true};
        found = &v;
    }
    return {found ? *found : std::string(), false};
}

std::string pickForwarded(std::string_view list, const std::vector<workers::cidrRange>& ranges) {
    const auto parts = text::Split(list, ",");
    for (size_t i = parts.size(); i-- > 0;) {
        const auto ip = parseIPLoose(parts[i]);
        if (!ip) return "";
        if (i == 0) return *ip;
        if (!inAny(ranges, *parseExact(*ip))) return *ip;
    }
    return "";
}

// The flag tells "no list set" from "a list whose entries were all rejected": both give no ranges,
// but in the second case resolveRealIP turns every TCP peer down.
std::pair<std::vector<workers::cidrRange>, bool> trustedProxyNets(const ProxySettings& s) {
    if (s.trustedProxies.empty()) return {{}, false};
    std::string key;
    for (const auto& e : s.trustedProxies)
        key += (key.empty() ? "" : ",") + e;
    auto& cache = trustedProxyCache();
    std::lock_guard lk(cache.mu);
    if (auto it = cache.map.find(key); it != cache.map.end()) return {it->second, true};
    std::vector<workers::cidrRange> ranges;
    for (const auto& e : s.trustedProxies) {
        auto r = workers::parseCIDR(e);
        if (!r) {
            // The result is cached below, so a bad entry is reported when its list is first parsed
            // and not on each request.
            global::LogWarn(std::string(kSrv) + "trusted_proxies: ignoring " +
                            style::Value(logSafe(e)) + " — " + r.error());
            continue;
        }
        ranges.push_back(std::move(r.value()));
    }
    if (cache.map.size() >= kTrustedProxyCacheMax) cache.map.clear();
    cache.map.emplace(key, ranges);
    return {std::move(ranges), true};
}

std::string resolveRealIP(std::string_view peerIP, std::string_view remote, const Headers& headers,
                          const ProxySettings& s) {
    const std::string peer(peerIP.empty() ? remote : peerIP);
    if (!s.trustProxy) return peer;
    const auto [ranges, configured] = trustedProxyNets(s);
    // Headers from a TCP peer outside the configured ranges are ignored. A unix socket peer has no
    // IP to test, so it skips this check.
    if (!peerIP.empty() && configured) {
        const auto a = parseExact(peerIP);
        if (!a || !inAny(ranges, *a)) return peer;
    }
    std::vector<std::string_view> names;
    if (!s.realIPHeader.empty())
        names.push_back(s.realIPHeader);
    else
        names.assign(std::begin(kProxyHeaders), std::end(kProxyHeaders));
    for (const auto name : names) {
        const auto [value, duplicate] = ipHeader(headers, name);
        if (duplicate) return peer;
        if (text::TrimSpace(value).empty()) continue;
        std::string got = pickForwarded(value, ranges);
        // The first header that is not blank decides: if it yields no address, the peer is used
        // and later names are not tried.
        return got.empty() ? peer : got;
    }
    return peer;
}

std::string resolveRealIP(const Conn& c, const Headers& headers, workers::Worker& w) {
    ProxySettings s;
    {
        const auto cfg = w.Settings();
        s.trustProxy = cfg->TrustProxy;
        s.realIPHeader = cfg->RealIPHeader;
        s.trustedProxies = cfg->TrustedProxies;
    }
    return resolveRealIP(c.peerIP(), c.remoteText(), headers, s);
}

std::string rawConnIP(const Conn& c) {
    return c.peerIP().empty() ? c.remoteText() : c.peerIP();
}

} // namespace kiv::front
