/*
 * Checks the text helpers, mostly through tables that pair an input with its exact result. The
 * groups are quoting, number parsing and formatting, lexical path handling, glob matching,
 * variable expansion, padding by screen cells, and plain string work with Base64 and hex. Parsers
 * answer nullopt for bad input and GlobMatch returns an error, so the tables cover refusals as
 * well as results. Some checks run two helpers against each other, such as FormatFloat with
 * ParseFloat and Split with Join.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace kiv::text {
namespace {

TEST(Quote, Escapes) {
    const struct {
        std::string_view in, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        // Invalid UTF-8: a stray continuation byte, a truncated sequence, an overlong "/",
        // an encoded surrogate.
        {"a\x80z", R"("a\x80z")"},
        {"\xe6\x97", R"("\xe6\x97")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        // Valid but not printable: C1 control, no-break space, line separator, BOM,
        // a private-use rune beyond the BMP.
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The whole text has to be one decimal number with at most one sign. Blanks, digit separators and
// base prefixes are refused, and a value just past either end of int64_t gives nullopt rather than
// being clamped.
TEST(ParseInt, Table) {
    const struct {
        std::string_view in;
        std::optional<int64_t> want;
    } cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(ParseUint, Table) {
    EXPECT_EQ(ParseUint("+18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseUint("18446744073709551616"), std::nullopt);
    // A minus is refused whatever follows, even where the value would be zero; a plus is accepted.
    EXPECT_EQ(ParseUint("-0"), std::nullopt);
    EXPECT_EQ(ParseUint("-1"), std::nullopt);
    EXPECT_EQ(ParseUint(""), std::nullopt);
}

// Takes decimal and exponent forms, with digits needed on only one side of the point. Names such
// as nan and inf, hexadecimal floats and overflow give nullopt, so a result is a finite number.
TEST(ParseFloat, Table) {
    const struct {
        std::string_view in;
        std::optional<double> want;
    } cases[] = {
        {"1.5", 1.5},
        {"+1.5", 1.5},
        {"-1.5", -1.5},
        {"3", 3.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"2.5E-1", 0.25},
        {"1e-400", 0.0}, // underflow rounds to zero; only overflow is out of range
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"+Inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"0x1p3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1.5x", std::nullopt},
        {"1e", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
}

// Writes the fewest digits that read back as the same double, and no exponent: 0.1 stays 0.1,
// while 0.1 + 0.2 is a different double and needs 17 digits.
TEST(FormatFloat, ShortestPlainDecimal) {
    const struct {
        double in;
        std::string_view want;
    } cases[] = {
        {12.5, "12.5"},
        {3, "3"},
        {-2, "-2"},
        {0, "0"},
        {0.001, "0.001"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
    // The extremes fit and read back exactly.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                     -std::numeric_limits<double>::min()}) {
        // Without an exponent these get long: the largest double has 309 digits, and the smallest
        // denormal has 323 zeros after the point before its 5.
        const std::string s = FormatFloat(v);
        EXPECT_EQ(s.find('e'), std::string::npos) << s;
        EXPECT_EQ(ParseFloat(s), v) << s;
    }
}

// Works on the text alone. A ".." removes the name before it, is dropped at the root, and is kept
// when a relative path has nothing left to remove: in a/b/../../../c the first two cancel b and a,
// and the third stays, giving ../c.
TEST(Path, Clean) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"a//b/", "a/b"},
        {"./a/./b/.", "a/b"},
        {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},
        {"/..", "/"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../x/..", "../.."},
        {"a/b/../../../c", "../c"},
        {"abc/./../def", "def"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Path, Join) {
    // A later part that starts with a slash does not replace the earlier ones; the doubled slash
    // is cleaned away.
    EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "b/", "../c"), "/a/c");
    EXPECT_EQ(JoinPath("", "b"), "b");
    EXPECT_EQ(JoinPath("a", "", "b"), "a/b");
    EXPECT_EQ(JoinPath("/a", "../../.."), "/");
    // With nothing to join the result stays empty, unlike CleanPath, which turns an empty path
    // into ".".
    EXPECT_EQ(JoinPath("", ""), "");
    EXPECT_EQ(JoinPath(std::string("x"), std::string_view("y")), "x/y");
}

// The two treat a trailing slash differently: for /a/b/ Dir cuts at the last slash and gives /a/b,
// while Base drops the slash first and gives b. Joining them again therefore need not give back
// the input.
TEST(Path, DirAndBase) {
    const struct {
        std::string_view in, dir, base;
    } cases[] = {
        {"/a/b", "/a", "b"}, {"/a/b/", "/a/b", "b"}, {"b", ".", "b"},    {"/", "/", "/"},
        {"", ".", "."},      {"/a", "/", "a"},       {"a//b", "a", "b"}, {"///", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Dir(c.in), c.dir) << c.in;
        EXPECT_EQ(Base(c.in), c.base) << c.in;
    }
}

TEST(GlobMatch, Table) {
    const struct {
        std::string_view pattern, name;
        bool want;
    } cases[] = {
        {"*", ".hidden", true},
        {"*.conf", ".conf", true},
        {"*.conf", "a.conf", true},
        {"*.conf", "a.conf.bak", false},
        {"*", "a/b", false},
        {"*/*.conf", "d/x.conf", true},
        {"a*b*c", "abxbxc", true},
        {"a*b*c", "abxbx", false},
        {"a*/b", "abc/b", true},
        {"a*/b", "a/c/b", false},
        {"?", "/", false},
        {"??", "\xc3\xa9x", true}, // "?" is one rune, not one byte
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[^a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[^a]", "/", false},
        {"[\\]]", "]", true},
        {"[a\\-z]", "-", true},
        {"[a\\-z]", "b", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"", "", true},
        {"", "a", false},
        {"**", "", true},
    };
    for (const auto& c : cases) {
        auto got = GlobMatch(c.pattern, c.name);
        // A name that does not match is still an ok result holding false; an error is kept for
        // malformed patterns.
        ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
    }
}

