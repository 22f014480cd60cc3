// Conversion of PM2 ecosystem files (their JSON form) into configuration text.
#pragma once

#include <string>
#include <string_view>

#include "global/cli.hpp"

namespace kiv::commands {

struct ConvertResult {
    std::string text;  // the configuration text: header comment, then one block per app
    int apps = 0;      // how many apps were converted
    std::string error; // set when the JSON could not be read; text and apps are then empty
};

// Converts the JSON bytes of an ecosystem file; `sourcePath` names it in the header comment.
// An app that names no user gets `owner`, the user who owns the file (empty when it has no
// name), with a warning saying so.
ConvertResult ConvertPM2(std::string_view json, std::string_view sourcePath,
                         std::string_view owner);

// The name of the user who owns the file at `path` (links followed); empty when the file
// cannot be looked at or its owner has no name.
std::string OwnerName(const std::string& path);

// The daemon's `convert` command (root callers only); reports through cli.Write.
void Cli_Convert(global::CLI& cli);

} // namespace kiv::commands
