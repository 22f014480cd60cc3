// The command words a client accepts, and the fuzzy matching behind "did you mean" hints.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::global {

extern const std::vector<std::string> KnownCommands;
bool IsKnownCommand(std::string_view word);
bool WantsHelp(const std::vector<std::string>& args);
bool LooksLikeSignal(std::string_view word);

int levenshtein(std::string_view a, std::string_view b);
std::pair<std::string, bool> FuzzyMatch(std::string_view input,
                                        const std::vector<std::string>& candidates);

} // namespace kiv::global
