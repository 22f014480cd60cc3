#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "config_parser/config.hpp"
#include "safeio/safeio.hpp"
#include "text/text.hpp"

namespace kiv::config_parser {
namespace {

const std::string kLimitText = "8"; // kMaxFileBytes in MiB, as the messages show it
const std::string kTeapot = "FindKeyTeapot overflow :-)";

bool IsQuote(unsigned char c) {
    return c == '"' || c == '\'' || c == '`';
}

// Whose rights a file is read with; nothing: the daemon's own.
using Identity = std::optional<safeio::Credentials>;

// Runs `op` with `who`'s rights and hands back its result.
template <class T, class Op> Result<T> AsWho(const Identity& who, Op op) {
    if (!who) return op();
    std::optional<Result<T>> out;
    if (auto r = safeio::RunAs(*who, [&] { out.emplace(op()); }); !r) return Error{r.error()};
    return std::move(*out);
}

// Reading position in one file's text. `data` holds the text plus one blank, so that the
// byte after the last one scanned can always be looked at.
// Where a text sits in a chain of includes: how many includes led to it, from which file.
struct Chain {
    int includes = 0;
    std::string start;
};

struct Scanner {
    std::string data;
    std::size_t n = 0; // bytes to scan: the text without the appended blank
    std::size_t pos = 0;
    bool eof = false;
    int line = 1;
    std::string dir; // base of relative includes
    VisitedFiles* visited = nullptr;
    Chain chain; // the includes that led to this text
    Identity as; // whose rights this text's includes are read with
    const LoadOptions* options = nullptr;

    unsigned char At(std::size_t i) const { return static_cast<unsigned char>(data[i]); }
    unsigned char Cur() const { return At(pos); }

    // Moves to the next byte for which `in` holds. A backslash and the byte after it are
    // passed over unexamined. At the end of the text sets `eof` and returns false.
    template <class Pred> bool Find(Pred in) {
        while (!eof && pos < n) {
            const unsigned char c = At(pos);
            if (c == '\\') {
                if (pos + 1 < n && At(pos + 1) == '\n') ++line;
                pos += 2;
                continue;
            }
            if (in(c)) return true;
            if (c == '\n') ++line;
            ++pos;
        }
        pos = n;
        eof = true;
        return false;
    }

    void Step() {
        if (pos < n) {
            if (At(pos) == '\n') ++line;
            ++pos;
        }
    }

