/*
 * Builds the help texts from the command table and prints them. Rows are first collected and
 * sorted into page order, and both the general help and the list of hidden commands are read from
 * that one order. The text builders take the width as a parameter and return strings; the print
 * functions at the end ask for the terminal's width and write the result. A refusal is the list of
 * unknown flags followed by the command's own help.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "cli/output.hpp"
#include "global/command_table.hpp"
#include "global/version.hpp"
#include "global/words.hpp"
#include "workers/runflags.hpp"

namespace kiv::cli {

namespace {

using global::CommandInfo;

// One row of the general help, with the command it belongs to.
struct PageRow {
    // Main sort key. A row whose table entry has page 0 takes over the page of the row before it
    // in the same command.
    int page;
    int sub; // 0 for a row with its own place, else its index after the row it follows
    const CommandInfo* command;
    const global::HelpRow* row;
};

// Every row of the general help, in page order.
std::vector<PageRow> pageRows() {
    // The entries hold pointers into the global command table, so they stay usable after this
    // vector is gone.
    std::vector<PageRow> out;
    for (const auto& c : global::commandTable) {
        int page = 0;
        int sub = 0;
        for (const auto& r : c.rows) {
            if (r.text.empty()) continue;
            if (r.page != 0) {
                // Rows with pages 7, 0, 0 become (7,0), (7,1), (7,2), so the follow-up rows stay
                // directly below the row they belong to after sorting.
                page = r.page;
                sub = 0;
            } else {
                ++sub;
            }
            out.push_back({page, sub, &c, &r});
        }
    }
    // std::sort does not keep the order of equal elements, so two rows with the same page and sub
    // have no defined order between them.
    std::sort(out.begin(), out.end(), [](const PageRow& a, const PageRow& b) {
        return a.page != b.page ? a.page < b.page : a.sub < b.sub;
    });
    return out;
}

// "   (alias: rm)", "   (aliases: ls, status)"; empty for a command without one.
std::string aliasNote(const CommandInfo& c) {
    std::string names;
    int count = 0;
    // Null entries are skipped; `count++` is zero only for the first name, which therefore gets no
    // comma before it.
    for (const char* a : c.aliases)
        if (a) names.append(count++ ? ", " : "").append(a);
    if (count == 0) return {};
    return (count == 1 ? "   (alias: " : "   (aliases: ") + names + ")";
}

// Each line of `text` (every one ends in a line feed) indented by two, a blank one left blank.
void appendLines(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) out.append("  ").append(line);
        out += "\n";
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string versionTitle() {
    return std::string("KIV v") + global::Version + " — ";
}

int stdoutColumns() {
    return terminalSize().first;
}

} // namespace

std::vector<std::string> hiddenCommands() {
    std::vector<std::string> out;
    // Comparing with the address of the command's first row counts a command once, however many
    // hidden rows it has.
    for (const auto& r : pageRows())
        if (r.row->hidden && r.row == &r.command->rows[0]) out.emplace_back(r.command->name);
    return out;
}

std::vector<std::string> unknownFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& a : args)
        if (!a.empty() && a[0] == '-' &&
            std::find(allowed.begin(), allowed.end(), a) == allowed.end())
            out.push_back(a);
    return out;
}

std::string helpText(bool full) {
    std::string out =
        versionTitle() + "Kivrunner\n\nUsage:\n  kiv [command] [options]\n\nCommands:\n";
    for (const auto& r : pageRows())
        if (full || !r.row->hidden) out.append("  ").append(r.row->text).append("\n");
    out += "\nFlags:\n";
    out += "  -v, --version           Show version\n";
    out += "  -h, --help              Show this help; after any command, that command's help\n";
    if (!full) {
        auto hidden = hiddenCommands();
        std::string names;
        // At most five names are listed and the sixth brings the ellipsis, while the number
        // printed before them counts all hidden commands.
        for (size_t i = 0; i < hidden.size() && i < 5; ++i) {
            if (i) names += ", ";
            names += hidden[i];
        }
        if (hidden.size() >= 6) names += ", …";
        out += "      --full              Show all commands (" + std::to_string(hidden.size()) +
               " more: " + names + ")\n";
    }
    return out;
}

std::string flagListText(const std::vector<std::string>& names, int columns) {
    if (names.empty()) return {};
    // A width under 40, which includes the 0 of an unknown terminal, is replaced by 80; this also
    // keeps `width - 2` below from wrapping around.
    const size_t width = columns < 40 ? 80 : static_cast<size_t>(columns);
    std::string out = "\n  Flags (" + std::to_string(names.size()) + "):\n";
    std::string line = "   ";
    for (const auto& n : names) {
        // The 1 is the space before the name. At width 80 a line of 70 characters takes a name of
        // 7 (78 in total), but a name of 8 starts a new line.
        if (width - 2 < line.size() + n.size() + 1) {
            out += line + "\n";
            line = "   ";
        }
        line += " " + n;
    }
    if (line.find_first_not_of(' ') != std::string::npos) out += line + "\n";
    out += "\n  A flag not in this list is refused, not ignored.\n";
    return out;
}

std::string commandHelpText(std::string_view command, int columns) {
    const CommandInfo* c = global::FindCommand(command);
    // A word without usage text of its own may still be a signal name, which has its own short
    // help; anything else gets the full command list.
    if (!c || c->usage.empty()) {
        if (global::LooksLikeSignal(command))
            return "Usage: kiv <SIGNAL> <worker>[#N]\n\n"
                   "Send a signal to a worker's children, or to one instance with #N.\n"
                   "Example: kiv SIGHUP myworker      kiv SIGUSR1 myworker#2\n";
        return helpText(true);
    }
    std::string out = versionTitle();
    out.append(command).append("\n\n");
    // `command` is the word the user typed, so a difference from the table name means it was found
    // as an alias and gets the alias's arguments and help.
    if (command == c->name) {
        out.append("  Usage: ").append(c->usage).append(aliasNote(*c)).append("\n\n");
        appendLines(out, c->help);
    } else {
        out.append("  Usage: kiv ").append(command).append(c->aliasArgs);
        out.append("   (alias of ").append(c->name).append(")\n\n");
        appendLines(out, c->aliasHelp);
    }
    if (command == "run") out += flagListText(workers::runFlagNames, columns);
    if (command == "update") out += flagListText(workers::updateFlagNames, columns);
    return out;
}

std::string refusalText(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed, int columns) {
    // An empty result is the signal for "nothing to refuse", which rejectUnknownFlags turns into
    // true.
    auto unknown = unknownFlags(args, allowed);
    if (unknown.empty()) return {};
    std::string out = "Error: unknown flag ";
    for (size_t i = 0; i < unknown.size(); ++i)
        out += (i ? ", " : "") + unknown[i];
    out += " for 'kiv ";
    out.append(command).append("'\n\n");
    return out + commandHelpText(command, columns);
}

void printHelp(bool full) {
    writeOut(helpText(full));
}

void printCommandHelp(std::string_view command) {
    writeOut(commandHelpText(command, stdoutColumns()));
}

void printFlagList(const std::vector<std::string>& names) {
    writeOut(flagListText(names, stdoutColumns()));
}

bool rejectUnknownFlags(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed) {
    std::string text = refusalText(command, args, allowed, stdoutColumns());
    if (text.empty()) return true;
    writeOut(text);
    return false;
}

} // namespace kiv::cli
