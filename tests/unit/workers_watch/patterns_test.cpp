/*
 * Checks how text patterns and IP ranges are compiled and then matched. A pattern is reduced once
 * to a mode and a literal part, and matching compares that part with the text up to its first
 * question mark. A range is reduced to address and mask bytes, against which the bytes of a parsed
 * address are tested. Both keep their source text for `Raw()`. The tests are tables of cases
 * without shared state, so their order doesn't matter.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workers/vanguard_patterns.hpp"

namespace kiv::workers {
namespace {

using Bytes = std::vector<uint8_t>;

// A star counts at the ends of the pattern and is an ordinary character elsewhere, as in `a*b`. A
// lone `*` is also literal, and `**` loses its leading star and becomes the suffix `*`. Spaces are
// kept, since trimming is left to the list parser.
TEST(VanguardPattern, CompileChoosesModeAndSub) {
    struct Case {
        const char* text;
        matchMode mode;
        const char* sub;
    };
    const Case cases[] = {
        {"*.js", matchSuffix, ".js"},
        {"test*", matchPrefix, "test"},
        {"*cache*", matchContains, "cache"},
        {"*", matchExact, "*"},
        {"**", matchSuffix, "*"},
        {"a*b", matchExact, "a*b"},
        {"", matchExact, ""},
        {" x ", matchExact, " x "},
    };
    for (const auto& c : cases) {
        auto p = compileVanguardPattern(c.text);
        EXPECT_EQ(p.mode, c.mode) << c.text;
        EXPECT_EQ(p.sub, c.sub) << c.text;
        EXPECT_EQ(p.Raw(), c.text);
        EXPECT_FALSE(p.ci);
    }
}

TEST(VanguardPattern, Match) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    // The query is cut from the text before any comparison: `/admin?x=1` is tested as `/admin` and
    // matches exactly, while `/admin/x` does not. With `**` the text has to end in a real star, so
    // `x*` matches and `x` fails.
    const Case cases[] = {
        {"*.js", "app.js", true},
        {"*.js", "app.json", false},
        {"*.js", "app.js?v=2", true}, // tested up to the first "?"
        {"test*", "tests.py", true},
        {"test*", "atest", false},
        {"*cache*", "my-cache-dir", true},
        {"*cache*", "cach", false},
        {"*", "*", true},
        {"*", "a", false},
        {"**", "x*", true},
        {"**", "*", true},
        {"**", "x", false},
        {"a*b", "a*b", true},
        {"a*b", "axb", false},
        {"/admin", "/admin?x=1", true},
        {"/admin", "/admin/x", false},
        {"/admin", "/ADMIN", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compileVanguardPattern(c.pattern).match(c.text), c.want)
            << c.pattern << " vs " << c.text;
    }
}

TEST(VanguardPattern, CaseInsensitive) {
    auto p = compileVanguardPattern("*.ENV");
    EXPECT_FALSE(p.match("/.env"));
    // Lowercases the stored part, while `Raw()` keeps the spelling as written. The text is folded
    // when matching, so `/X.Env?q=1` is compared as `/x.env`.
    p.makeCI();
    EXPECT_TRUE(p.ci);
    EXPECT_EQ(p.sub, ".env");
    EXPECT_EQ(p.Raw(), "*.ENV");
    EXPECT_TRUE(p.match("/.env"));
    EXPECT_TRUE(p.match("/X.Env?q=1"));
    EXPECT_FALSE(p.match("/.envy"));
}

TEST(VanguardPattern, ParseWatchPatterns) {
    // Entries are split at commas and trimmed of spaces and tabs; those left empty are dropped, so
    // stray commas don't create patterns that match an empty text.
    auto list = parseWatchPatterns("  *.js , ,\t*.ts  ,");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Raw(), "*.js");
    EXPECT_EQ(list[1].Raw(), "*.ts");
    EXPECT_TRUE(list[1].match("index.ts"));
    EXPECT_TRUE(parseWatchPatterns("").empty());
    EXPECT_TRUE(parseWatchPatterns(" , ").empty());
}

// Address and mask always have the same length, 4 or 16 bytes. A single address gets a mask of all
// ones, and a mapped IPv4 address without a prefix length shrinks to 4 bytes. With `/20` the third
// mask byte is 0xf0, so 7 & 0xf0 clears that byte to 0. `Raw()` returns the trimmed input, host
// bits included.
TEST(CIDR, Parse) {
    const Bytes ones4(4, 0xff), ones16(16, 0xff);
    struct Case {
        const char* text;
        Bytes ip;
        Bytes mask;
        const char* raw;
    };
    const Case cases[] = {
        {"10.0.0.5", {10, 0, 0, 5}, ones4, "10.0.0.5"},
        {" ::ffff:10.0.0.5\t", {10, 0, 0, 5}, ones4, "::ffff:10.0.0.5"},
        {"10.0.0.0/8", {10, 0, 0, 0}, {0xff, 0, 0, 0}, "10.0.0.0/8"},
        {"10.1.2.3/8", {10, 0, 0, 0}, {0xff, 0, 0, 0}, "10.1.2.3/8"}, // host bits cleared
        {"192.168.7.9/20", {192, 168, 0, 0}, {0xff, 0xff, 0xf0, 0}, "192.168.7.9/20"},
        {"0.0.0.0/0", {0, 0, 0, 0}, {0, 0, 0, 0}, "0.0.0.0/0"},
        {"10.0.0.1/32", {10, 0, 0, 1}, ones4, "10.0.0.1/32"},
        {"2001:db8::1",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         ones16,
         "2001:db8::1"},
        {"2001:db8:ffff::/36",
         {0x20, 0x01, 0x0d, 0xb8, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0xff, 0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "2001:db8:ffff::/36"},
        // CIDR in IPv6 notation stays a 16-byte range, even for a mapped address.
        {"::ffff:10.0.0.0/104",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0},
         "::ffff:10.0.0.0/104"},
    };
    for (const auto& c : cases) {
        auto r = parseCIDR(c.text);
        // Has to stop the test here, because the lines below read the value of the result.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->ip, c.ip) << c.text;
        EXPECT_EQ(r->mask, c.mask) << c.text;
        EXPECT_EQ(r->Raw(), c.raw);
    }
}

// A slash decides between the two messages: with one the entry is reported as a CIDR, without one
// as an IP. The message shows the trimmed text, with inner quotes escaped. Signs in the prefix
// length, leading zeros in an octet and IPv6 zones are refused.
TEST(CIDR, BadEntries) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"10.0.0.0/33", R"(invalid CIDR "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33)"},
        {" 10.0.0.0/33 ", R"(invalid CIDR "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33)"},
        {"2001:db8::/129",
         R"(invalid CIDR "2001:db8::/129": invalid CIDR address: 2001:db8::/129)"},
        {"10.0.0.0/", R"(invalid CIDR "10.0.0.0/": invalid CIDR address: 10.0.0.0/)"},
        {"10.0.0.0/-1", R"(invalid CIDR "10.0.0.0/-1": invalid CIDR address: 10.0.0.0/-1)"},
        {"10.0.0.0/+8", R"(invalid CIDR "10.0.0.0/+8": invalid CIDR address: 10.0.0.0/+8)"},
        {"10.0.0.0/8/8", R"(invalid CIDR "10.0.0.0/8/8": invalid CIDR address: 10.0.0.0/8/8)"},
        {"host/8", R"(invalid CIDR "host/8": invalid CIDR address: host/8)"},
        {"localhost", R"(invalid IP "localhost")"},
        {"", R"(invalid IP "")"},
        {"1.2.3", R"(invalid IP "1.2.3")"},
        {"1.2.3.256", R"(invalid IP "1.2.3.256")"},
        {"010.0.0.1", R"(invalid IP "010.0.0.1")"},
        {"fe80::1%eth0", R"(invalid IP "fe80::1%eth0")"},
        {"say \"hi\"", R"(invalid IP "say \"hi\"")"},
    };
    for (const auto& c : cases) {
        auto r = parseCIDR(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CIDR, ContainsAndMatchAny) {
    auto v4 = parseCIDR("10.0.0.0/8").value();
    auto v6 = parseCIDR("2001:db8::/32").value();
    auto all6 = parseCIDR("::/0").value();
    auto single = parseCIDR("::ffff:192.0.2.7").value();
    struct Case {
        const cidrRange* range;
        const char* addr;
        bool want;
    };
    const Case cases[] = {
        {&v4, "10.1.2.3", true},
        {&v4, "11.0.0.1", false},
        {&v4, "::ffff:10.1.2.3", true}, // the mapped form of an IPv4 address
        {&v4, "::a01:203", false},      // same low bytes, but a plain IPv6 address
        {&v6, "2001:db8:1::5", true},
        {&v6, "2001:db9::1", false},
        {&all6, "::1", true},
        {&all6, "10.1.2.3", false}, // an IPv6 range never holds an IPv4 address
        {&all6, "::ffff:10.1.2.3", false},
        {&single, "192.0.2.7", true},
        {&single, "192.0.2.8", false},
        {&v4, "not-an-ip", false},
        {&v4, " 10.1.2.3", false}, // addresses are not trimmed
        {&v4, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchAnyCIDR({*c.range}, c.addr), c.want) << c.range->Raw() << " " << c.addr;
        // Runs the same case through the byte interface. Text that is no address yields nothing to
        // test there and is covered by the check above.
        if (auto ip = parseIP(c.addr)) {
            EXPECT_EQ(c.range->contains(*ip), c.want) << c.addr;
        }
    }

    EXPECT_FALSE(matchAnyCIDR({}, "10.1.2.3"));
    EXPECT_TRUE(matchAnyCIDR({v6, all6, v4}, "10.9.9.9")); // any range of the list
    // Three bytes fit neither family; such input must give no match instead of being compared.
    const Bytes odd = {10, 0, 0};
    EXPECT_FALSE(v4.contains(odd));
}

TEST(CIDR, ParseIPLengths) {
    // `parseIP` keeps a mapped address at 16 bytes, unlike `parseCIDR` for a single address, so
    // `contains` has to reconcile the two forms.
    EXPECT_EQ(parseIP("1.2.3.4")->size(), 4u);
    EXPECT_EQ(parseIP("::ffff:1.2.3.4")->size(), 16u);
    EXPECT_EQ(parseIP("::1")->size(), 16u);
    // The explicit length of 8 keeps the zero byte in the string. The address must be refused
    // rather than read up to that byte.
    EXPECT_FALSE(parseIP(std::string("1.2.3.4\0", 8)));
}

} // namespace
} // namespace kiv::workers
