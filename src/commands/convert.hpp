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
ConvertResult ConvertPM2(std::string_view json, std::string_view sourcePath);

// The daemon's `convert` command (root callers only); reports through cli.Write.
void Cli_Convert(global::CLI& cli);

} // namespace kiv::commands
