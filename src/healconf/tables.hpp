// The configuration vocabulary the doctor knows: one reference table of keys grouped by the
// block they belong in, the key sets derived from it, names other tools use for our keys,
// the keys that may repeat, and the text patterns the rules match lines with. Built once on
// first use and read-only afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kiv::healconf {

struct KeyRow {
    std::string_view section; // "worker.<topic>", "on_crash", "daemon", "vanguard.<topic>", ...
    std::string_view key;
    std::string_view defaultValue; // as a person reads it; placeholders between asterisks
    std::string_view description;
};

using KeySet = std::set<std::string, std::less<>>;

struct KeyTables {
    KeySet workerKeys, daemonKeys, topLevelKeys, vanguardKeys, statsdKeys, onCrashKeys,
        dashboardKeys, moduleKeys, boolKeys, intKeys, repeatableKeys;
    std::map<std::string, std::string, std::less<>> keyAliases; // foreign name → our key
    const re2::RE2* lineNumberPattern = nullptr;
    const re2::RE2* secretKeyPattern = nullptr;
    const re2::RE2* secretAssignPattern = nullptr;
};

const std::vector<KeyRow>& keyReferenceTable();
// The keys of every row whose section starts with `prefix`.
KeySet keysFor(std::string_view prefix);
const KeyTables& Tables();

} // namespace kiv::healconf
