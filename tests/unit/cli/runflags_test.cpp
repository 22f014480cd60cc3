/*
 * Checks the flag tables of run and update, the search for unknown flags in a list of words, and
 * the refusal texts built from its result. The expected texts keep their colour codes in the
 * untranslated "ç…-" form, so they are compared before any terminal escapes are put in. Small
 * helpers build the parts that recur: a first line naming the flags, optional suggestions, and a
 * closing line that depends on the command.
 */
#include <gtest/gtest.h>

#include <set>

#include "workers/runflags.hpp"

using namespace kiv::workers;

namespace {

// Each tail closes every refusal of its command. They differ in the command named and in the last
// word: run has created nothing, update has changed nothing.
const std::string kRunTail =
    "  ç51-→çR- Run ç11-kiv run --helpçR- for the flag list. Nothing was created.\n";
const std::string kUpdateTail =
    "  ç51-→çR- Run ç11-kiv update --helpçR- for the flag list. Nothing was changed.\n";

// Several flags are passed as one string already joined with ", ", because they share a single
// pair of colour codes.
std::string head(const std::string& words, const std::string& cmd) {
    return "ç196-✗çR- Unknown flag ç11-" + words + "çR- for ç11-kiv " + cmd + "çR-\n";
}
std::string didYouMean(const std::string& name) {
    return "  ç51-→çR- Did you mean ç11-" + name + "çR-?\n";
}

} // namespace

TEST(RunFlags, ListsAndSets) {
    EXPECT_EQ(runFlagNames.size(), 92u);
    EXPECT_EQ(updateFlagNames.size(), 73u);
    // A set drops duplicates, so equal sizes of list and set prove that no name is listed twice.
    EXPECT_EQ(runFlagSet.size(), 92u) << "duplicate run flag";
    EXPECT_EQ(updateFlagSet.size(), 73u) << "duplicate update flag";
    EXPECT_EQ(runFlagNames.front(), "-args");
    EXPECT_EQ(runFlagNames.back(), "-health_check_threshold");
    EXPECT_EQ(updateFlagNames.front(), "--no-restart");
    // update adds exactly "--no-restart" and "-exec" and drops 21 run-only options.
    std::set<std::string> onlyUpdate, onlyRun;
    for (const auto& n : updateFlagNames)
        if (!runFlagSet.contains(n)) onlyUpdate.insert(n);
    for (const auto& n : runFlagNames)
        if (!updateFlagSet.contains(n)) onlyRun.insert(n);
    // The sizes agree with this: 92 run flags less 21 run-only ones plus these 2 make 73.
    EXPECT_EQ(onlyUpdate, (std::set<std::string>{"--no-restart", "-exec"}));
    EXPECT_EQ(onlyRun.size(), 21u);
    EXPECT_TRUE(onlyRun.contains("-server") && onlyRun.contains("-vanguard_log") &&
                onlyRun.contains("-statsd_host") && onlyRun.contains("-args"));
}

TEST(RunFlags, UnknownFlagsIn) {
    // With skipLeading the words before the first option are passed over as positional arguments.
    struct Case {
        std::vector<std::string> words;
        bool skipLeading;
        std::vector<std::string> want;
    };
    // Whether an option takes a value decides what is seen next: "-args" swallows "--verbose",
    // while "--restart" takes nothing and so leaves "-bogus" to be reported. The dashes are part
    // of the name, which is why "--tls" is known and "-tls" is not.
    const Case cases[] = {
        {{"a", "b"}, true, {}},
        {{"a", "-name"}, true, {}},                   // known value option, no value
        {{"a", "-x", "1", "b"}, true, {"-x"}},        // positionals end at -x
        {{"-args", "--verbose", "-y"}, true, {"-y"}}, // a value option owns the next word
        {{"--restart", "-bogus", "", "z"}, true, {"-bogus"}},
        {{"-name", "x", "--no-restart"}, false, {}},
        {{"-server", "x"}, false, {"-server"}},
        {{"web", "-name", "x"}, false, {}}, // nothing skipped: web is no option
        {{"--tls", "-tls"}, false, {"-tls"}},
    };
    for (const auto& c : cases) {
        // One field picks both the mode and the table: run's rules skip leading words, update's do
        // not. "-server" is therefore unknown in the update case although run has it.
        const auto& set = c.skipLeading ? runFlagSet : updateFlagSet;
        EXPECT_EQ(unknownFlagsIn(c.words, set, c.skipLeading), c.want) << c.words.size();
    }
}

TEST(RunFlags, RefusalTexts) {
    struct Case {
        std::string got, want;
    };
    // An empty text means accepted. Otherwise all unknown flags are named in one line in the order
    // given, each suggestion gets a line of its own, and the tail comes last.
    const Case cases[] = {
        {RejectRunFlags("app", {"a", "b", "-name", "web", "--restart"}), ""},
        {RejectRunFlags("app", {"-nmae", "web"}),
         head("-nmae", "run") + didYouMean("-name") + kRunTail},
        // No suggestion for any word: the hint to pass it through -args names the first.
        {RejectRunFlags("node", {"-x", "1", "-q"}),
         head("-x, -q", "run") +
             "  ç51-→çR- To pass a flag to ç6-nodeçR- itself, use ç11--args -xçR-\n" + kRunTail},
        // One suggestion is enough to drop the -args hint.
        {RejectRunFlags("app", {"-x", "--restrat"}),
         head("-x, --restrat", "run") + didYouMean("--restart") + kRunTail},
        {RejectUpdateFlags({"-name", "x", "--no-restart"}), ""},
        {RejectUpdateFlags({"-server", "x"}), head("-server", "update") + kUpdateTail},
        {RejectUpdateFlags({"-instnces", "2", "--no_restrt"}),
         head("-instnces, --no_restrt", "update") + didYouMean("-instances") +
             didYouMean("--no_restart") + kUpdateTail},
    };
    // No label is needed, since a mismatch prints both texts in full.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}
