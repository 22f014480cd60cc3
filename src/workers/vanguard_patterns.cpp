/*
 * Turns configured text into name patterns and address ranges, then tests names and addresses
 * against them. Pattern text is reduced once to a mode and a bare piece of text, so a test is a
 * single string comparison. Addresses become byte vectors in network order, and a range is kept as
 * a masked network address plus its mask. IPv4-mapped IPv6 addresses are cut to four bytes before
 * a comparison, which lets both spellings of a peer meet the same IPv4 range. Parsing reports bad
 * input through its result, while the tests simply answer false.
 */
#include "workers/vanguard_patterns.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "text/text.hpp"

namespace kiv::workers {

// ---- name patterns ----

vanguardPattern compileVanguardPattern(std::string_view text) {
    vanguardPattern p;
    p.raw = std::string(text);
    const bool lead = text.starts_with('*');
    const bool trail = text.ends_with('*');
    // Needs at least one character between the stars. "**" therefore falls through to the suffix
    // case with sub "*" and matches names that end in a star.
    if (lead && trail && text.size() > 2) {
        p.mode = matchContains;
        p.sub = std::string(text.substr(1, text.size() - 2));
    } else if (lead && text.size() > 1) {
        p.mode = matchSuffix;
        p.sub = std::string(text.substr(1));
    } else if (trail && text.size() > 1) {
        p.mode = matchPrefix;
        p.sub = std::string(text.substr(0, text.size() - 1));
    } else {
        p.mode = matchExact;
        p.sub = std::string(text);
    }
    return p;
}

bool vanguardPattern::match(std::string_view text) const {
    if (auto q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);
    // Declared outside the branch because text becomes a view into it and is still read by the
    // switch below.
    std::string lowered;
    if (ci) {
        lowered = text::ToLower(text);
        text = lowered;
    }
    switch (mode) {
    case matchPrefix:
        return text.starts_with(sub);
    case matchSuffix:
        return text.ends_with(sub);
    case matchContains:
        return text.find(sub) != std::string_view::npos;
    case matchExact:
        break;
    }
    return text == sub;
}

void vanguardPattern::makeCI() {
    // Lowered once here, so match only has to lower the text it is given; raw keeps the original
    // spelling.
    sub = text::ToLower(sub);
    ci = true;
}

std::vector<vanguardPattern> parseWatchPatterns(std::string_view list) {
    std::vector<vanguardPattern> out;
    if (list.empty()) return out;
    for (const auto& entry : text::Split(list, ",")) {
        auto t = text::TrimSpace(entry);
        if (!t.empty()) out.push_back(compileVanguardPattern(t));
    }
    return out;
}

// ---- address ranges ----

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(std::span<const uint8_t> ip) {
    return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix));
}

// 4 bytes for IPv4 and IPv4-mapped addresses, else the 16 bytes as they are.
std::span<const uint8_t> canonical(std::span<const uint8_t> ip) {
    return isMapped(ip) ? ip.subspan(12) : ip;
}

std::vector<uint8_t> onesMask(size_t bytes, size_t bits) {
    std::vector<uint8_t> m(bytes, 0);
    for (size_t i = 0; i < bytes && bits > 0; ++i) {
        const size_t n = std::min<size_t>(bits, 8);
        // The low byte of the shifted value has its top n bits set: for 20 bits over 4 bytes, n
        // runs 8, 8, 4 and gives ff ff f0 00.
        m[i] = static_cast<uint8_t>(0xff00u >> n);
        bits -= n;
    }
    return m;
}

// Decimal digits only, as a prefix length is written; nothing on any other character.
std::optional<size_t> parseBits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    size_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The cap keeps a long digit string from overflowing, and 1000 still exceeds the 128 bits
        // parseCIDR can accept.
        n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), 1000); // beyond any length
    }
    return n;
}

} // namespace

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    if (s.find(':') != std::string::npos) {
        std::vector<uint8_t> out(16);
        if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
        return out;
    }
    std::vector<uint8_t> out(4);
    if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

Result<cidrRange> parseCIDR(std::string_view text) {
    const std::string_view t = text::TrimSpace(text);
    cidrRange r;
    r.raw = std::string(t);
    const auto slash = t.find('/');
    if (slash == std::string_view::npos) {
        auto ip = parseIP(t);
        if (!ip) return Fail("invalid IP " + text::Quote(t));
        auto c = canonical(*ip);
        r.ip.assign(c.begin(), c.end());
        r.mask.assign(r.ip.size(), 0xff);
        return r;
    }
    auto ip = parseIP(t.substr(0, slash));
    auto bits = parseBits(t.substr(slash + 1));
    if (!ip || !bits || *bits > ip->size() * 8)
        return Fail("invalid CIDR " + text::Quote(t) + ": invalid CIDR address: " + std::string(t));
    r.mask = onesMask(ip->size(), *bits);
    r.ip = std::move(*ip);
    for (size_t i = 0; i < r.ip.size(); ++i)
        r.ip[i] &= r.mask[i];
    return r;
}

bool cidrRange::contains(std::span<const uint8_t> addr) const {
    const auto a = canonical(addr);
    // Different lengths mean different address families, and equal lengths keep the indexing below
    // in bounds.
    if (a.size() != ip.size() || mask.size() != ip.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] & mask[i]) != ip[i]) return false;
    return true;
}

bool matchAnyCIDR(const std::vector<cidrRange>& list, std::string_view addr) {
    const auto ip = parseIP(addr);
    if (!ip) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const cidrRange& r) { return r.contains(*ip); });
}

} // namespace kiv::workers
