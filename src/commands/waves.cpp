/*
 * Sorts the worker blocks of a parsed file into dependency levels, runs a caller's step on each
 * block and words the results for the client. runWorkerBlocks is the entry point: it asks
 * dependencyWaves for the order, then either calls the step itself, block after block, or hands
 * the waves to runParallel. The waves hold pointers into the caller's blocks, so the parsed file
 * must stay alive and unmoved until the run is over. Parallel steps share the outcome list and the
 * client's output, each behind its own mutex. The outcomes then feed startSummary and slowestNote.
 */
#include "commands/waves.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "global/cli.hpp"
#include "global/config.hpp"
#include "global/recover.hpp"
#include "safeio/userdb.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

using Clock = std::chrono::steady_clock;

// The reply writer of one block while its wave runs: lines are held back until the block's
// step ends and then sent as one group; later lines (the worker keeps the record) go straight
// out. The output mutex is shared by every writer of one call and outlives it, since workers
// keep writing through their records.
class blockWriter {
public:
    blockWriter(global::WriteFn parent, std::shared_ptr<std::mutex> outMu)
        : parent_(std::move(parent)), outMu_(std::move(outMu)) {}

    void Write(std::string_view text) {
        {
            // `mu_` is released before `outMu_` is taken. flush() nests them the other way round,
            // output first, so holding both here could deadlock.
            std::lock_guard lk(mu_);
            if (!flushed_) {
                buf_ += text;
                return;
            }
        }
        std::lock_guard out(*outMu_);
        if (parent_) parent_(text, true);
    }

    void flush() {
        // Held until the last buffered line is sent. A Write that sees `flushed_` set in the
        // meantime waits for this mutex and cannot overtake the lines held back before it.
        std::lock_guard out(*outMu_);
        std::string text;
        {
            std::lock_guard lk(mu_);
            if (flushed_) return;
            flushed_ = true;
            text.swap(buf_);
        }
        if (!parent_) return;
        for (const auto& line : splitKeepNewline(text))
            parent_(line, true);
    }

private:
    std::mutex mu_;
    std::string buf_;
    bool flushed_ = false;
    global::WriteFn parent_;
    std::shared_ptr<std::mutex> outMu_;
};

// Counts the processors the calling thread may run on, so a process pinned to 2 of 16 gets 2. The
// fallback may report 0 when the number is unknown, hence the lower bound of 1.
int64_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

// The blocks of a wave run side by side on the blocking lane, at most `limit` at a time (0: no
// limit), in file order as places free up; the next wave begins when the last one has ended.
void runParallel(const CLIPtr& cli, const std::vector<std::vector<const Config*>>& waves,
                 int64_t limit, const BlockStep& step, std::vector<blockOutcome>& outcomes) {
    auto outMu = std::make_shared<std::mutex>();
    // Can live on the stack, unlike the output mutex: it is locked only inside the steps, not by
    // the writers that the records keep.
    std::mutex outcomeMu;
    for (const auto& wave : waves) {
        workers::ForEachParallel(
            wave.size(),
            [&](size_t i) {
                const Config& block = *wave[i];
                auto writer = std::make_shared<blockWriter>(cli->WriteFunc, outMu);
                auto record = perBlockCLI(*cli, block);
                // The flag passed by the step is dropped; blockWriter hands true to the parent for
                // every line.
                record->WriteFunc = [writer](std::string_view text, bool) { writer->Write(text); };
                const std::string name = blockName(block);
                global::Recovered("parallel start of worker " + name, [&] {
                    const auto t0 = Clock::now();
                    step(record, block);
                    const auto took = Clock::now() - t0;
                    std::lock_guard lk(outcomeMu);
                    outcomes.push_back({name, took});
                });
                // Stands outside the recovered part, so the lines a step wrote before it failed
                // still reach the client.
                writer->flush();
            },
            limit > 0 ? static_cast<size_t>(limit) : 0, "parallel start");
    }
}

} // namespace

std::span<const Config> workerBlocks(const Config& file) {
    const config_parser::Value* v = file.Find("worker");
    if (!v) return {};
    if (const auto* one = v->block()) return {one, 1};
    if (const auto* many = v->blocks()) return *many;
    return {};
}

// A block's level is one more than the highest level among its dependencies, and each level is a
// wave. With `db`, `api` needing `db`, and `web` needing both, the levels are 0, 1 and 2. Within a
// wave the file order is kept.
std::vector<std::vector<const Config*>> dependencyWaves(std::span<const Config> blocks) {
    const size_t n = blocks.size();
    if (n == 0) return {};
    // When several blocks share a name, emplace keeps the first, and dependencies point to that
    // one. Names not found in this file and a block naming itself add no edge, so neither can hold
    // a block back.
    std::map<std::string, size_t, std::less<>> firstByName;
    for (size_t i = 0; i < n; ++i)
        if (auto name = blockName(blocks[i]); !name.empty()) firstByName.emplace(name, i);
    std::vector<std::vector<size_t>> deps(n);
    for (size_t i = 0; i < n; ++i)
        for (const auto& d : blockDependsOn(blocks[i]))
            if (auto it = firstByName.find(d); it != firstByName.end() && it->second != i)
                deps[i].push_back(it->second);

    std::vector<int64_t> level(n, -1);
    size_t assigned = 0;
    // Repeats until all blocks have a level or a pass assigns none. The second condition is what
    // ends the loop on a cycle, whose members never become ready.
    for (bool progress = true; progress && assigned < n;) {
        progress = false;
        for (size_t i = 0; i < n; ++i) {
            if (level[i] >= 0) continue;
            int64_t l = 0;
            bool ready = true;
            for (auto d : deps[i]) {
                if (level[d] < 0) {
                    ready = false;
                    break;
                }
                l = std::max(l, level[d] + 1);
            }
            if (!ready) continue;
            level[i] = l;
            ++assigned;
            progress = true;
        }
    }
    int64_t highest = 0;
    for (auto l : level)
        highest = std::max(highest, l);
    // Members of a cycle, and whatever waits on them, share one last wave.
    for (auto& l : level)
        if (l < 0) l = highest + 1;
    // Taken again because the cycle members may have added a level. If all blocks are stuck, as
    // with `a` and `b` needing each other, both get level 1 and wave 0 stays empty.
    highest = *std::max_element(level.begin(), level.end());
    std::vector<std::vector<const Config*>> waves(static_cast<size_t>(highest) + 1);
    for (size_t i = 0; i < n; ++i)
        waves[static_cast<size_t>(level[i])].push_back(&blocks[i]);
    return waves;
}

