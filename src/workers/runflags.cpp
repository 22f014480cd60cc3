/*
 * Expands the settings table into one row per option, then derives from those rows the name lists
 * and lookup sets for `run` and `update`. Both refusal functions pass their words through the same
 * scan against the matching set. If it finds unknown words, they build one message from a shared
 * head, spelling suggestions and a closing hint. An empty string means there is nothing to refuse.
 */
#include "workers/runflags.hpp"

#include <algorithm>

#include "global/words.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::workers {

namespace {

// One option word of `run` or `update`, with its rank in the update list (0: not there).
struct OptionRow {
    // Views a string literal from the table, so it stays valid for the whole run.
    std::string_view name;
    bool run;
    int updateRank;
};

// In the order of runFlagNames, then the options `run` does not take.
constexpr OptionRow optionRows[] = {
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    {OPTION, RUN == 1, UPD},
#define KIV_SUBOPTION(OPTION, UPD, APPLY) {OPTION, true, UPD},
#define KIV_NEGATION(OPTION, UPD, MEMBER) {OPTION, true, UPD},
#define KIV_UPDATE_ONLY(OPTION, UPD) {OPTION, false, UPD},
#include "workers/worker_settings.def"
};

std::vector<std::string> runNames() {
    std::vector<std::string> out;
    for (const auto& r : optionRows)
        if (r.run) out.emplace_back(r.name);
    return out;
}

std::vector<std::string> updateNames() {
    // The pointers refer to the static rows, so sorting moves no row and leaves the table order
    // that runNames relies on intact.
    std::vector<const OptionRow*> rows;
    for (const auto& r : optionRows)
        if (r.updateRank > 0) rows.push_back(&r);
    // std::sort is not stable: two options sharing a rank would come out in no fixed order.
    std::sort(rows.begin(), rows.end(),
              [](const OptionRow* a, const OptionRow* b) { return a->updateRank < b->updateRank; });
    std::vector<std::string> out;
    for (const auto* r : rows)
        out.emplace_back(r->name);
    return out;
}

} // namespace

// Built during static initialisation, so an initialiser in another source file may run before
// these lists are filled.
const std::vector<std::string> runFlagNames = runNames();
const std::vector<std::string> updateFlagNames = updateNames();

// Defined after the lists in this file, so they are built from complete lists.
const std::unordered_set<std::string> runFlagSet(runFlagNames.begin(), runFlagNames.end());
const std::unordered_set<std::string> updateFlagSet(updateFlagNames.begin(), updateFlagNames.end());

namespace {

// A lone "-" or a negative number such as "-5" counts as an option word too.
bool isOptionWord(const std::string& w) {
    return !w.empty() && w[0] == '-';
}

// The head line and one "Did you mean" line per word with a suggestion; `suggested` tells
// whether any word got one.
std::string refusalHead(const std::vector<std::string>& unknown, std::string_view command,
                        const std::vector<std::string>& names, bool& suggested) {
    std::string out = style::Fail("Unknown flag " + style::Value(text::Join(unknown, ", ")) +
                                  " for " + style::Cmd("kiv " + std::string(command)) + "\n");
    suggested = false;
    for (const auto& w : unknown) {
        auto [best, ok] = global::FuzzyMatch(w, names);
        if (!ok) continue;
        suggested = true;
        out += style::Hint("Did you mean " + style::Value(best) + "?\n");
    }
    return out;
}

} // namespace

// An unknown option does not claim the word after it, since whether it takes a value cannot be
// told. With -name known, "-bogus -7 -name -x" yields -bogus and -7, while -x is passed over as
// the value of -name.
std::vector<std::string> unknownFlagsIn(const std::vector<std::string>& words,
                                        const std::unordered_set<std::string>& known,
                                        bool skipLeading) {
    size_t i = 0;
    if (skipLeading)
        while (i < words.size() && !isOptionWord(words[i]))
            ++i;
    std::vector<std::string> out;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!isOptionWord(w)) continue;
        if (!known.contains(w)) {
            out.push_back(w);
            continue;
        }
        // A known value option owns the next word, even one that starts with "-".
        if (w.rfind("--", 0) != 0) ++i;
    }
    return out;
}

std::string RejectRunFlags(std::string_view exec, const std::vector<std::string>& words) {
    auto unknown = unknownFlagsIn(words, runFlagSet, true);
    if (unknown.empty()) return {};
    bool suggested = false;
    std::string out = refusalHead(unknown, "run", runFlagNames, suggested);
    // Without a near match the word may be meant for the program itself. The example shows just
    // the first unknown word; -args takes its next word even when that starts with "-".
    if (!suggested) {
        out += style::Hint("To pass a flag to " + style::Path(exec) + " itself, use " +
                           style::Cmd("-args " + unknown.front()) + "\n");
    }
    // The closing words hold because StartWorker calls this before it looks up or registers a
    // worker; keep that order.
    out += style::Hint("Run " + style::Cmd("kiv run --help") +
                       " for the flag list. Nothing was created.\n");
    return out;
}

std::string RejectUpdateFlags(const std::vector<std::string>& words) {
    auto unknown = unknownFlagsIn(words, updateFlagSet, false);
    if (unknown.empty()) return {};
    bool suggested = false;
    std::string out = refusalHead(unknown, "update", updateFlagNames, suggested);
    out += style::Hint("Run " + style::Cmd("kiv update --help") +
                       " for the flag list. Nothing was changed.\n");
    return out;
}

} // namespace kiv::workers
