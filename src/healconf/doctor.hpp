// The doctor's tools: a tolerant scanner that reads configuration files the way a person
// wrote them (keys, raw values, blocks, line numbers, top-level includes), a line editor that
// applies accepted fixes to one file with a backup beside it, and the rules that turn a
// scanned tree into findings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "healconf/tables.hpp"
#include "text/result.hpp"

namespace kiv::healconf {

struct File;

// One statement or block.
struct Node {
    std::string Key;   // trailing ":" removed
    std::string Value; // raw text up to ";", "{" or "}", trimmed; quotes kept
    int Line = 0;
    int EndLine = 0;
    bool Block = false;
    std::vector<std::unique_ptr<Node>> Children;
    Node* Parent = nullptr;
    File* file = nullptr;
    // Where the statement's own text sits, so that fixes edit it and nothing else on the
    // line: the key as written (colons included) and the first byte of the value.
    std::size_t KeyCol = 0;
    std::size_t KeyLen = 0;
    int ValueLine = 0; // 0 when the value is empty
    std::size_t ValueCol = 0;

    bool Stmt() const { return !Block; }
    // A worker block's display name: the first line of its first `name` value, as written.
    std::string Name() const;
    // The first child statement with this key, or null.
    const Node* First(std::string_view key) const;
};

using Nodes = std::vector<std::unique_ptr<Node>>;

struct File {
    std::string Path;
    std::string Text;
    std::vector<std::string> Lines;
    Nodes Root;
    std::vector<std::shared_ptr<File>> Includes;
    mode_t Mode = 0;
    std::optional<std::string> Err;
    std::vector<int> Swallowed;
    std::optional<std::vector<std::string>> aLines;

    // Line n as the rules see it (with the repaired ";" of a swallow point).
    std::string lineText(int n) const;
    // This file, then what it includes, depth first.
    std::vector<File*> All();
};

// Largest file the doctor reads, as the daemon's reader.
inline constexpr std::int64_t kMaxConfigBytes = 8 * 1024 * 1024;

// Scans text into top-level nodes of `file`; keeps going after an error, keeps the first.
std::pair<Nodes, std::optional<std::string>> scan(File& file, std::string_view text);
std::vector<int> swallowPoints(const Nodes& nodes, const KeySet& known);
KeySet topContext();
KeySet blockContext(std::string_view name);

// Reads a regular file of at most kMaxConfigBytes; `mode` gets its type and permission bits.
// Opened without blocking, so that a FIFO fails instead of waiting for a writer.
Result<std::string> readRegularFile(const std::string& path, mode_t& mode);

// Absolute path → 1 while loading, 2 once loaded.
using Visited = std::map<std::string, int>;
// A file already loaded in this tree gives a null pointer and no error.
Result<std::shared_ptr<File>> loadFile(const std::string& path, Visited& visited);
Result<std::shared_ptr<File>> LoadTree(const std::string& path);

// The path made absolute and cleaned; as given when the working directory is unknown.
std::string absPath(const std::string& path);

struct editOp {
    int kind = 0; // 0 replace, 1 insert after, 2 delete
    int line = 0;
    int endLine = 0;
    std::string text;
    int seq = 0;
};

class Editor {
public:
    explicit Editor(File& f) : f_(&f) {}

    void Replace(int line, std::string text);
    void InsertAfter(int line, std::string text);
    void Delete(int line, int endLine);
    void Chmod(mode_t mode);
    bool dirty() const { return !ops_.empty() || doChmod_; }

    // Runs a fix's edits as one unit: when they collide with edits already queued (a line
    // replaced twice, an edit inside a range another fix deletes), they are dropped and the
    // result is false.
    bool Apply(const std::function<void(Editor&)>& edits);

    std::string Result() const;
    // Writes the edited content over the file (backup first) and applies the mode change.
    // Returns the backup path, empty when none was made.
    kiv::Result<std::string> Write() const;

    File& file() const { return *f_; }
    const std::vector<editOp>& ops() const { return ops_; }

private:
    File* f_;
    std::vector<editOp> ops_;
    mode_t chmod_ = 0;
    bool doChmod_ = false;
};

std::string indentOf(const File& f, int line);
std::string padKey(const File& f, int line, std::string_view key);

// Replaces the file at `path` in one rename from a new temporary file in the same directory.
// An existing file keeps its mode and owner; a new one gets `newMode`. A symbolic link (or
// anything but a regular file) at the path is refused.
kiv::Result<void> replaceFile(const std::string& path, std::string_view data, mode_t newMode);

// ---- rules ----

enum Severity { Note = 0, Warning = 1, ErrorSev = 2 };

struct Fix {
    std::string Desc;
    std::vector<std::string> Preview;
    bool Auto = false;
    std::function<void(Editor&)> Apply;
    // Why the fix cannot be applied safely (its deletion would take another statement with
    // it); empty when it can.
    std::string Refused;
};

struct Finding {
    int Sev = 0;
    File* file = nullptr;
    int Line = 0;
    std::string Rule;
    std::string Msg;
    std::string Detail;
    std::optional<Fix> fix;
};

std::vector<Finding> Analyse(File& root);
int lineOf(std::string_view message);
std::string rel(const std::string& path);
std::pair<std::string, bool> looseBool(std::string_view text);
bool isPublicListener(std::string_view item);
bool isLoopback(std::string_view host);
std::string fmtMode(mode_t mode);
// The executable search of this process's PATH.
std::optional<std::string> lookPath(const std::string& name);

} // namespace kiv::healconf
