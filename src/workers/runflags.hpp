// The option vocabulary of `run` and `update`, and the screen that refuses option words
// neither knows before anything is created or changed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kiv::workers {

// Every option `run` accepts, in the order the help lists them, and those of `update`; both
// generated from the settings table (worker_settings.def). "--x" is a switch, "-x" takes the
// next word as its value.
extern const std::vector<std::string> runFlagNames;    // 92 names
extern const std::vector<std::string> updateFlagNames; // 73 names

// Membership sets built from the two lists.
extern const std::unordered_set<std::string> runFlagSet;
extern const std::unordered_set<std::string> updateFlagSet;

// The option words of `words` that are not in `known`, in order. With `skipLeading`, the
// leading positional words (non-empty, not starting with "-") are passed over first. A known
// value option ("-x") also passes over the word after it.
std::vector<std::string> unknownFlagsIn(const std::vector<std::string>& words,
                                        const std::unordered_set<std::string>& known,
                                        bool skipLeading);

// The ready refusal text (colour markup, one line each, ending in "\n") for the unknown
// options among the words after the executable; empty when every option is known.
std::string RejectRunFlags(std::string_view exec, const std::vector<std::string>& words);
// The same for the words of `update` after the worker name.
std::string RejectUpdateFlags(const std::vector<std::string>& words);

} // namespace kiv::workers
