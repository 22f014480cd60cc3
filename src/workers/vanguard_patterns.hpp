// Name patterns, address ranges and the request firewall's settings record. The patterns are
// shared by the file watcher (file and directory names) and the firewall (request paths); the
// ranges by the firewall's allow and ban lists and the traffic front's trusted proxies.
// Patterns and ranges are plain values: once built they may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace kiv::workers {

enum matchMode : int {
    matchExact = 0,    // the text equals sub
    matchPrefix = 1,   // pattern "sub*": the text starts with sub
    matchSuffix = 2,   // pattern "*sub": the text ends with sub
    matchContains = 3, // pattern "*sub*": the text contains sub
};

struct vanguardPattern {
    std::string raw; // the text it was compiled from
    matchMode mode = matchExact;
    std::string sub; // lower case when ci is set
    bool ci = false;

    const std::string& Raw() const { return raw; }
    // Tests the text up to its first "?" (a request path without its query); byte-wise.
    bool match(std::string_view text) const;
    // Compares without regard to ASCII case from now on.
    void makeCI();
};

// Never fails. A star is special only as the first or last character, and a lone "*" is an
// exact pattern for the name "*".
vanguardPattern compileVanguardPattern(std::string_view text);
// The comma-separated entries of `list`, trimmed, empty ones skipped, each compiled.
std::vector<vanguardPattern> parseWatchPatterns(std::string_view list);

struct cidrRange {
    std::vector<uint8_t> ip;   // network address: 4 bytes (IPv4) or 16 (IPv6)
    std::vector<uint8_t> mask; // as long as ip
    std::string raw;           // the trimmed text it was parsed from

    const std::string& Raw() const { return raw; }
    // `ip` is a parsed address of 4 or 16 bytes; an IPv4-mapped IPv6 address counts as
    // IPv4, so an IPv4 range contains it and an IPv6 range never contains an IPv4 address.
    bool contains(std::span<const uint8_t> ip) const;
};

// An IP address in IPv4 dotted or IPv6 notation (no zone): 4 bytes for the dotted form, 16
// for IPv6 notation (the IPv4-mapped form included). Nothing when the text is no address.
std::optional<std::vector<uint8_t>> parseIP(std::string_view text);
// A single address (a full-length mask) or CIDR notation (the network address and its mask).
// Errors: `invalid IP "text"` and `invalid CIDR "text": invalid CIDR address: text`.
Result<cidrRange> parseCIDR(std::string_view text);
// True when `addr` is an address inside any of the ranges; false for a text that is none.
bool matchAnyCIDR(const std::vector<cidrRange>& list, std::string_view addr);

// The body of a refused request when the settings name none.
inline constexpr std::string_view kDefaultBanResponse = "Forbidden";

// The request firewall's settings.
struct VanguardConfig {
    std::vector<vanguardPattern> BanPaths; // refused paths (403)
    std::vector<cidrRange> AllowIPs;       // when not empty, only these peers may connect
    std::vector<cidrRange> BanIPs;         // always refused
    // allow_ip and ban_ip entries that are neither an address nor a range, kept so that they
    // are named when the firewall starts and a change of them counts as a change of settings.
    // An allow list that has only such entries allows no address.
    std::vector<std::string> UnreadAllowIPs;
    std::vector<std::string> UnreadBanIPs;
    std::vector<std::string> AllowMethods;  // upper case; when not empty, only these pass
    std::vector<std::string> BanMethods;    // upper case; refused with 405, tested first
    double RateLimit = 0;                   // requests per second per address; 0 = no limit
    double RateBurst = 0;                   // bucket size; 0 means RateLimit
    std::chrono::nanoseconds BanTTL{0};     // ban after exceeding the rate; 0 = refuse only
    std::chrono::nanoseconds BanPathTTL{0}; // ban after a banned path; 0 = refuse only
    bool BanPathCI = false;                 // ban paths ignore case
    std::string BanResponse;                // body of a refused request; empty: "Forbidden"
    bool LogDisabled = false;               // no line per refused request
    std::chrono::nanoseconds LogSummary{0}; // period of summary lines; 0 = none

    std::string banResponse() const {
        return BanResponse.empty() ? std::string(kDefaultBanResponse) : BanResponse;
    }
    double effectiveBurst() const { return RateBurst > 0 ? RateBurst : RateLimit; }
};

} // namespace kiv::workers
