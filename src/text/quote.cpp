/*
 * Text is turned into a double-quoted, escaped literal one rune at a time. Quote tries the cases
 * in order: an invalid byte, a character with a short escape, a printable rune copied as it is,
 * and last a numeric escape sized by the value. IsPrint settles the third case from a table of
 * ranges, and AppendHex writes the digits for the numeric forms.
 */
#include <algorithm>
#include <iterator>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends are inclusive. IsPrint needs the table sorted by lo and free of overlaps.
struct Range {
    char32_t lo, hi;
};

// Runes above U+007F that are not printable: C1 controls, spaces other than the ASCII blank,
// line and paragraph separators, format characters, private use and noncharacters. Unassigned
// code points are not listed; they print as they are.
constexpr Range kNonPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Finds the first range that starts above r, so the range before it is the one that could hold r.
// For 0x2010 that is 0x2000 to 0x200F, which ends too early, so the rune is printable.
bool IsPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if ((r & 0xFFFE) == 0xFFFE) return false; // the two noncharacters ending every plane
    auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                               [](char32_t v, const Range& g) { return v < g.lo; });
    return it == std::begin(kNonPrintable) || r > std::prev(it)->hi;
}

// Writes exactly `digits` digits, highest first and zero-padded; higher bits of v are dropped, so
// callers choose a width that fits.
void AppendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(v >> shift) & 0xF];
}

} // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const Rune r = DecodeRune(s);
        const std::string_view raw = s.substr(0, r.size);
        s.remove_prefix(r.size);
        if (!r.valid) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
            continue;
        }
        switch (r.value) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\a':
            out += "\\a";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\v':
            out += "\\v";
            continue;
        default:
            break;
        }
        if (IsPrint(r.value)) {
            out += raw;
        } else if (r.value < 0x80) {
            out += "\\x";
            AppendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
            out += "\\u";
            AppendHex(out, r.value, 4);
        } else {
            out += "\\U";
            AppendHex(out, r.value, 8);
        }
    }
    out += '"';
    return out;
}

} // namespace kiv::text
