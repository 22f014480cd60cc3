// Standard output of the client: every message goes there, errors included.
#pragma once

#include <string_view>
#include <utility>

namespace kiv::cli {

// Writes the bytes whole to standard output; false when the write failed.
bool writeOut(std::string_view text);
// The same with a line feed added.
bool writeLine(std::string_view line);

// Width and height of the terminal on standard output; {0, 0} when it is not one.
std::pair<int, int> terminalSize();

} // namespace kiv::cli
