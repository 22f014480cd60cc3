// The saveconf command's look at a file it is about to replace: what other content the file
// holds that the replacement would drop.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "text/result.hpp"

namespace kiv::commands {

// The distinct top-level keys other than `worker`, in the order first met; empty when the
// file cannot be read. A lexical scan: comments and quoted runs are skipped, and so is the
// rest of each key's statement (up to ";" or through its matching "}").
std::vector<std::string> fileNonWorkerKeys(const std::string& path);

// The names of the file's worker blocks (`name`, else `exec`; "" for a block with neither)
// that are not in `kept`, in file order. Empty when the file cannot be read; an error when it
// can be read but does not parse, since its blocks are then unknown.
Result<std::vector<std::string>> fileLostWorkerBlocks(const std::string& path,
                                                      const std::set<std::string>& kept);

} // namespace kiv::commands