std::vector<blockOutcome> runWorkerBlocks(const CLIPtr& cli, std::span<const Config> blocks,
                                          int64_t limit, const BlockStep& step) {
    const auto waves = dependencyWaves(blocks);
    if (waves.empty()) return {};
    // The workers of one load mostly share a few users: each is looked up once per load.
    safeio::UserLookupScope users;
    std::vector<blockOutcome> outcomes;
    // Here the step runs on the caller's thread with an unbuffered record, and a failure escaping
    // it ends the whole run instead of being recovered per block.
    if (blocks.size() == 1 || limit == 1) {
        for (const auto& wave : waves)
            for (const Config* block : wave) {
                const auto t0 = Clock::now();
                step(perBlockCLI(*cli, *block), *block);
                outcomes.push_back({blockName(*block), Clock::now() - t0});
            }
    } else {
        runParallel(cli, waves, limit, step, outcomes);
    }
    // The names come from the blocks, not from the outcomes, which may be in completion order and
    // lack the blocks that failed.
    std::vector<std::string> names;
    names.reserve(blocks.size());
    for (const auto& b : blocks)
        names.push_back(blockName(b));
    workers::ReorderByName(names);
    return outcomes;
}

// `config` may be null. A blank value in the file falls through to DaemonConfig, but a non-blank
// one is final: if it is negative or no number, the computed default applies. That default is 4 on
// one processor and 16 on eight.
int64_t startConcurrency(const Config* config) {
    const std::string key = "daemon:start_concurrency";
    std::string t = config ? std::string(text::TrimSpace(config->GetString(key))) : "";
    if (t.empty())
        if (auto d = global::GetDaemonConfig()) t = std::string(text::TrimSpace(d->GetString(key)));
    if (!t.empty())
        if (auto n = text::ParseInt(t); n && *n >= 0) return *n;
    return std::max<int64_t>(4, 2 * processorCount());
}

// Empty when the limit holds nothing back: with 3 blocks a limit of 4 gives no note, with 8 blocks
// it does.
std::string concurrencyNote(int64_t limit, size_t count) {
    if (limit == 0 || limit >= static_cast<int64_t>(count)) return "";
    return " ç244-(" + style::Value(std::to_string(limit)) + style::Dim(" at a time)");
}

// Milliseconds are cut off, not rounded, so 999.9 ms gives "999ms"; from one second on there is
// one decimal, as in "1.5s" for 1540 ms. Longer times stay in seconds: 90 s gives "90.0s".
std::string shortDuration(std::chrono::nanoseconds d) {
    if (d < std::chrono::seconds(1))
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
               "ms";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
    return buf;
}

// Says nothing for fewer than two outcomes, where there is nothing to compare, or when the slowest
// block has no name. On a tie the earlier outcome is kept.
std::string slowestNote(const std::vector<blockOutcome>& outcomes) {
    if (outcomes.size() < 2) return "";
    const blockOutcome* slowest = &outcomes.front();
    for (const auto& o : outcomes)
        if (o.elapsed > slowest->elapsed) slowest = &o;
    if (slowest->name.empty()) return "";
    return " ç244-(slowest: " + style::Worker(slowest->name) +
           style::Dim(" " + shortDuration(slowest->elapsed) + ")");
}

std::string startSummary(const std::vector<blockOutcome>& outcomes,
                         std::chrono::nanoseconds elapsed) {
    size_t running = 0, down = 0;
    // Blocks of one name make one worker: it is counted once.
    std::set<std::string_view> counted;
    // The status is read now, not when the step ended, and a worker no longer registered counts as
    // not running. Outcomes `web`, `web`, `api` with only `web` running give 1 running and 1 not
    // running. A block without an outcome is in neither number.
    for (const auto& o : outcomes) {
        if (!counted.insert(o.name).second) continue;
        auto w = workers::FindByName(o.name);
        if (w && w->GetStatus() == workers::StatusRunning)
            ++running;
        else
            ++down;
    }
    std::string s = style::Value(std::to_string(running)) + " running";
    if (down > 0) s += ", " + style::Alert(std::to_string(down)) + " not running";
    return s + " in " + shortDuration(elapsed) + slowestNote(outcomes);
}

// Each piece keeps its line feed, so the pieces joined give the input again: "a\nb" becomes "a\n"
// and "b". Empty text gives no pieces.
std::vector<std::string> splitKeepNewline(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        out.emplace_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

} // namespace kiv::commands
