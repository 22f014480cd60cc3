// The client's help, written from the command table: the general help, the help of each
// command, the option list of `run` and `update`, and the option screen of the commands the
// client handles itself. Nothing here carries colour markup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The commands whose row of the general help is hidden, in page order.
std::vector<std::string> hiddenCommands();

// The option words of `args` (any word starting with "-", value words included) that are not
// in `allowed`, in order.
std::vector<std::string> unknownFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& allowed);

// The texts, for a terminal `columns` wide (0 when unknown).
std::string helpText(bool full);
std::string commandHelpText(std::string_view command, int columns);
std::string flagListText(const std::vector<std::string>& names, int columns);
// The refusal and the command's help; empty when every option is allowed.
std::string refusalText(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed, int columns);

// The same, printed on standard output for the terminal standard output is on.
void printHelp(bool full);
void printCommandHelp(std::string_view command);
void printFlagList(const std::vector<std::string>& names);
// True when every option is allowed; otherwise prints the refusal and the help.
bool rejectUnknownFlags(std::string_view command, const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed);

} // namespace kiv::cli
