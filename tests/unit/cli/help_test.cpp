/*
 * Checks the texts printed for help and for refused flags, both against fixed wording and against
 * the tables of commands and flags. The general help is split into lines so its rows can be
 * counted and its command names read back, then matched with the command table in both directions.
 * Single screens are compared whole or by their start and end, at 80 columns unless wrapping is
 * the subject. Totals such as 92 and 73 are written out, so a change to a table needs a change
 * here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cli/help.hpp"
#include "global/command_table.hpp"
#include "global/words.hpp"
#include "text/text.hpp"
#include "workers/runflags.hpp"

using namespace kiv;

namespace {

// The newline that ends the text adds no empty last entry, but a blank line inside it stays as an
// empty string. The line counts and the search for the end of the command list both depend on
// that.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Help, GeneralHelpShowsVisibleRowsAndTheFullHint) {
    const std::string brief = cli::helpText(false);
    const std::string full = cli::helpText(true);
    auto b = lines(brief), f = lines(full);
    // Title, blank, Usage, usage line, blank, Commands, rows, blank, Flags, two flag lines.
    EXPECT_EQ(b.size(), 6u + 22u + 4u + 1u);
    // The full page has 51 lines against 33 in the brief one: 19 more rows, but no --full line,
    // since there is nothing left to reveal.
    EXPECT_EQ(f.size(), 6u + 41u + 4u);
    EXPECT_EQ(b.front(), "KIV v2.12.0 — Kivrunner");
    // Six heading lines come first, so index 6 is the first command row.
    EXPECT_EQ(b[6], "  run <exec> [args] [flags]  Create and start a worker from CLI");
    EXPECT_EQ(b.back(), "      --full              Show all commands (15 more: stopall, boot, "
                        "check, convert, verify, …)");
    EXPECT_EQ(full.find("--full"), std::string::npos);
    EXPECT_NE(full.find("  version                 Show the DAEMON's version (asks the daemon; -v "
                        "shows both)\n"),
              std::string::npos);
    // The space after the name matters: the hint on the last line holds "stopall," with a comma,
    // so only a real row for the command would match.
    EXPECT_EQ(brief.find("stopall "), std::string::npos);
    // Order counts here: the hint shows the first five of these names and gives the rest only as
    // part of the total of 15.
    EXPECT_EQ(cli::hiddenCommands(),
              (std::vector<std::string>{"stopall", "boot", "check", "convert", "verify", "update",
                                        "saveconf", "env", "info", "wait", "rename", "copy",
                                        "ephemeral", "workercount", "version"}));
}

TEST(Help, EveryKnownCommandHasItsOwnHelp) {
    // A word without a screen of its own falls back to the full general help, so a text that
    // differs from it proves the word is handled.
    for (const auto& word : global::KnownCommands)
        EXPECT_NE(cli::commandHelpText(word, 80), cli::helpText(true)) << word;
}

// The general help names exactly the commands of the table, each row once in a place of its
// own, and every word of every command opens a help screen of its own.
TEST(Help, EveryCommandOfTheTableIsDocumented) {
    // Names are read back from the printed page. A set is used because one command may own several
    // rows.
    std::set<std::string> named;
    bool inCommands = false;
    for (const auto& l : lines(cli::helpText(true))) {
        if (l == "Commands:") {
            inCommands = true;
        } else if (l.empty()) {
            // The blank line after the rows ends the list. Without this the lines under Flags
            // would be read as commands.
            inCommands = false;
        } else if (inCommands && l.rfind("    ", 0) != 0) {
            // The name runs from column 2 to the next space, so "  run <exec> [args]" gives "run".
            // Lines indented by four spaces or more are left out, as they name no command.
            named.insert(l.substr(2, l.find(' ', 2) - 2));
        }
    }
    std::set<std::string> commands;
    std::set<int> pages;
    for (const auto& c : global::commandTable) {
        // Table entries without a name have no word to look up and are left out of both sides of
        // the comparison.
        if (c.name.empty()) continue;
        commands.emplace(c.name);
        EXPECT_NE(c.rows[0].page, 0) << c.name << ": its first row needs a place on the page";
        for (const auto& r : c.rows) {
            // Page 0 marks a row that has no place on the page, so several rows may share it. Any
            // other number must be unique over the whole table, not just within one command.
            if (r.page == 0) continue;
            EXPECT_TRUE(pages.insert(r.page).second) << c.name << " " << r.page;
        }
        global::ForEachWord(c, [&](std::string_view w) {
            const auto screen = lines(cli::commandHelpText(w, 80));
            // A failed ASSERT leaves only this lambda, so the remaining words are still checked.
            // Three lines are needed before index 2 may be read: title, blank, usage.
            ASSERT_GE(screen.size(), 3u) << w;
            EXPECT_EQ(screen[0], "KIV v2.12.0 — " + std::string(w));
            // The added space lets a usage line that ends right after the word match, while a
            // longer word with the same beginning does not.
            EXPECT_TRUE((screen[2] + " ").starts_with("  Usage: kiv " + std::string(w) + " "))
                << screen[2];
        });
    }
    // Equality catches both a command missing from the page and a row on the page that the table
    // does not know.
    EXPECT_EQ(named, commands);
}

TEST(Help, CommandHelpGolden) {
    // An alias gets a screen under the word that was typed and says which command it stands for.
    EXPECT_EQ(cli::commandHelpText("status", 80),
              "KIV v2.12.0 — status\n\n"
              "  Usage: kiv status   (alias of list)\n\n"
              "  Show every worker with state, instances, uptime, memory and connections.\n");
    EXPECT_EQ(cli::commandHelpText("exit", 80),
              "KIV v2.12.0 — exit\n\n"
              "  Usage: kiv exit daemon | kiv exit <worker>\n\n"
              "  `exit daemon` stops the daemon and every worker it runs.\n"
              "  `exit <worker>` is an alias for `kiv stop <worker>`.\n");
    EXPECT_EQ(cli::commandHelpText("SIGTERM", 80),
              "Usage: kiv <SIGNAL> <worker>[#N]\n\n"
              "Send a signal to a worker's children, or to one instance with #N.\n"
              "Example: kiv SIGHUP myworker      kiv SIGUSR1 myworker#2\n");
    // A signal given by number opens the same screen as one given by name.
    EXPECT_EQ(cli::commandHelpText("12", 80), cli::commandHelpText("SIGTERM", 80));
    EXPECT_EQ(cli::commandHelpText("frobnicate", 80), cli::helpText(true));
}

TEST(Help, RunAndUpdateEndWithTheirFlagLists) {
    const std::string run = cli::commandHelpText("run", 80);
    // The number in the heading and the first names are checked together, which pins the list to
    // the order of the table.
    EXPECT_NE(run.find("\n  Flags (92):\n    -args -name -user"), std::string::npos) << run;
    EXPECT_TRUE(run.ends_with("-health_check_threshold\n\n"
                              "  A flag not in this list is refused, not ignored.\n"));
    const std::string update = cli::commandHelpText("update", 80);
    EXPECT_NE(update.find("\n  Flags (73):\n    --no-restart -exec -name"), std::string::npos);
    // The leading space ties the match to the start of a name, so a flag that merely ends in the
    // same letters is not enough.
    for (const auto& n : workers::updateFlagNames)
        EXPECT_NE(update.find(" " + n), std::string::npos);
}

TEST(Help, FlagListWrapsToTheTerminal) {
    // At 40 columns a line holds 38 bytes: three of these names, then a new line.
    const std::vector<std::string> names(4, "-abcdefghi");
    // Four spaces of indent, three names of 10 bytes and two spaces between them make 36. A fourth
    // name would need 47, which is over 38.
    EXPECT_EQ(cli::flagListText(names, 40),
              "\n  Flags (4):\n    -abcdefghi -abcdefghi -abcdefghi\n    -abcdefghi\n\n"
              "  A flag not in this list is refused, not ignored.\n");
    // An empty list gives no text at all, not a heading with a zero.
    EXPECT_EQ(cli::flagListText({}, 80), "");
    for (int cols : {50, 60, 100}) {
        auto text = cli::flagListText(workers::runFlagNames, cols);
        size_t names_seen = 0;
        for (const auto& l : lines(text)) {
            if (l.rfind("    -", 0) != 0) continue;
            EXPECT_LE(l.size(), static_cast<size_t>(cols - 2)) << cols << ": " << l;
            // Names are counted over all wrapped lines, so a name lost or repeated at a line break
            // changes the total of 92.
            names_seen += text::Split(text::TrimSpace(l), " ").size();
        }
        EXPECT_EQ(names_seen, 92u) << cols;
    }
    // Unknown or too narrow a width counts as 80.
    EXPECT_EQ(cli::flagListText(workers::runFlagNames, 0),
              cli::flagListText(workers::runFlagNames, 80));
    // 39 is the widest terminal that falls back to 80 columns; 40 is already used as given, as the
    // first check above shows.
    EXPECT_EQ(cli::flagListText(workers::runFlagNames, 39),
              cli::flagListText(workers::runFlagNames, 80));
}

TEST(Help, OptionScreenOfLocalCommands) {
    // An empty text means that nothing is refused and the command may go on.
    EXPECT_EQ(cli::refusalText("shutdown", {"--silent"}, {"--silent"}, 80), "");
    EXPECT_EQ(cli::refusalText("shutdown", {"--silent", "--force"}, {"--silent"}, 80),
              "Error: unknown flag --force for 'kiv shutdown'\n\n" +
                  cli::commandHelpText("shutdown", 80));
    // Every word starting with "-" counts, in order, value words included.
    EXPECT_EQ(cli::unknownFlags({"-x", "plain", "--silent", "-1", ""}, {"--silent"}),
              (std::vector<std::string>{"-x", "-1"}));
    auto two = cli::refusalText("upgrade", {"--yes", "--nope", "-q"}, {"--yes"}, 80);
    EXPECT_TRUE(two.starts_with("Error: unknown flag --nope, -q for 'kiv upgrade'\n\n"
                                "KIV v2.12.0 — upgrade\n"))
        << two;
    // Two bad flags share one error line, and the help screen follows once, not once per flag.
    EXPECT_EQ(countOf(two, "Usage: kiv upgrade"), 1u);
}
