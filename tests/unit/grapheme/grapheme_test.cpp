/*
 * Checks how many characters a reader sees in a string that may hold colour sequences, combining
 * marks, emoji or cut UTF-8. A single table pairs each text with its expected count.
 */
#include "grapheme/grapheme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CountCase {
    const char* name;
    std::string text;
    int want;
};

TEST(GraphemeCount, Cases) {
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x1b7b" would be read as one oversized escape. The last row counts 19 for date and time, 4
    // for ".123" and 1 for the space, so 24, with the colour codes adding nothing.
    const CountCase cases[] = {
        {"ascii", "abc", 3},
        {"empty", "", 0},
        {"colour sequence", "\x1b[38;5;196mabc\x1b[0m", 3},
        {"unfinished sequence eats the rest", "ab\x1b[38;5", 2},
        {"escape with other byte",
         "a\x1b"
         "7b",
         2},
        {"escape at end", "ab\x1b", 2},
        {"control characters", "a\tb\n\x7f", 2},
        {"stray continuation byte",
         "a\x80"
         "b",
         2},
        {"combining acute", "e\xcc\x81", 1},
        {"combining U+036F", "e\xcd\xaf", 1},
        {"U+0370 is not combining", "e\xcd\xb0", 2},
        {"combining U+20D0", "a\xe2\x83\x90", 1},
        {"flag", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 1},
        {"two flags", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},
        {"lone regional indicator", "\xf0\x9f\x87\xab", 1},
        {"regional indicator with cut partner", "\xf0\x9f\x87\xab\xf0\x9f\x87", 1},
        {"family with joiners",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},
        {"check mark", "\xe2\x9c\x97", 1},
        {"cedilla", "\xc3\xa7", 1},
        {"wide east asian counts one", "\xe6\xbc\xa2\xe5\xad\x97", 2},
        {"cut two-byte character", "ab\xc3", 2},
        {"cut four-byte character", "a\xf0\x9f\x91", 1},
        {"process log head", "\x1b[38;5;214m2024-03-05 07:08:09\x1b[38;5;59m.123\x1b[0m ", 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kiv::grapheme::Count(c.text), c.want) << c.name;
}

} // namespace
