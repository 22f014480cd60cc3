// saveconf (save): writes registered workers back into configuration files as worker blocks.
#include "commands/saveconf.hpp"

#include <algorithm>
#include <string_view>

#include "commands/blocks.hpp"
#include "commands/commands.hpp"
#include "commands/waves.hpp"
#include "commands/writer.hpp"
#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "global/words.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {

namespace {

using workers::WorkerPtr;

// Owner may read and write, the group may read, and others get no access. The text written can
// carry env items and the on_crash secret.
constexpr mode_t kNewFileMode = 0640;

// ---- the lexical scan ----

class TopLevelScan {
public:
    // Only a view is kept, so the scanned text must outlive the scanner.
    explicit TopLevelScan(std::string_view s) : s_(s) {}

    // Makes one forward pass and never rewinds `i_`, so an instance can be used once. For `worker
    // { name a; } log x; log y; mode z;` the result is {"log", "mode"}: the worker block is passed
    // over whole and the second `log` is a duplicate.
    std::vector<std::string> otherKeys() {
        std::vector<std::string> keys;
        while (i_ < s_.size()) {
            // These must run before the key test, or a word inside a comment or quotes would be
            // taken for a key. Each helper reads `s_[i_]` without a bounds check, so `continue`
            // goes back to the loop condition after any of them has moved on.
            if (skipSpace() || skipComment() || skipQuoted()) continue;
            // A stray character, such as a lone ";" or "}", is stepped over by itself so that the
            // loop always advances.
            if (!keyChar(s_[i_])) {
                ++i_;
                continue;
            }
            const size_t start = i_;
            while (i_ < s_.size() && keyChar(s_[i_]))
                ++i_;
            const std::string key(s_.substr(start, i_ - start));
            if (key != "worker" && std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
            // Needed for `worker` as well: without it the keys inside its block would be collected
            // as top-level ones.
            skipStatement();
        }
        return keys;
    }

private:
    static bool keyChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }

    bool skipSpace() {
        const char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
        ++i_;
        return true;
    }

