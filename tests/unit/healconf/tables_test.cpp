#include <gtest/gtest.h>
#include <re2/re2.h>

#include "commands/blocks.hpp"
#include "healconf/tables.hpp"

namespace kiv::healconf {
namespace {

TEST(HealconfTables, CountsOfTheDerivedSets) {
    const auto& t = Tables();
    EXPECT_EQ(keyReferenceTable().size(), 122u);
    EXPECT_EQ(t.workerKeys.size(), 69u);
    EXPECT_EQ(t.daemonKeys.size(), 13u);
    EXPECT_EQ(t.topLevelKeys, (KeySet{"telemetry", "remote_logging"}));
    EXPECT_EQ(t.vanguardKeys.size(), 13u);
    EXPECT_EQ(t.statsdKeys, (KeySet{"host", "prefix", "interval"}));
    EXPECT_EQ(t.onCrashKeys.size(), 6u);
    EXPECT_EQ(t.dashboardKeys, (KeySet{"name", "cols", "rows"}));
    EXPECT_EQ(t.moduleKeys.size(), 13u);
    EXPECT_EQ(t.boolKeys.size(), 14u);
    EXPECT_EQ(t.intKeys.size(), 32u);
    EXPECT_EQ(t.keyAliases.size(), 64u); // pruning removes none of them
    EXPECT_EQ(t.repeatableKeys.size(), 14u);
}

// The doctor knows every value key a worker block may hold (the sub-blocks have tables of
// their own), so a setting added to the settings table needs its reference row here too.
TEST(HealconfTables, WorkerKeysAreTheBlockVocabulary) {
    KeySet blockKeys;
    for (auto k : commands::workerBlockKeys)
        blockKeys.emplace(k);
    for (const char* sub : {"vanguard", "statsd", "on_crash", "dashboard"})
        EXPECT_EQ(blockKeys.erase(sub), 1u) << sub;
    EXPECT_EQ(Tables().workerKeys, blockKeys);
}

TEST(HealconfTables, MembershipEdges) {
    const auto& t = Tables();
    EXPECT_TRUE(t.workerKeys.contains("log") && t.vanguardKeys.contains("log"));
    EXPECT_TRUE(t.workerKeys.contains("name") && t.dashboardKeys.contains("name") &&
                t.moduleKeys.contains("name"));
    EXPECT_TRUE(t.workerKeys.contains("tls_ca"));
    EXPECT_FALSE(t.workerKeys.contains("url"));
    for (const char* k : {"err_grace", "memory_limit", "server", "kill_mode", "method"})
        EXPECT_TRUE(!t.boolKeys.contains(k) && !t.intKeys.contains(k)) << k;
    for (const char* k : {"interval", "cols", "rows", "debounce", "instances"})
        EXPECT_TRUE(t.intKeys.contains(k)) << k;
    EXPECT_TRUE(t.boolKeys.contains("telemetry") && t.boolKeys.contains("gui_allow_insecure_bind"));
    // "url" is an on_crash key but not a worker key, so its alias stays.
    EXPECT_EQ(t.keyAliases.at("url"), "server");
    EXPECT_EQ(t.keyAliases.at("max_memory_restart"), "memory_limit");
}

TEST(HealconfTables, Patterns) {
    const auto& t = Tables();
    struct Case {
        const char* line;
        bool secret;
    } cases[] = {
        {"  gui_password secret1;", true},
        {"gui_password: x;", true}, // the reader drops colons after a key
        {"\tSECRET\tabc;", true},
        {"kiv_network_token t;", true},
        {"gui_passwords x;", false},
        {"  env API_KEY=abc;", true},
        {"env password = x;", true},
        {"env PATH=/bin;", false},
    };
    for (const auto& c : cases) {
        const bool m = re2::RE2::PartialMatch(c.line, *t.secretKeyPattern) ||
                       re2::RE2::PartialMatch(c.line, *t.secretAssignPattern);
        EXPECT_EQ(m, c.secret) << c.line;
    }
    std::string digits;
    EXPECT_TRUE(re2::RE2::PartialMatch("line 12: x at line 3", *t.lineNumberPattern, &digits));
    EXPECT_EQ(digits, "12");
}

} // namespace
} // namespace kiv::healconf
