/*
 * These are byte-level string helpers: variable expansion, trimming, case mapping, splitting and
 * joining, and Base64 and hex coding. Expand scans for "$" and asks a callback for each name, and
 * ExpandEnv is that scan with the environment as callback. The Base64 pair shares one alphabet,
 * held as a table for encoding and as range checks for decoding. No state is kept between calls.
 */
#include <cstdlib>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::text {
namespace {

// A digit may also come first, so "$1" counts as a name.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t NameLength(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && IsNameChar(s[n]))
        ++n;
    return n;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "=" gives -1 like other foreign characters, which is how Base64Decode refuses padding in the
// wrong place.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view)>& lookup) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dollar = text.find('$', i);
        if (dollar == std::string_view::npos) break;
        out += text.substr(i, dollar - i);
        const std::string_view rest = text.substr(dollar + 1);
        if (!rest.empty() && rest[0] == '{') {
            const std::size_t n = NameLength(rest.substr(1));
            // rest starts at "{", so the name begins at index 1 and the closing brace must sit at
            // n + 1. The size check comes first because the text may end right after the name.
            if (n > 0 && n + 1 < rest.size() && rest[n + 1] == '}') {
                out += lookup(rest.substr(1, n));
                // Skips "$", "{" and "}" besides the name: in "a${X}b" the dollar is at 1 and n is
                // 1, so the scan goes on at 5, the "b".
                i = dollar + n + 3;
                continue;
            }
        } else if (const std::size_t n = NameLength(rest); n > 0) {
            out += lookup(rest.substr(0, n));
            i = dollar + 1 + n;
            continue;
        }
        // Only the "$" is passed over, so what follows is scanned again: "$$X" gives "$" and then
        // the value of X. Text returned by lookup is not scanned.
        out += '$';
        i = dollar + 1;
    }
    if (i < text.size()) out += text.substr(i);
    return out;
}

std::string ExpandEnv(std::string_view text) {
    return Expand(text, [](std::string_view name) {
        // The name is a slice of a longer text, and getenv needs a terminated string, hence the
        // copy.
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v ? v : "");
    });
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    // Searching for an empty separator would match at 0 forever without consuming anything. Empty
    // text gives no parts here, unlike the single empty part below.
    if (sep.empty()) {
        while (!s.empty()) {
            const std::size_t n = DecodeRune(s).size;
            parts.emplace_back(s.substr(0, n));
            s.remove_prefix(n);
        }
        return parts;
    }
    for (;;) {
        const std::size_t at = s.find(sep);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(0, at));
        s.remove_prefix(at + sep.size());
    }
    parts.emplace_back(s);
    return parts;
}

std::string Join(std::span<const std::string> items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Tests the index, not whether out is empty, so that a leading empty item still gets its
        // separator: {"", "a"} gives ",a".
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Without the unsigned casts a byte from 0x80 up could be sign-extended and spoil the
        // other bits.
        const uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    const std::size_t left = data.size() - i;
    if (left > 0) {
        // One or two bytes are left, placed as if zeros followed. "M" (0x4D) gives v = 0x4D0000,
        // digits 19 and 16, and so "TQ==".
        uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += left == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places count as zero digits, so v is a full 24 bits and the shifts below hold
            // for short groups too. "TQ==" has pad 2 and yields just the byte 0x4D.
            const int d = k < 4 - pad ? Base64Value(text[i + k]) : 0;
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string HexEncode(std::string_view data) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (char c : data) {
        // A negative char would give a negative index after the shift.
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

} // namespace kiv::text