// The pattern is checked to its end even when the name has already failed to match: "x*[z" is an
// error for the empty name too. A bare hyphen at either edge of a class is also malformed; the
// table above has it escaped.
TEST(GlobMatch, MalformedPatternIsErrorWhateverTheName) {
    for (std::string_view p : {"[", "[]", "[^]", "[a", "[a-]", "[-a]", "a\\", "[a\\", "x*[z"}) {
        for (std::string_view name : {"", "a", "yyy"}) {
            auto got = GlobMatch(p, name);
            ASSERT_FALSE(got.ok()) << p;
            EXPECT_EQ(got.error(), "syntax error in pattern");
        }
    }
}

TEST(Expand, Table) {
    const std::map<std::string, std::string, std::less<>> vars = {
        {"HOME", "/home/u"}, {"A_1", "x"}, {"A", "short"}};
    auto lookup = [&](std::string_view name) {
        // The map's transparent std::less<> lets find take the string_view without building a
        // string.
        auto it = vars.find(name);
        // An unknown name comes back in angle brackets, so the table shows exactly which
        // characters Expand took as the name.
        return it == vars.end() ? std::string("<" + std::string(name) + ">") : it->second;
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"$HOME/x", "/home/u/x"},
        {"${HOME}x", "/home/ux"},
        {"$A_1-$A", "x-short"},
        {"${A}_1", "short_1"},
        {"$UNSET", "<UNSET>"},
        {"cost $5", "cost <5>"},
        {"100$", "100$"},
        {"$ $-$.$/", "$ $-$.$/"},
        {"$$HOME", "$/home/u"},
        {"${HOME", "${HOME"},
        {"${}", "${}"},
        {"${A B}", "${A B}"},
        {"${", "${"},
        {"no vars", "no vars"},
    };
    // An unbraced name runs as far as it can, so $A_1 is not $A followed by _1; braces end it
    // early, as in ${A}_1. A dollar with no usable name after it, or a brace left open, stays in
    // the text as written.
    for (const auto& [in, want] : cases)
        EXPECT_EQ(Expand(in, lookup), want) << in;
}

TEST(Expand, Environment) {
    ::setenv("KIV_TEXT_TEST_VAR", "val", 1);
    ::unsetenv("KIV_TEXT_TEST_UNSET");
    // Unset variables expand to nothing here, which leaves the bar next to the closing bracket.
    EXPECT_EQ(ExpandEnv("[${KIV_TEXT_TEST_VAR}|$KIV_TEXT_TEST_UNSET]"), "[val|]");
}

TEST(Pad, CountsCellsNotBytes) {
    EXPECT_EQ(Pad("ab", 5), "ab   ");
    EXPECT_EQ(PadLeft("ab", 5), "   ab");
    // Text already wider than the field is returned whole, not cut.
    EXPECT_EQ(Pad("abcdef", 3), "abcdef");
    EXPECT_EQ(PadLeft("abc", 3), "abc");
    EXPECT_EQ(Pad("ab", -1), "ab");
    // Five bytes but four cells, so one blank is added.
    EXPECT_EQ(Pad("caf\xc3\xa9", 5), "caf\xc3\xa9 ");
    EXPECT_EQ(Pad("e\xcc\x81", 3), "e\xcc\x81  "); // a combining mark takes no cell
    EXPECT_EQ(PadLeft("\x1b[31mab\x1b[0m", 4), "  \x1b[31mab\x1b[0m"); // colours take none
}

// Case mapping touches ASCII letters only, and splitting keeps empty pieces, so a text with n
// separators gives n + 1 pieces.
TEST(Strings, TrimCaseSplit) {
    EXPECT_EQ(TrimSpace(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(TrimSpace(" \t "), "");
    EXPECT_EQ(TrimSpace("\va\f"), "\va\f"); // only blank, tab, CR and LF
    EXPECT_EQ(ToLower("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
    EXPECT_EQ(ToUpper("MiXeD-\xc3\xa9"), "MIXED-\xc3\xa9");
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(Split("", ","), (V{""}));
    EXPECT_EQ(Split(",", ","), (V{"", ""}));
    EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
    // An empty separator splits into UTF-8 characters, so the two bytes of é stay together.
    EXPECT_EQ(Split("a\xc3\xa9", ""), (V{"a", "\xc3\xa9"}));
    EXPECT_EQ(Join(V{}, ","), "");
    EXPECT_EQ(Join(V{"a"}, ", "), "a");
    EXPECT_EQ(Join(V{"", "a", ""}, ", "), ", a, "); // empty items keep their separators
    // Joining with the same separator undoes the split, which works only because empty pieces at
    // the start, middle and end are kept.
    for (const std::string s : {"", "a", "a,,b", ",", "x,y,"})
        EXPECT_EQ(Join(Split(s, ","), ","), s);
}

TEST(Strings, Base64AndHex) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const auto& [raw, enc] : cases) {
        EXPECT_EQ(Base64Encode(raw), enc);
        EXPECT_EQ(Base64Decode(enc), std::string(raw)) << enc;
    }
    // Refused are missing, surplus or misplaced padding, line breaks and blanks, data after the
    // padding, and the URL-safe characters "-" and "_".
    for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", "Zm 9",
                                 "Zg==Zg==", "Z=g=", "Zm9-", "Zm9_"})
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
    EXPECT_EQ(HexEncode(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
}

} // namespace
} // namespace kiv::text
