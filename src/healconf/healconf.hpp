// The configuration doctor and PM2 conversion commands, run in the client process as the
// invoking user: `healconf` checks a configuration file and what it includes, explains each
// finding and fixes what the user accepts; a PM2 ecosystem file (or `convert`) is turned
// into configuration text instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::healconf {

struct RunOptions {
    std::string Command; // "healconf" or "convert"
    std::vector<std::string> Args;
    bool Yes = false;
    bool CheckOnly = false;
    std::string Output;
    bool Interactive = false;
    std::istream* In = nullptr;                            // standard input when null
    std::function<void(std::string_view)> Out;             // standard output when empty
    std::function<std::string(std::string_view)> Colorize; // identity when empty
    // Limits of the `node` run that evaluates a JavaScript ecosystem file.
    std::chrono::milliseconds NodeTimeout{10000};
    std::size_t NodeMaxOutput = 8 * 1024 * 1024;
};

// Exit status: 0 or 1.
int Run(RunOptions options);

// Internals the tests reach.
bool isPM2(const std::string& path);
int convert(const std::string& path, const RunOptions& options);
// The same with the conversion given: (JSON bytes, source path) → result.
struct Converted {
    std::string text;
    int apps = 0;
    std::string error;
};
using Converter = std::function<Converted(std::string_view, std::string_view)>;
int convert(const std::string& path, const RunOptions& options, const Converter& conversion);
int heal(const std::string& path, const RunOptions& options);
int countErrorsAfter(const std::string& path);

struct NodeRun {
    std::string out;   // standard output
    std::string error; // why the run failed; empty on success
};
// Whom a script's code belongs to.
struct CodeOwner {
    std::string name; // "uid N" when the user database has no name for it
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the user's own, the primary group included
    std::string home;          // empty when the user database has no entry
};
// The owner of a script file (links followed), or, for a file of root's, the owner of the
// nearest directory above it that is not root's: that user can replace the file at any time.
// Nothing when the file and every directory above it are root's.
std::optional<CodeOwner> codeOwner(const std::string& path);
// Evaluates a JavaScript module with `node` and returns the JSON of its default export. With
// `as`, node runs with that user's uid, gid and groups only, in a private working folder of
// theirs that is removed afterwards.
NodeRun evaluateWithNode(const std::string& nodePath, const std::string& script,
                         std::chrono::milliseconds timeout, std::size_t maxOutput,
                         const CodeOwner* as = nullptr);

} // namespace kiv::healconf