    // A comment runs up to the next line feed, which the caller then skips.
    bool skipComment() {
        if (s_[i_] != '#' && !(s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/'))
            return false;
        const size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl;
        return true;
    }

    bool skipQuoted() {
        const char q = s_[i_];
        if (q != '"' && q != '\'' && q != '`') return false;
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            // The backslash takes the next character with it, so an escaped quote does not end the
            // run. When the backslash is the last character, `i_` lands one past the end, which
            // the clamp after the loop puts right.
            if (c == '\\') {
                i_ += 2;
                continue;
            }
            ++i_;
            if (c == q) break;
        }
        i_ = std::min(i_, s_.size());
        return true;
    }

    // The rest of a key's statement: up to a ";" (consumed) or through the block it opens.
    void skipStatement() {
        while (i_ < s_.size()) {
            // Comments and quoted runs go first here too, so a ";" or "{" inside them neither ends
            // the statement nor opens a block.
            if (skipComment() || skipQuoted()) continue;
            const char c = s_[i_++];
            if (c == ';') return;
            if (c == '{') {
                skipBlockBody();
                return;
            }
        }
    }

    // Entered with the opening "{" already consumed, hence the depth of 1. For `a { b; } c; }` the
    // depth goes 1, 2, 1, 0 and the scan stops behind the last brace. A block that is never closed
    // runs to the end of the text.
    void skipBlockBody() {
        int depth = 1;
        while (i_ < s_.size() && depth > 0) {
            if (skipComment() || skipQuoted()) continue;
            const char c = s_[i_++];
            if (c == '{') ++depth;
            if (c == '}') --depth;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

// The file as the atomic write would replace it: a trusted link is followed there too.
Result<std::string> readTarget(const std::string& path) {
    // Both callers treat a failure of either step as nothing to lose, so a target that cannot be
    // read raises no conflict.
    auto resolved = safeio::ResolveTrusted(path);
    if (!resolved) return Fail(resolved.error());
    return safeio::ReadNoFollow(*resolved);
}

// ---- texts ----

std::string nameOf(const WorkerPtr& w) {
    return w->Settings()->Name;
}

std::string confFileOf(const WorkerPtr& w) {
    return w->Settings()->ConfFile;
}

std::vector<std::string> namesOf(const std::vector<WorkerPtr>& list) {
    std::vector<std::string> out;
    for (const auto& w : list)
        out.push_back(nameOf(w));
    return out;
}

// Why the file must not be replaced without --force, or "" when nothing would be lost:
// top-level content other than worker blocks, then worker blocks that this run does not
// write (their settings would be gone from the file with nothing to bring them back).
std::string contentConflict(const std::string& path, const std::set<std::string>& kept) {
    // The lexical scan comes first and needs no successful parse, so foreign keys are named even
    // in a file the parser rejects.
    if (auto keys = fileNonWorkerKeys(path); !keys.empty())
        return "has non-worker content: " + style::Values(keys);
    auto lost = fileLostWorkerBlocks(path, kept);
    if (!lost) return "cannot be read as configuration (" + lost.error() + ")";
    if (lost->empty()) return "";
    // A block with neither `name` nor `exec` yields "", which would show up as a gap in the
    // message.
    for (auto& name : *lost)
        if (name.empty()) name = "(unnamed block)";
    return "holds blocks of workers that would not be written: " + style::Workers(*lost);
}

// The file text, and the refusal lines of workers whose blocks would not read back as they
// are: writing those would change the worker's settings on the next load without a word.
struct FileText {
    std::string text;
    std::string refusal;
};

// `after` follows every block, `between` stands only in front of the second and later ones. As a
// serialized block ends in a line feed, ("\n", "") leaves an empty line after each block, the last
// included, and ("", "\n") leaves one only between blocks. One worker with an unwritable value is
// enough to fill `refusal`, and both callers then write nothing to that file.
FileText renderBlocks(const std::vector<WorkerPtr>& list, std::string_view after,
                      std::string_view between) {
    FileText out;
    for (size_t i = 0; i < list.size(); ++i) {
        std::vector<std::string> unwritable;
        if (i) out.text += between;
        out.text += serializeWorker(*list[i], &unwritable);
        out.text += after;
        if (!unwritable.empty()) out.refusal += unwritableValuesLine(nameOf(list[i]), unwritable);
    }
    return out;
}

// ---- the two modes ----

struct FileGroup {
    std::string file; // cleaned
    std::vector<WorkerPtr> workers;
};

// Works in three passes: group the workers by file, write or skip each group on its own, then list
// the workers without a file. A group that is skipped, refused or fails to write does not stop the
// next ones.
void saveAllFiles(const global::CLI& cli, const std::vector<WorkerPtr>& registry, bool force) {
    std::vector<FileGroup> groups; // in the order their first worker is met
    std::vector<WorkerPtr> withoutFile;
    std::set<std::string> written; // every worker with a file is written by this run
    for (const auto& w : registry) {
        const std::string conf = confFileOf(w);
        if (conf.empty()) {
            withoutFile.push_back(w);
            continue;
        }
        // The names of all groups are collected before the first conflict check, because a file
        // may still hold the block of a worker that now belongs to another group.
        written.insert(nameOf(w));
        // Grouping by the cleaned path brings different spellings of one file together. As two
        // groups, the later write would replace the blocks of the earlier one.
        const std::string file = text::CleanPath(conf);
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const FileGroup& fg) { return fg.file == file; });
        // The insertion may move the groups in memory, so `g` is taken from its return value.
        if (g == groups.end()) g = groups.insert(groups.end(), FileGroup{file, {}});
        g->workers.push_back(w);
    }

    std::vector<std::string> texts;
    for (const auto& g : groups) {
        const auto names = namesOf(g.workers);
        if (!force) {
            if (auto why = contentConflict(g.file, written); !why.empty()) {
                texts.push_back(
                    style::Fail("Skipping " + style::Dim(g.file) + " — " + why + "\n") +
                    style::Hint("Use " + style::Cmd("kiv saveconf --force") +
                                " to overwrite, or save the worker(s) separately with " +
                                style::Cmd("kiv saveconf <name> <file>") + "\n") +
                    "  " + style::Dim("workers that would have been written:") + " " +
                    style::Workers(names) + "\n");
                continue;
            }
        }
        const auto file = renderBlocks(g.workers, "\n", "");
        // Checked regardless of `force`: the option overrules lost file content, but not values
        // that would read back changed.
        if (!file.refusal.empty()) {
            texts.push_back(file.refusal);
        } else if (auto wrote = safeio::WriteFileAtomic(g.file, file.text, kNewFileMode); !wrote) {
            texts.push_back(
                style::Fail("writing " + style::Dim(g.file) + ": " + wrote.error() + "\n"));
        } else {
            texts.push_back(
                style::Ok("[" + style::Workers(names) + "] → " + style::Dim(g.file) + "\n"));
        }
    }
    for (const auto& w : withoutFile) {
        const std::string name = nameOf(w);
        texts.push_back(
            style::Warn(style::Worker(name) + " has no conf file\n") +
            style::Hint("Use " + style::Cmd("kiv saveconf " + name + " <file>") + "\n"));
    }
    // The flag is true while another text follows and false on the last one, which is why the
    // texts are gathered first and sent at the end.
    for (size_t i = 0; i < texts.size(); ++i)
        cli.Write(texts[i], i + 1 < texts.size());
}

void saveOneWorker(const global::CLI& cli, const std::vector<WorkerPtr>& registry,
                   const std::string& key, const std::string& fileWord, bool force) {
    // A relative word is resolved against `cli.Path`, not against the working directory of this
    // process.
    const std::string path =
        fileWord.starts_with("/") ? fileWord : text::JoinPath(cli.Path, fileWord);
    // The name is tried before the ID, so a worker whose name equals the ID of another one wins.
    WorkerPtr found = workers::FindByName(key);
    if (!found) found = workers::FindByID(key);
    if (!found) {
        std::string line = style::Fail("Worker " + style::Worker(key) + " not found\n");
        if (auto [suggestion, ok] = global::FuzzyMatch(key, namesOf(registry)); ok)
            line += style::Hint("Did you mean " + style::Worker(suggestion) + "?\n");
        cli.Write(line);
        return;
    }

    // The file is replaced as a whole, so the other workers that have it as their conf file must
    // be written along, or their blocks would vanish. The requested worker comes first, whatever
    // its present conf file is: saving `web` into a file that belongs to `x` and `y` gives {web,
    // x, y} and reports 2 siblings.
    std::vector<WorkerPtr> list{found};
    const std::string cleaned = text::CleanPath(path);
    for (const auto& w : registry) {
        if (w == found) continue;
        const std::string conf = confFileOf(w);
        if (!conf.empty() && text::CleanPath(conf) == cleaned) list.push_back(w);
    }
    if (!force) {
        const auto names = namesOf(list);
        // Only the workers in `list` count as kept. A block whose worker is now registered with a
        // different conf file is therefore reported as lost here.
        if (auto why = contentConflict(path, {names.begin(), names.end()}); !why.empty()) {
            cli.Write(
                style::Fail("Refusing to overwrite " + style::Dim(path) + " — " + why + "\n") +
                style::Hint("Use " + style::Cmd("kiv saveconf " + key + " " + path + " --force") +
                            " to overwrite anyway\n"));
            return;
        }
    }

    const auto file = renderBlocks(list, "", "\n");
    if (!file.refusal.empty()) {
        cli.Write(file.refusal);
        return;
    }
    if (auto wrote = safeio::WriteFileAtomic(path, file.text, kNewFileMode); !wrote) {
        cli.Write(std::string(global::kFailMark) + wrote.error() + "\n");
        return;
    }
    std::string name;
    {
        // The worker is pointed at the new file only after the write succeeded, so a failed save
        // leaves its old `ConfFile` in place. The inner scope ends the edit before the reply goes
        // out.
        auto edit = found->Edit();
        edit->ConfFile = path;
        name = edit->Name;
    }
    // Cannot wrap below zero, since `list` always holds the requested worker.
    const size_t siblings = list.size() - 1;
    cli.Write(style::Ok("Saved " + style::Worker(name) +
                        (siblings ? " (with " + std::to_string(siblings) + " sibling(s))" : "") +
                        " → " + style::Dim(path) + "\n"));
}

} // namespace

std::vector<std::string> fileNonWorkerKeys(const std::string& path) {
    auto content = readTarget(path);
    if (!content) return {};
    return TopLevelScan(*content).otherKeys();
}

Result<std::vector<std::string>> fileLostWorkerBlocks(const std::string& path,
                                                      const std::set<std::string>& kept) {
    auto content = readTarget(path);
    if (!content) return std::vector<std::string>{};
    config_parser::VisitedFiles visited;
    auto parsed = config_parser::Parse(*content, text::Dir(path), visited);
    if (!parsed) return Fail(parsed.error());
    // Every block with a missing name is listed, so a name can appear more than once.
    std::vector<std::string> lost;
    for (const auto& block : workerBlocks(*parsed)) {
        if (block.Has(config_parser::kOriginKey)) continue; // lives in an included file
        if (auto name = blockName(block); !kept.contains(name)) lost.push_back(std::move(name));
    }
    return lost;
}

void Cli_SaveConf(const CLIPtr& cli) {
    const auto registry = workers::RegistrySnapshot();
    if (registry.empty()) {
        cli->Write("No workers loaded\n");
        return;
    }
    bool force = false;
    std::vector<std::string> positional;
    // The option may stand anywhere: `--force web a.conf` and `web a.conf --force` mean the same.
    for (const auto& word : cli->Params) {
        if (word == "--force" || word == "-force")
            force = true;
        else
            positional.push_back(word);
    }
    // Exactly two positional words select the single-worker mode. With any other count the words
    // are not looked at and every group is processed.
    if (positional.size() == 2)
        saveOneWorker(*cli, registry, positional[0], positional[1], force);
    else
        saveAllFiles(*cli, registry, force);
}

} // namespace kiv::commands
