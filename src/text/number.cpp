#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/text.hpp"

namespace kiv::text {
namespace {

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The magnitude of a digit string; nullopt past 2^64-1.
std::optional<uint64_t> Magnitude(std::string_view digits) {
    if (!AllDigits(digits)) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

} // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto m = Magnitude(s);
    if (!m) return std::nullopt;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (*m > kMax + 1) return std::nullopt;
        return *m == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*m);
    }
    if (*m > kMax) return std::nullopt;
    return static_cast<int64_t>(*m);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return Magnitude(s);
}

std::optional<double> ParseFloat(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return std::nullopt; // "+-1"
    }
    // Only digits, one sign, point and exponent reach the parser: this keeps out "nan",
    // "inf", "infinity" and hex forms whatever the library accepts.
    for (char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return std::nullopt;
    }
    double v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // The text is well formed; tell overflow (refused) from underflow (rounds to zero).
        const std::string copy(s);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string FormatFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Fixed notation of the largest double takes 309 digits and of the smallest subnormal
    // 326 characters.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(v); // not reached with this buffer
    return std::string(buf, ptr);
}

} // namespace kiv::text
