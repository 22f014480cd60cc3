// The compiled patterns of the classification and the scans (private to the module).
#pragma once

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string_view>

#include "augur/internal.hpp"

namespace kiv::augur {

struct Patterns {
    // What a child writes to stderr.
    re2::RE2 nodeMissing, pythonMissing, pythonImportError, perlLocate, perlSyntax, phpClass,
        phpFunction, phpParse, phpRequire, rubyLoad, javaClass, javaClassDef, shellCommand;
    // What a project's files hold.
    re2::RE2 nodeRequire, nodeImport, perlUse, pythonImport, pythonFrom, gemLine;

    Patterns();
};

// Compiled when the process starts (or at the first use before that), never destroyed.
const Patterns& patterns();

// Groups 1 and 2 of the leftmost match (empty when the pattern has fewer); nullopt when the
// pattern does not match.
std::optional<std::array<std::string_view, 2>> firstMatch(const re2::RE2& re,
                                                          std::string_view text);
// Group 1 of every match, left to right. Each search starts where the last match ended but
// sees the whole text, so "^" under (?m) only matches at a real line start.
Names allMatches(const re2::RE2& re, std::string_view text);

} // namespace kiv::augur
