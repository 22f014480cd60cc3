// Message rendering, line formatting, colour markup and core config building.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "datetime/datetime.hpp"
#include "logger/logger.hpp"

namespace lg = kiv::logger;

namespace {

// Checks the logger's text functions by comparing their results with exact literal strings. A
// public Config goes through MakeCoreConfig first, and the CoreConfig it returns drives
// parseColors and FormatMessage, so the table cases cover the conversion as well as the rendering.
// Expected colour sequences are built from one escape constant, and each table row carries a name
// that is printed when it fails. The last test creates real loggers and looks at the error text
// and the per-destination state.
const std::string ESC = "\x1b";

TEST(LoggerMessageText, RendersEveryKind) {
    struct Other {};
    EXPECT_EQ(lg::MessageText("text"), "text");
    EXPECT_EQ(lg::MessageText(std::string("s")), "s");
    EXPECT_EQ(lg::MessageText(std::string_view("v")), "v");
    EXPECT_EQ(lg::MessageText(42), "42");
    EXPECT_EQ(lg::MessageText(-7L), "-7");
    // This value does not fit a signed 64-bit integer, so a detour through one would print -1.
    EXPECT_EQ(lg::MessageText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    // bool is an integral type in C++, so it needs its own branch ahead of the integers or this
    // would give "1".
    EXPECT_EQ(lg::MessageText(true), "true");
    EXPECT_EQ(lg::MessageText(false), "false");
    EXPECT_EQ(lg::MessageText(1.5), "1.5");
    EXPECT_EQ(lg::MessageText(0.1), "0.1");
    // Doubles are written in fixed notation at both extremes, never with an exponent.
    EXPECT_EQ(lg::MessageText(1e21), "1000000000000000000000");
    EXPECT_EQ(lg::MessageText(1e-7), "0.0000001");
    EXPECT_EQ(lg::MessageText(-2.0), "-2");
    EXPECT_EQ(lg::MessageText(0.1f), "0.1"); // shortest for the float, not for its double
    EXPECT_EQ(lg::MessageText(std::vector<unsigned char>{'h', 'i'}), "hi");
    EXPECT_EQ(lg::MessageText(std::vector<std::byte>{std::byte{'o'}, std::byte{'k'}}), "ok");
    // A type with no known text form gives an empty string instead of failing to compile.
    EXPECT_EQ(lg::MessageText(Other{}), "");
    EXPECT_EQ(lg::MessageText(nullptr), "");
}

TEST(LoggerMessageText, LastIntegerIsLevelLastTextIsTag) {
    // The 5 replaces the 1 and "b" replaces "a". The trailing 2.5 and true leave the level at 5,
    // so neither counts as an integer here.
    auto m = lg::CollectMeta(1, "a", 5, std::string("b"), 2.5, true);
    EXPECT_EQ(m.level, 5);
    EXPECT_EQ(m.tag, "b");
    m = lg::CollectMeta();
    EXPECT_EQ(m.level, 0);
    EXPECT_EQ(m.tag, "");
    m = lg::CollectMeta(std::string_view("t"), 3u);
    EXPECT_EQ(m.level, 3);
    EXPECT_EQ(m.tag, "t");
}

TEST(LoggerCoreConfig, DefaultsAndTagSet) {
    lg::Config in;
    // Splitting at commas gives five pieces. Spaces and tabs are trimmed, the two empty pieces are
    // dropped, and a, b and c remain.
    in.AllowedTags = " a, b ,,\tc\t,";
    in.ParseColors = true;
    auto c = lg::MakeCoreConfig(in);
    EXPECT_EQ(c.QueueSize, 100);
    EXPECT_EQ(c.AllowedTags, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.ParseColorChar, "\xc3\xa7");

    in.ParseColorChar = U'§';
    // A negative size falls back to 100, the same value an unset size gets.
    in.QueueSize = -3;
    c = lg::MakeCoreConfig(in);
    EXPECT_EQ(c.ParseColorChar, "\xc2\xa7");
    EXPECT_EQ(c.QueueSize, 100);

    // The marker is still set in the input, but with ParseColors off the core config carries an
    // empty one.
    in.ParseColors = false;
    in.QueueSize = 7;
    c = lg::MakeCoreConfig(in);
    EXPECT_EQ(c.ParseColorChar, "");
    EXPECT_EQ(c.QueueSize, 7);
}

struct ColorCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(LoggerParseColors, Cases) {
    lg::CoreConfig c = lg::MakeCoreConfig(lg::Config{.ParseColors = true});
    // A code runs from the marker to the next dash and splits at its first two commas into
    // foreground, background and attributes. So "1,2,3,4" gives 38;5;1, then 48;5;2, then "3,4"
    // untouched. Empty parts add nothing, and R stands for reset.
    const ColorCase cases[] = {
        {"reset", "çR-", ESC + "[0m"},
        {"error mark", "ç196-✗çR- x", ESC + "[38;5;196m✗" + ESC + "[0m x"},
        {"fg bg attr", "ç15,52,1-", ESC + "[38;5;15;48;5;52;1m"},
        {"attr only", "ç,,4-", ESC + "[4m"},
        {"bg only", "ç,52-", ESC + "[48;5;52m"},
        {"fg and attr", "ç15,,1-", ESC + "[38;5;15;1m"},
        {"attr keeps commas", "ç1,2,3,4-", ESC + "[38;5;1;48;5;2;3,4m"},
        {"empty parts", "ç,,-", ESC + "[m"},
        {"unvalidated code", "çab-", ESC + "[38;5;abm"},
        {"no dash keeps rest", "a ç12", "a ç12"},
        {"dash missing after a good one", "ç1-xç12", ESC + "[38;5;1mxç12"},
        {"no marker", "plain - text", "plain - text"},
        {"empty", "", ""},
    };
    for (const auto& k : cases)
        EXPECT_EQ(lg::parseColors(c, k.in), k.want) << k.name;

    // With % as the marker, ç is ordinary text and "ç2-" must come through unchanged.
    lg::CoreConfig other =
        lg::MakeCoreConfig(lg::Config{.ParseColors = true, .ParseColorChar = U'%'});
    EXPECT_EQ(lg::parseColors(other, "%1-x ç2-"), ESC + "[38;5;1mx ç2-");
}

TEST(LoggerStripAnsi, Cases) {
    lg::CoreConfig c;
    // Stripping is all or nothing: one sequence without its closing m leaves even the complete
    // ones before it in place.
    const ColorCase cases[] = {
        {"bold", ESC + "[1mx" + ESC + "[0m", "x"},
        {"unterminated keeps all", ESC + "[1mx" + ESC + "[1", ESC + "[1mx" + ESC + "[1"},
        {"no escape", "plain", "plain"},
        {"256 colours", "a" + ESC + "[38;5;196mb" + ESC + "[0mc", "abc"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(lg::stripAnsi(c, k.in), k.want) << k.name;
}

struct FormatCase {
    const char* name;
    lg::Config cfg;
    std::string message;
    std::string want;
};

TEST(LoggerFormatMessage, HeadAlignmentAndStripping) {
    // A fixed time keeps the expected heads constant. The last argument is in nanoseconds, so
    // 123000000 shows up as ".123".
    const auto now = kiv::datetime::FromCivil(2024, 3, 5, 7, 8, 9, 123000000);
    // "2024-03-05 07:08:09" is 19 cells, plus one space before the message makes 20. With a
    // separator, 18 spaces and "| " fill the same 20 cells.
    const std::string pad20(20, ' '), pad18(18, ' ');
    // Continuation lines are padded to the visible width of the head. In the coloured case that is
    // 19 cells of date and time, 4 of ".123" and one space, 24 in all, with escape sequences not
    // counted. The prefix "x" makes a head of only 2 cells, which leaves no room beyond the
    // separator and its space, so plain padding is used.
    const FormatCase cases[] = {
        {"no head", {}, "a\nb", "a\nb"},
        {"timestamp and prefix", {.TimeStampFormat = "%T", .Prefix = "[p]"}, "m", "07:08:09 [p] m"},
        {"align under a 20-wide head",
         {.TimeStampFormat = "%Y-%m-%d %T", .AlignLines = true},
         "a\nb",
         "2024-03-05 07:08:09 a\n" + pad20 + "b"},
        {"align with separator",
         {.TimeStampFormat = "%Y-%m-%d %T", .AlignLines = true, .AlignSeparator = U'|'},
         "a\nb",
         "2024-03-05 07:08:09 a\n" + pad18 + "| b"},
        {"separator drawn as UTF-8",
         {.TimeStampFormat = "%T", .AlignLines = true, .AlignSeparator = U'│'},
         "a\nb\nc",
         "07:08:09 a\n       │ b\n       │ c"},
        {"separator needs width over 2",
         {.Prefix = "x", .AlignLines = true, .AlignSeparator = U'|'},
         "a\nb",
         "x a\n  b"},
        {"no alignment without the flag", {.Prefix = "x"}, "a\nb", "x a\nb"},
        {"coloured head counts only visible cells",
         {.TimeStampFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-", .AlignLines = true, .ParseColors = true},
         "a\nç1-b",
         ESC + "[38;5;214m2024-03-05 07:08:09" + ESC + "[38;5;59m.123" + ESC + "[0m a\n" +
             std::string(24, ' ') + ESC + "[38;5;1mb"},
        {"markup left as is without ParseColors", {.Prefix = "ç1-p"}, "çR-m", "ç1-p çR-m"},
        {"strip after rendering",
         {.Prefix = "ç64-[ç82-kivç64-]çR-", .StripAnsi = true, .ParseColors = true},
         "ç196-✗çR- bad",
         "[kiv] ✗ bad"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(lg::FormatMessage(k.message, lg::MakeCoreConfig(k.cfg), now), k.want) << k.name;
    }
}

TEST(LoggerNew, RequiresAConfigAndNamesBadDestinations) {
    auto none = lg::New({});
    EXPECT_EQ(none.logger, nullptr);
    EXPECT_EQ(none.error, "at least one Config is required");

    for (const char* dest : {"syslog:foo", "syslog:/x", "ftp://h/x", "stdout2"}) {
        // A bad destination is paired with a good one to show that the failure stays local: the
        // logger is still created, and the error text names the bad entry.
        auto b = lg::New({lg::Config{.Destination = dest}, lg::Config{.Destination = "stdout"}});
        ASSERT_NE(b.logger, nullptr) << dest;
        EXPECT_NE(b.error.find(dest), std::string::npos) << b.error;
        auto confs = b.logger->Configs();
        // Both entries keep their positions, the failed one disabled and without a module, so
        // indexes match the configs passed in.
        ASSERT_EQ(confs.size(), 2u);
        EXPECT_TRUE(confs[0].Disabled);
        EXPECT_EQ(confs[0].DestModule, nullptr);
        EXPECT_FALSE(confs[1].Disabled);
        b.logger->Close();
    }

    // Even when the sole destination is unusable a logger comes back. Only an empty config list
    // gives a null one.
    auto f = lg::New({lg::Config{.Destination = "file:"}});
    ASSERT_NE(f.logger, nullptr);
    EXPECT_EQ(f.error, "invalid file destination");
}

} // namespace
