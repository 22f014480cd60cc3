/*
 * Builds the list of accepted command words from the command table and finds the word nearest to a
 * mistyped one. FuzzyMatch lower-cases both sides and scores the candidates with levenshtein,
 * which compares code points rather than bytes, so a wrong accented letter costs one edit. The
 * word list is filled once, during static initialisation.
 */
#include "global/words.hpp"
#include "global/command_table.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace kiv::global {

// The names and aliases of the command table, in its order.
const std::vector<std::string> KnownCommands = [] {
    std::vector<std::string> words;
    for (const auto& c : commandTable)
        if (!c.name.empty()) ForEachWord(c, [&](std::string_view w) { words.emplace_back(w); });
    return words;
}();

namespace {

// Code points of a UTF-8 text; an invalid byte counts as one character.
std::u32string codePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A
        // stray continuation byte gets 0 and is replaced below.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload. For C3 A9, 0x7F >> 2 is 0x1F, leaving 3; then 3
        // << 6 | 0x29 is 0xE9.
        char32_t cp = len == 1 ? c : (c & (0x7F >> len));
        bool bad = false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) bad = true;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (bad) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

} // namespace

bool IsKnownCommand(std::string_view word) {
    return !word.empty() && FindCommand(word) != nullptr;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "-h" || a == "--help") return true;
    return false;
}

// "SIGTERM", "sigterm" and "15" pass; a bare "term" does not.
bool LooksLikeSignal(std::string_view word) {
    if (word.empty()) return false;
    std::string up = text::ToUpper(word);
    if (up.rfind("SIG", 0) == 0) return true;
    return text::ParseInt(word).has_value();
}

int levenshtein(std::string_view a, std::string_view b) {
    std::u32string x = codePoints(a), y = codePoints(b);
    if (x.empty()) return static_cast<int>(y.size());
    if (y.empty()) return static_cast<int>(x.size());
    std::vector<int> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= x.size(); ++i) {
        int diag = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= y.size(); ++j) {
            // One row serves for the whole table: up is the value from the row above, saved before
            // it is overwritten, and becomes diag for the next column.
            int up = row[j];
            int cost = x[i - 1] == y[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[y.size()];
}

std::pair<std::string, bool> FuzzyMatch(std::string_view input,
                                        const std::vector<std::string>& candidates) {
    if (candidates.empty()) return {"", false};
    std::string in = text::ToLower(input);
    int n = static_cast<int>(input.size());
    // Inputs of up to 7 bytes may be 2 edits away; 8 bytes allow 16 / 5 = 3.
    int limit = std::max(2, (2 * n) / 5);
    int best = 999;
    const std::string* bestCand = nullptr;
    for (const auto& c : candidates) {
        int d = levenshtein(in, text::ToLower(c));
        if (d < best) {
            best = d;
            bestCand = &c;
        }
    }
    // Requiring fewer edits than input bytes stops a short word from matching by being wholly
    // replaced: "x" needs distance 0. On a tie the earlier candidate stays.
    if (bestCand && best <= limit && best < n) return {*bestCand, true};
    return {"", false};
}

} // namespace kiv::global
