/*
 * Counts cells in one pass over the bytes, without a Unicode table, so a wide character counts one
 * like the others. The branches of the loop depend on their order: ASCII, escapes and stray bytes
 * are dealt with first, so the later ones can rely on b being a lead byte with len bytes present.
 */
#include "grapheme/grapheme.hpp"

#include <cstddef>

namespace kiv::grapheme {

namespace {

unsigned char at(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// A complete regional indicator symbol (F0 9F 87 A6..BF) starts at i.
bool regionalIndicator(std::string_view s, size_t i) {
    return i + 4 <= s.size() && at(s, i) == 0xF0 && at(s, i + 1) == 0x9F && at(s, i + 2) == 0x87 &&
           at(s, i + 3) >= 0xA6 && at(s, i + 3) <= 0xBF;
}

// Matches U+0300 to U+036F in two bytes and U+20D0 to U+20FF in three. The second byte is read
// before len is looked at, so the caller must have checked the length.
bool combiningMark(std::string_view s, size_t i, size_t len) {
    unsigned char b0 = at(s, i), b1 = at(s, i + 1);
    if (len == 2) return (b0 == 0xCC && b1 >= 0x80) || (b0 == 0xCD && b1 <= 0xAF);
    return len == 3 && b0 == 0xE2 && b1 == 0x83 && at(s, i + 2) >= 0x90 && at(s, i + 2) <= 0xBF;
}

bool zeroWidthJoiner(std::string_view s, size_t i) {
    return i + 3 <= s.size() && at(s, i) == 0xE2 && at(s, i + 1) == 0x80 && at(s, i + 2) == 0x8D;
}

} // namespace

int Count(std::string_view s) {
    int count = 0;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char b = at(s, i);
        if (b >= 0x20 && b <= 0x7E) {
            ++count;
            ++i;
            continue;
        }
        if (b == 0x1B) {
            if (i + 1 < n && s[i + 1] == '[') {
                size_t j = i + 2;
                // The sequence ends at its first byte in 0x40 to 0x7E, so ESC [ 3 1 m is skipped
                // as five bytes. An unfinished one swallows the rest.
                while (j < n && !(at(s, j) >= 0x40 && at(s, j) <= 0x7E))
                    ++j;
                i = j < n ? j + 1 : n;
            } else {
                i += i + 1 < n ? 2 : 1;
            }
            continue;
        }
        if (b < 0xC0) {
            ++i;
            continue;
        }
        size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len > n) break;
        if (combiningMark(s, i, len)) {
            i += len;
            continue;
        }
        // Two regional indicators in a row make one flag.
        if (regionalIndicator(s, i) && regionalIndicator(s, i + 4)) {
            ++count;
            i += 8;
            continue;
        }
        i += len;
        if (zeroWidthJoiner(s, i)) {
            i += 3; // the joined sequence counts once, for its last member
            continue;
        }
        ++count;
    }
    return count;
}

} // namespace kiv::grapheme
