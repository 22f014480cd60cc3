// Reader of the configuration language: blocks "key { ... }", values "key text;", repeated
// keys gathered into lists, "include pattern;" with shell globs, "#" and "//" comments.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "safeio/safeio.hpp"
#include "text/result.hpp"

namespace kiv::config_parser {

class Config;
class Value;
using Strings = std::vector<std::string>;
using Configs = std::vector<Config>;

// Key of an included block that names the file it came from. Only the reader sets it: the key
// written in a file's text is dropped.
inline constexpr std::string_view kOriginKey = "_origin";
// Largest configuration file read (8 MiB).
inline constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;
// Deepest nesting of blocks accepted, counted over includes too.
inline constexpr int kMaxDepth = 100;
// Longest chain of includes followed (a file that includes a file that includes ...).
inline constexpr int kMaxIncludeDepth = 64;

// A block: keys with values, kept in the order each key first appeared (file order), so that
// iteration, listings and anything written back follow the text the operator wrote. Lookup
// by key searches the entries of a small block and goes through an index in a larger one. A
// value type: copies are deep and independent.
class Config {
public:
    struct Entry;
    using const_iterator = std::vector<Entry>::const_iterator;

    Config();
    Config(const Config&);
    Config(Config&&) noexcept;
    Config& operator=(const Config&);
    Config& operator=(Config&&) noexcept;
    ~Config();

    bool empty() const;
    std::size_t size() const;
    const_iterator begin() const;
    const_iterator end() const;

    // The value stored under exactly `key` (no path splitting), or nullptr.
    const Value* Find(std::string_view key) const;
    Value* Find(std::string_view key);
    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    // Replaces the value of an existing key in place, else appends the key; `line` is where
    // the key appeared in its file (0: not from a file). A replaced key keeps its line.
    void Set(std::string key, Value value, int line = 0);
    // The line of the file on which the key first appeared in this block; 0 when unknown.
    int Line(std::string_view key) const;
    // Removes the key; false when it was not there.
    bool Erase(std::string_view key);

    // Walks a ":"-separated path ("daemon:gui_port") through blocks; nullptr when a key is
    // missing or a step meets anything but a single block.
    const Value* Get(std::string_view path) const;
    // The value when it is a text, else "".
    std::string GetString(std::string_view path) const;
    // True only for the text "true".
    bool GetBool(std::string_view path) const;
    // A list of texts as it is, a text as a one-element list, anything else empty.
    Strings GetStrings(std::string_view path) const;

    // Same keys with equal values; key order does not matter.
    friend bool operator==(const Config& a, const Config& b);

private:
    // Most blocks hold a handful of keys: an index of their own would double what a loaded
    // file keeps in memory, for lookups a short search does as fast.
    static constexpr std::size_t kIndexFrom = 16;
    using Index = std::map<std::string, std::size_t, std::less<>>;
    // The entry of `key`, or entries_.size().
    std::size_t position(std::string_view key) const;

    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_; // once the block holds more than kIndexFrom keys
};

// One of the four kinds a key can hold.
class Value {
public:
    enum class Kind { Text, Texts, Block, Blocks };

    Value() = default; // the empty text
    Value(std::string text) : v_(std::move(text)) {}
    Value(const char* text) : v_(std::string(text)) {}
    Value(Strings texts) : v_(std::move(texts)) {}
    Value(Config block) : v_(std::move(block)) {}
    Value(Configs blocks) : v_(std::move(blocks)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    // Each gives the value when it is of that kind, else nullptr.
    const std::string* text() const { return std::get_if<std::string>(&v_); }
    std::string* text() { return std::get_if<std::string>(&v_); }
    const Strings* texts() const { return std::get_if<Strings>(&v_); }
    Strings* texts() { return std::get_if<Strings>(&v_); }
    const Config* block() const { return std::get_if<Config>(&v_); }
    Config* block() { return std::get_if<Config>(&v_); }
    const Configs* blocks() const { return std::get_if<Configs>(&v_); }
    Configs* blocks() { return std::get_if<Configs>(&v_); }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::string, Strings, Config, Configs> v_;
};

struct Config::Entry {
    std::string key;
    Value value;
    int line = 0; // first appearance in its file; not part of the value
};

// Canonical path of a file (links resolved, cleaned) → 1 while it is being read, 2 once read.
using VisitedFiles = std::map<std::string, int>;

// One file a load read, as the descriptor its text was read through showed it: whose word the
// text is does not change when the path is swapped afterwards.
struct FileFacts {
    std::string resolved; // the path opened, a trusted link at its end followed
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};
// By the path the load named the file with: the `_origin` of its blocks, or the path given to
// Load for the first file.
using FileFactsMap = std::map<std::string, FileFacts, std::less<>>;

// Who a load reports to. A file that a user other than root can write is read, with
// everything it includes, with that user's rights: whoever controls a file's include lines
// must not reach files through the daemon that they could not open themselves. Errors that
// quote a file's text (a key, an include pattern, the path of a file it includes) are
// withheld from a `viewer` who cannot read that file; the daemon's own runs and root see all.
struct LoadOptions {
    std::optional<safeio::Credentials> viewer;
    // When set, every file read is recorded here.
    FileFactsMap* files = nullptr;
};

// Reads a configuration file and everything it includes.
Result<Config> Load(const std::string& path, const LoadOptions& options = {});
// As Load, sharing `visited` with the caller: a file already read adds nothing, a file still
// being read is a recursive include.
Result<Config> LoadFile(const std::string& path, VisitedFiles& visited,
                        const LoadOptions& options = {});
// Parses configuration text that has already been read; relative include patterns are taken
// from `includeDir`.
Result<Config> Parse(std::string_view text, const std::string& includeDir, VisitedFiles& visited);

} // namespace kiv::config_parser