    std::string Slice(std::size_t from) const {
        return std::string(text::TrimSpace(std::string_view(data).substr(from, pos - from)));
    }
};

const LoadOptions kNoOptions;

Result<Config> LoadAt(const std::string& path, VisitedFiles& visited, int depth, const Chain& chain,
                      const Identity& as, const LoadOptions& options);
Result<Config> ParseAt(std::string_view text, const std::string& dir, VisitedFiles& visited,
                       int depth, const Chain& chain, const Identity& as,
                       const LoadOptions& options);

bool HasMeta(std::string_view s) {
    return s.find_first_of("*?[\\") != std::string_view::npos;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinName(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Sorted names of a directory's entries; none when it cannot be listed.
Strings ListDir(const std::string& dir) {
    Strings names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
    if (!d) return names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Expands a shell glob one path element at a time (no recursion, however long the pattern).
// Elements without pattern characters are taken as written when they exist; unreadable
// directories contribute nothing.
Result<Strings> Glob(const std::string& pattern) {
    if (auto valid = text::GlobMatch(pattern, ""); !valid) return Error{valid.error()};
    Strings current{pattern.starts_with('/') ? "/" : ""};
    std::size_t i = 0;
    while (i <= pattern.size() && !current.empty()) {
        std::size_t j = pattern.find('/', i);
        if (j == std::string::npos) j = pattern.size();
        const std::string elem = pattern.substr(i, j - i);
        i = j + 1;
        if (elem.empty()) continue;
        Strings next;
        if (!HasMeta(elem)) {
            for (const auto& p : current) {
                std::string candidate = JoinName(p, elem);
                struct stat st {};
                if (::lstat(candidate.c_str(), &st) == 0) next.push_back(std::move(candidate));
            }
        } else {
            for (const auto& p : current) {
                for (const auto& name : ListDir(p)) {
                    auto m = text::GlobMatch(elem, name);
                    if (m && *m) next.push_back(JoinName(p, name));
                }
            }
        }
        current = std::move(next);
    }
    Strings out;
    for (const auto& p : current)
        if (!p.empty()) out.push_back(text::CleanPath(p));
    return out;
}

// Items separated by unquoted commas; quotes are dropped and protect commas only.
Value ParseValue(std::string_view raw) {
    Strings items;
    std::string item;
    char quote = 0;
    for (const char c : raw) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                item += c;
        } else if (IsQuote(static_cast<unsigned char>(c))) {
            quote = c;
        } else if (c == ',') {
            items.emplace_back(text::TrimSpace(item));
            item.clear();
        } else {
            item += c;
        }
    }
    items.emplace_back(text::TrimSpace(item));
    if (items.size() == 1) return Value(std::move(items.front()));
    return Value(std::move(items));
}

Strings TextsOf(Value& v) {
    if (std::string* s = v.text()) return {std::move(*s)};
    return std::move(*v.texts());
}

Configs BlocksOf(Value& v) {
    if (Config* b = v.block()) {
        // Not a braced list: its elements are const, so the block would be copied.
        Configs one;
        one.push_back(std::move(*b));
        return one;
    }
    return std::move(*v.blocks());
}

bool IsTexty(const Value& v) {
    return v.text() || v.texts();
}
bool IsBlocky(const Value& v) {
    return v.block() || v.blocks();
}

// A repeated key gathers its values into a list; texts and blocks do not mix.
Result<void> Store(Config& block, std::string key, Value v, int line = 0) {
    Value* old = block.Find(key);
    if (!old) {
        block.Set(std::move(key), std::move(v), line);
        return Ok();
    }
    if (IsTexty(v) && IsTexty(*old)) {
        Strings list = TextsOf(*old);
        for (auto& s : TextsOf(v))
            list.push_back(std::move(s));
        *old = Value(std::move(list));
        return Ok();
    }
    if (IsBlocky(v) && IsBlocky(*old)) {
        Configs list = BlocksOf(*old);
        for (auto& b : BlocksOf(v))
            list.push_back(std::move(b));
        *old = Value(std::move(list));
        return Ok();
    }
    return Fail(kTeapot);
}

void MarkOrigin(Config& block, const std::string& origin) {
    if (!block.Has(kOriginKey)) block.Set(std::string(kOriginKey), Value(origin));
}

// Merges an included file's top level into `dst`; its blocks remember the file they came
// from unless a deeper include already named one.
void MergeWithOrigin(Config& dst, const Config& src, const std::string& origin) {
    for (const auto& entry : src) {
        if (entry.key == kOriginKey) continue;
        Value v = entry.value;
        if (Config* b = v.block()) MarkOrigin(*b, origin);
        if (Configs* bs = v.blocks())
            for (auto& b : *bs)
                MarkOrigin(b, origin);
        Value* old = dst.Find(entry.key);
        if (!old) {
            dst.Set(entry.key, std::move(v), entry.line);
        } else if ((IsTexty(*old) && IsTexty(v)) || (IsBlocky(*old) && IsBlocky(v))) {
            [[maybe_unused]] auto merged = Store(dst, entry.key, std::move(v));
        }
    }
}

Result<void> Include(Scanner& s, Config& block, std::size_t keyEnd, int depth) {
    if (!s.Find([](unsigned char c) { return c == ';'; }))
        return Fail("FindKeyInvalid include (perhaps missing ;)");
    std::string pattern = s.Slice(keyEnd);
    if (pattern.empty() || pattern[0] != '/') pattern = text::JoinPath(s.dir, pattern);
    s.Step();
    // The pattern is expanded with the rights its file is read with: directories that
    // identity cannot list contribute nothing.
    auto matches = AsWho<Strings>(s.as, [&]() -> Result<Strings> {
        auto found = Glob(pattern);
        if (!found) return found;
        std::erase_if(*found, IsDir);
        return found;
    });
    if (!matches)
        return Fail("FindKeyCannot open include file/path '" + pattern + "' (" + matches.error() +
                    ")");
    for (const auto& m : *matches) {
        // Each include nests the reader once more; a long chain would exhaust the stack.
        if (s.chain.includes >= kMaxIncludeDepth)
            return Fail(s.chain.start + ": includes nested deeper than " +
                        std::to_string(kMaxIncludeDepth) + " levels");
        auto sub = LoadAt(m, *s.visited, depth, Chain{s.chain.includes + 1, s.chain.start}, s.as,
                          *s.options);
        if (!sub) return Error{sub.error()};
        MergeWithOrigin(block, *sub, m);
    }
    return Ok();
}

// Reads one block level: the top of a file, or the inside of "{ }" up to its "}".
Result<Config> FindKey(Scanner& s, int depth) {
    Config block;
    for (;;) {
        while (s.pos < s.n && (s.Cur() <= ' ' || s.Cur() == ';'))
            s.Step();
        if (s.pos >= s.n) {
            s.eof = true;
            return block;
        }
        if (s.Cur() == '}') {
            s.Step();
            return block;
        }
        if (s.Cur() == '#' || (s.Cur() == '/' && s.At(s.pos + 1) == '/')) {
            s.Find([](unsigned char c) { return c == '\r' || c == '\n'; });
            continue;
        }

        const std::size_t keyStart = s.pos;
        const int keyLine = s.line;
        const bool keyEnded = s.Find([](unsigned char c) {
            return c == ' ' || c == '\t' || c == ';' || c == '{' || c == '}' || c == '\r' ||
                   c == '\n';
        });
        if (!keyEnded) return block;
        std::string key = s.Slice(keyStart);
        while (!key.empty() && key.back() == ':')
            key.pop_back();
        if (key.empty()) return block;
        const std::size_t keyEnd = s.pos;

        if (key == "include") {
            if (auto r = Include(s, block, keyEnd, depth); !r) return Error{r.error()};
            continue;
        }

        // The value runs to an unquoted ";", "{" or "}"; quoted text may hold any of them.
        while (s.Find(
            [](unsigned char c) { return IsQuote(c) || c == ';' || c == '{' || c == '}'; })) {
            const unsigned char c = s.Cur();
            if (!IsQuote(c)) break;
            s.Step();
            if (!s.Find([c](unsigned char x) { return x == c; })) break;
            s.Step();
        }
        if (s.eof || s.Cur() == '}')
            return Fail("line " + std::to_string(s.line) + ": missing ';' after key '" + key + "'");

        if (s.Cur() == '{') {
            s.Step();
            // Deeper trees would exhaust the stack here and in everything that walks them.
            if (depth >= kMaxDepth)
                return Fail("line " + std::to_string(s.line) + ": blocks nested deeper than " +
                            std::to_string(kMaxDepth) + " levels");
            auto sub = FindKey(s, depth + 1);
            if (!sub) return sub;
            if (key == kOriginKey) continue;
            if (auto r = Store(block, std::move(key), Value(std::move(*sub)), keyLine); !r)
                return Error{r.error()};
            continue;
        }

        const std::string raw = s.Slice(keyEnd);
        s.Step();
        // Only the reader says which file a block came from: a file naming another one there
        // would speak with that file's authority.
        if (key == kOriginKey) continue;
        if (auto r = Store(block, std::move(key), ParseValue(raw), keyLine); !r)
            return Error{r.error()};
    }
}

std::string IncludeKey(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    return text::CleanPath(real ? std::string_view(real.get()) : std::string_view(path));
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The rights of a user, by uid; a uid without an entry gets no group but the nobody group.
safeio::Credentials CredentialsOfUid(uid_t uid) {
    std::vector<char> buf(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc == 0 && found && found->pw_name)
        if (auto c = safeio::CredentialsOf(found->pw_name); c && c->uid == uid) return *c;
    return {uid, kNoGroup, {kNoGroup}};
}

// Who besides root can change the file: its owner, else anyone (a file writable by all) or
// its group (reading then gets that group's rights and no user's). Nothing when only root
// can, or when the daemon is not root and so reads with no rights but its own anyway.
Identity WriterOf(const struct stat& st) {
    if (::geteuid() != 0) return std::nullopt;
    if (st.st_uid != 0) return CredentialsOfUid(st.st_uid);
    if (st.st_mode & S_IWOTH) return safeio::Credentials{kNobody, kNoGroup, {kNoGroup}};
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return safeio::Credentials{kNobody, st.st_gid, {st.st_gid}};
    return std::nullopt;
}

bool CanRead(const safeio::Credentials& who, const std::string& path) {
    return safeio::OpenAs(who, path, O_RDONLY).ok();
}

struct FileRead {
    std::string resolved;
    std::string bytes;
    struct stat st {};
};

// Everything about one file that touches the file system, done with one identity.
Result<FileRead> ReadConfigFile(const std::string& path) {
    FileRead f;
    auto resolved = safeio::ResolveTrusted(path);
    if (!resolved) return Error{resolved.error()};
    f.resolved = std::move(*resolved);
    struct stat st {};
    if (::stat(f.resolved.c_str(), &st) != 0)
        return Fail(safeio::PathError("stat", f.resolved, errno));
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
    if (st.st_size > kMaxFileBytes)
        return Fail(path + " is larger than " + kLimitText + " MiB — not a config file");
    auto fd = safeio::OpenNoFollow(f.resolved, O_RDONLY);
    if (!fd) return Error{fd.error()};
    // The owner that counts is the opened file's: the path may have been swapped meanwhile.
    if (::fstat(fd->get(), &f.st) != 0) return Fail(safeio::PathError("stat", f.resolved, errno));
    char buf[64 * 1024];
    while (static_cast<int64_t>(f.bytes.size()) <= kMaxFileBytes) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(safeio::PathError("read", f.resolved, errno));
        if (n == 0) break;
        f.bytes.append(buf, static_cast<size_t>(n));
    }
    if (static_cast<int64_t>(f.bytes.size()) > kMaxFileBytes)
        return Fail(path + " grew past " + kLimitText + " MiB while being read");
    return f;
}

Result<Config> ReadAndParse(const std::string& path, VisitedFiles& visited, int depth,
                            const Chain& chain, const Identity& as, const LoadOptions& options) {
    auto file = AsWho<FileRead>(as, [&] { return ReadConfigFile(path); });
    if (!file) return Error{file.error()};
    if (options.files)
        (*options.files)[path] =
            FileFacts{file->resolved, file->st.st_uid, file->st.st_gid, file->st.st_mode};
    // Rights are only ever narrowed along a chain of includes.
    const Identity includesAs = as ? as : WriterOf(file->st);
    auto parsed = ParseAt(file->bytes, text::Dir(path), visited, depth, chain, includesAs, options);
    if (!parsed && options.viewer && !CanRead(*options.viewer, file->resolved))
        return Fail(path + " has an error that is not shown: you cannot read this file");
    return parsed;
}

Result<Config> LoadAt(const std::string& path, VisitedFiles& visited, int depth, const Chain& chain,
                      const Identity& as, const LoadOptions& options) {
    const std::string key = IncludeKey(path);
    int& state = visited[key];
    if (state == 1) return Fail("recursive include of " + path);
    if (state == 2) return Config{};
    state = 1;
    auto result =
        ReadAndParse(path, visited, depth,
                     chain.start.empty() ? Chain{chain.includes, path} : chain, as, options);
    visited[key] = 2;
    return result;
}

Result<Config> ParseAt(std::string_view text, const std::string& dir, VisitedFiles& visited,
                       int depth, const Chain& chain, const Identity& as,
                       const LoadOptions& options) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Scanner s;
    s.data.reserve(text.size() + 1);
    s.data.append(text);
    s.data.push_back(' ');
    s.n = text.size();
    s.dir = dir;
    s.visited = &visited;
    s.chain = chain;
    s.as = as;
    s.options = &options;
    return FindKey(s, depth);
}

} // namespace

Result<Config> Load(const std::string& path, const LoadOptions& options) {
    VisitedFiles visited;
    return LoadAt(path, visited, 0, {}, std::nullopt, options);
}

Result<Config> LoadFile(const std::string& path, VisitedFiles& visited,
                        const LoadOptions& options) {
    return LoadAt(path, visited, 0, {}, std::nullopt, options);
}

Result<Config> Parse(std::string_view text, const std::string& includeDir, VisitedFiles& visited) {
    return ParseAt(text, includeDir, visited, 0, {}, std::nullopt, kNoOptions);
}

} // namespace kiv::config_parser
