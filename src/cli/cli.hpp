// The command-line client.
#pragma once

#include <string>
#include <vector>

namespace kiv::cli {

// Runs the client for the words after the program name; returns the exit status.
int Start(const std::vector<std::string>& args);

} // namespace kiv::cli
