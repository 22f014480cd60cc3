#include <gtest/gtest.h>

#include "cli/colors.hpp"

TEST(Colors, Translation) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain - text", "plain - text"},
        {"ç82-✔çR- ok", "\x1b[38;5;82m✔\x1b[0m ok"},
        {"ç1,2,3-x", "\x1b[38;5;1;48;5;2;3mx"},
        {"ç,4-x", "\x1b[48;5;4mx"},
        {"ç1,-x", "\x1b[38;5;1mx"},
        {"ç,,1-x", "\x1b[1mx"},
        {"ç,,-x", "\x1b[mx"},
        {"ç1,2,3,9-x", "\x1b[38;5;1;48;5;2;3mx"}, // parts after the third are ignored
        {"a-b ç5-c-d", "a-b \x1b[38;5;5mc-d"},
        // A code without its "-" leaves every code untranslated but the resets.
        {"ç82-okçR- then ç9", "ç82-ok\x1b[0m then ç9"},
        {"çR-", "\x1b[0m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kiv::cli::parseColors(c.in), c.want) << c.in;
}
