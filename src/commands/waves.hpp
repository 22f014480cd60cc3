// Applying the blocks of one file in dependency waves: a block runs after the blocks of the
// same file that its `depends_on` names; the blocks of a wave run side by side, each on a task
// of its own, up to a concurrency limit, and the lines of each block reach the client as one
// unbroken group when the block is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/blocks.hpp"

namespace kiv::commands {

struct blockOutcome {
    std::string name;
    std::chrono::nanoseconds elapsed{0};
};

using BlockStep = std::function<void(const CLIPtr& record, const Config& block)>;

// Runs `step` once per block with the block's own record; returns the outcomes (run order
// when sequential, completion order when parallel). A failure escaping a parallel step is
// logged; that block has no outcome. Finally the registry is put back into file order.
std::vector<blockOutcome> runWorkerBlocks(const CLIPtr& cli, std::span<const Config> blocks,
                                          int64_t limit, const BlockStep& step);

// "daemon:start_concurrency" of the file, else of DaemonConfig; 0 means no limit. Unset, or
// unreadable in the file, gives twice the processors, at least 4.
int64_t startConcurrency(const Config* config);
std::string concurrencyNote(int64_t limit, size_t count);
// How many of the workers the blocks name run, and how long the blocks took.
std::string startSummary(const std::vector<blockOutcome>& outcomes,
                         std::chrono::nanoseconds elapsed);
// The blocks in waves, each a block of `blocks` (which must outlive the waves).
std::vector<std::vector<const Config*>> dependencyWaves(std::span<const Config> blocks);
std::string shortDuration(std::chrono::nanoseconds d);
std::string slowestNote(const std::vector<blockOutcome>& outcomes);
std::vector<std::string> splitKeepNewline(std::string_view text);

// The `worker` blocks of a parsed file in file order (one block counts as a list of one), as
// a view into the file: a load's blocks are not copied, they live as long as the file.
std::span<const Config> workerBlocks(const Config& file);

} // namespace kiv::commands
