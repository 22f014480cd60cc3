// The tolerant scanner and the loading of a file tree.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "healconf/doctor.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"
#include "text/text.hpp"

namespace kiv::healconf {

// Uses the first line of the `name` child's value, because a value may span several lines; without
// such a child, a placeholder carries the line the node starts on.
std::string Node::Name() const {
    const Node* n = First("name");
    if (!n) return "(unnamed, line " + std::to_string(Line) + ")";
    return n->Value.substr(0, n->Value.find('\n'));
}

// Searches the direct children only and takes the earliest match. The pointer belongs to
// `Children`, so it must not outlive this node.
const Node* Node::First(std::string_view key) const {
    for (const auto& c : Children)
        if (c->Stmt() && c->Key == key) return c.get();
    return nullptr;
}

// `n` counts from 1. Once a missing `;` has been filled in, the amended line wins over the one on
// disk; a number outside the file gives an empty string.
std::string File::lineText(int n) const {
    if (aLines && n >= 1 && n <= static_cast<int>(aLines->size())) return (*aLines)[n - 1];
    if (n >= 1 && n <= static_cast<int>(Lines.size())) return Lines[n - 1];
    return {};
}

// Lists this file first, then each include followed by its own includes, in order. The pointers
// are borrowed from the tree, and includes that could not be loaded are listed as well.
std::vector<File*> File::All() {
    std::vector<File*> out{this};
    for (auto& inc : Includes) {
        auto sub = inc->All();
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

namespace {

// Deeper nesting is not followed (the daemon's reader refuses it too); it would only
// exhaust the stack.
constexpr int kMaxDepth = 100;

bool isQuote(char c) {
    return c == '"' || c == '\'' || c == '`';
}

// `pos`, `line` and `lineStart` must move together, so the text is only advanced through `step()`.
// Columns are `pos - lineStart`: byte offsets counted from 0, while lines count from 1.
struct Scanner {
    std::string_view t;
    std::size_t pos = 0;
    int line = 1;
    std::size_t lineStart = 0;
    File* file = nullptr;

    bool eof() const { return pos >= t.size(); }
    char cur() const { return t[pos]; }
    void step() {
        if (t[pos] == '\n') {
            ++line;
            lineStart = pos + 1;
        }
        ++pos;
    }
    // A backslash hides the byte after it, as in the daemon's reader.
    void stepEscaped() {
        // Two calls to `step()` instead of `pos += 2` keep the line count right when the hidden
        // byte is a newline.
        step();
        if (!eof()) step();
    }

    std::string trimmed(std::size_t from, std::size_t to) const {
        return std::string(text::TrimSpace(t.substr(from, to - from)));
    }

    void block(Node* parent, Nodes& out, std::optional<std::string>& err, int depth);
    std::unique_ptr<Node> statement(Node* parent, std::optional<std::string>& err, int depth,
                                    bool& levelEnds);
};

// Reads statements into `out` until the level ends, at its own `}`, at the end of the text or when
// `statement` sets `levelEnds`. Scanning goes on after an error, and `err` keeps only the first.
// In `a { b {` the inner call reports `b`, and `a` then adds nothing.
void Scanner::block(Node* parent, Nodes& out, std::optional<std::string>& err, int depth) {
    for (;;) {
        while (!eof() &&
               (cur() == ' ' || cur() == '\t' || cur() == '\r' || cur() == '\n' || cur() == ';'))
            step();
        if (eof()) {
            if (parent && !err)
                err = "line " + std::to_string(line) + ": block `" + parent->Key +
                      "` opened at line " + std::to_string(parent->Line) + " is never closed";
            return;
        }
        if (cur() == '}') {
            if (parent) {
                parent->EndLine = line;
                // The brace is consumed here, so the enclosing level resumes right behind it.
                step();
                return;
            }
            // A brace that closes nothing: the daemon's reader stops reading the file here,
            // so say so and keep looking at the rest.
            if (!err) err = "line " + std::to_string(line) + ": `}` closes no block";
            step();
            continue;
        }
        // Comments are recognised only where a statement could start; a `#` further along a
        // statement is part of its key or value.
        if (cur() == '#' || (cur() == '/' && pos + 1 < t.size() && t[pos + 1] == '/')) {
            while (!eof() && cur() != '\n') {
                // An escaped newline does not end the comment, which then runs on into the next
                // line.
                if (cur() == '\\')
                    stepEscaped();
                else
                    step();
            }
            continue;
        }
        bool levelEnds = false;
        auto node = statement(parent, err, depth, levelEnds);
        out.push_back(std::move(node));
        if (levelEnds) return;
    }
}

// Reads a key, then everything up to an unquoted `;`, `{` or `}`. A newline does not end a value,
// so a forgotten `;` pulls the following lines into it; `swallowPoints` looks for exactly that.
std::unique_ptr<Node> Scanner::statement(Node* parent, std::optional<std::string>& err, int depth,
                                         bool& levelEnds) {
    auto node = std::make_unique<Node>();
    node->Line = line;
    node->Parent = parent;
    node->file = file;
    node->KeyCol = pos - lineStart;
    const std::size_t keyStart = pos;
    while (!eof()) {
        const char c = cur();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '{' || c == '}')
            break;
        if (c == '\\')
            stepEscaped();
        else
            step();
    }
    // Measured before the colons are stripped, so it covers the key as written: `name:` gives a
    // `KeyLen` of 5 and the key `name`.
    node->KeyLen = pos - keyStart;
    node->Key = std::string(t.substr(keyStart, pos - keyStart));
    while (!node->Key.empty() && node->Key.back() == ':')
        node->Key.pop_back();
    while (!eof() && (cur() == ' ' || cur() == '\t'))
        step();

    const std::size_t valueStart = pos;
    const int valueStartLine = line;
    const std::size_t valueStartLineStart = lineStart;
    // Must run while `pos` is still on the terminator, since the value is all that lies before it.
    // For `name`, a newline, then two spaces and `web;`, it stores `web` with `ValueLine` one past
    // `Line` and `ValueCol` 2. An empty value leaves the position fields alone.
    auto finishValue = [&] {
        node->Value = trimmed(valueStart, pos);
        if (node->Value.empty()) return;
        // Locate the first byte of the trimmed value.
        std::size_t p = valueStart;
        int l = valueStartLine;
        std::size_t ls = valueStartLineStart;
        while (p < pos && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) {
            if (t[p] == '\n') {
                ++l;
                ls = p + 1;
            }
            ++p;
        }
        node->ValueLine = l;
        node->ValueCol = p - ls;
    };

    char quote = 0;
    while (!eof()) {
        const char c = cur();
        // Inside quotes `;`, `{`, `}` and the other quote characters are plain text; only the same
        // quote, not escaped, closes the string, even lines later.
        if (quote) {
            if (c == '\\') {
                stepEscaped();
                continue;
            }
            if (c == quote) quote = 0;
            step();
            continue;
        }
        if (isQuote(c)) {
            quote = c;
            step();
            continue;
        }
        if (c == '\\') {
            stepEscaped();
            continue;
        }
        if (c == ';') {
            finishValue();
            node->EndLine = line;
            step();
            return node;
        }
        if (c == '{') {
            // `finishValue` is not called for blocks, so text between the key and the `{` is not
            // stored.
            node->Block = true;
            step();
            if (depth + 1 >= kMaxDepth) {
                if (!err)
                    err = "line " + std::to_string(line) + ": blocks nested deeper than " +
                          std::to_string(kMaxDepth) + " levels";
                // Running to the end of the text lets each enclosing level stop as well, instead
                // of reading the rest of the deep block as its own statements.
                while (!eof())
                    step();
                node->EndLine = line;
                levelEnds = true;
                return node;
            }
            std::optional<std::string> childErr;
            block(node.get(), node->Children, childErr, depth + 1);
            if (!err && childErr) err = childErr;
            // `block` sets `EndLine` when it meets the closing brace; 0 means the text ran out
            // first.
            if (node->EndLine == 0) node->EndLine = line;
            return node;
        }
        if (c == '}') {
            // The brace is left unread, because it closes the enclosing block. In `a { b 1 }` the
            // statement `b` keeps its value `1` and gets the error, and `block` then closes `a` as
            // usual.
            finishValue();
            node->EndLine = line;
            if (!err)
                err = "line " + std::to_string(node->Line) + ": missing ';' after `" + node->Key +
                      "`";
            return node;
        }
        step();
    }
    finishValue();
    node->EndLine = line;
    if (!err)
        err = "line " + std::to_string(node->Line) +
              (quote ? ": unterminated quote in `" : ": missing ';' after `") + node->Key + "`";
    levelEnds = true;
    return node;
}

std::string firstWord(std::string_view line) {
    std::size_t b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    std::size_t e = line.find_first_of(" \t\r\n\v\f", b);
    return std::string(line.substr(b, e == std::string_view::npos ? e : e - b));
}

} // namespace

// `mode` is filled in as soon as `fstat` succeeds, even if the file is then refused for its type
// or size.
Result<std::string> readRegularFile(const std::string& path, mode_t& mode) {
    // Non-blocking, so that a FIFO named by an include fails instead of waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Fail(safeio::PathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(safeio::PathError("stat", path, errno));
    mode = st.st_mode;
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
    if (st.st_size > kMaxConfigBytes) return Fail(path + " is larger than 8 MiB");
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(safeio::PathError("read", path, errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The size from `fstat` is not enough: a file can grow while it is read, and files under
        // `/proc` may report 0.
        if (static_cast<std::int64_t>(data.size()) > kMaxConfigBytes)
            return Fail(path + " is larger than 8 MiB");
    }
    return data;
}

// Nodes copy their strings, so `text` need only live for this call, but they keep a pointer to
// `file`, which must stay at the same address.
std::pair<Nodes, std::optional<std::string>> scan(File& file, std::string_view text) {
    Scanner s;
    s.t = text;
    s.file = &file;
    // A byte-order mark is skipped, as the daemon's reader does; columns still count it.
    if (text.starts_with("\xEF\xBB\xBF")) s.pos = 3;
    Nodes nodes;
    std::optional<std::string> err;
    s.block(nullptr, nodes, err, 0);
    return {std::move(nodes), std::move(err)};
}

KeySet topContext() {
    KeySet k = Tables().topLevelKeys;
    k.insert({"worker", "daemon", "include"});
    return k;
}

// Gives the words that may start a statement inside the named block. An unknown name gives an
// empty set, so no statement directly inside such a block is suspected.
KeySet blockContext(std::string_view name) {
    const auto& t = Tables();
    if (name == "worker") {
        KeySet k = t.workerKeys;
        k.insert({"vanguard", "statsd", "on_crash", "dashboard"});
        return k;
    }
    if (name == "daemon") return t.daemonKeys;
    if (name == "vanguard") return t.vanguardKeys;
    if (name == "statsd") return t.statsdKeys;
    if (name == "on_crash") return t.onCrashKeys;
    if (name == "dashboard") {
        KeySet k = t.dashboardKeys;
        k.insert("module");
        return k;
    }
    if (name == "module") return t.moduleKeys;
    return {};
}

std::vector<int> swallowPoints(const Nodes& nodes, const KeySet& known) {
    std::vector<int> points;
    for (const auto& n : nodes) {
        if (n->Block) {
            auto sub = swallowPoints(n->Children, blockContext(n->Key));
            points.insert(points.end(), sub.begin(), sub.end());
            continue;
        }
        if (n->Value.find('\n') == std::string::npos) continue;
        const auto& lines = n->file->Lines;
        const int last = std::min(n->EndLine, static_cast<int>(lines.size()));
        for (int l = n->Line + 1; l <= last; ++l) {
            std::string w = firstWord(lines[l - 1]);
            if (w.empty()) continue;
            while (!w.empty() && w.back() == ':')
                w.pop_back();
            if (known.contains(w)) {
                points.push_back(n->Line);
                // One hit is enough, so a statement adds its line at most once.
                break;
            }
        }
    }
    return points;
}

std::string absPath(const std::string& path) {
    if (path.starts_with('/')) return text::CleanPath(path);
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return text::JoinPath(std::string_view(buf), path);
}

// The state is 0 for a new path, 1 while it is loading and 2 when done. Meeting 1 is a loop and
// fails; meeting 2 gives a null pointer, so a file included twice appears once in the tree.
Result<std::shared_ptr<File>> loadFile(const std::string& given, Visited& visited) {
    const std::string path = absPath(given);
    int& state = visited[path];
    if (state == 1) return Fail("include loop at " + path);
    if (state == 2) return std::shared_ptr<File>();
    state = 1;
    struct Done {
        Visited& v;
        const std::string& p;
        // Runs on the early error returns too, so a file that failed is not tried again.
        ~Done() { v[p] = 2; }
    } done{visited, path};

    mode_t mode = 0;
    auto data = readRegularFile(path, mode);
    if (!data) return Error{data.error()};
    auto f = std::make_shared<File>();
    f->Path = path;
    f->Text = std::move(*data);
    f->Mode = mode;
    f->Lines = text::Split(f->Text, "\n");
    std::tie(f->Root, f->Err) = scan(*f, f->Text);

    auto points = swallowPoints(f->Root, topContext());
    if (!points.empty()) {
        f->Swallowed = points;
        // `Lines` stays as on disk; only this copy is changed.
        f->aLines = f->Lines;
        for (int p : points) {
            std::string& l = f->aLines->at(static_cast<std::size_t>(p - 1));
            while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
                l.pop_back();
            // Adding to the end of existing lines keeps every line number valid for both texts.
            l += ';';
        }
        std::string joined;
        for (std::size_t i = 0; i < f->aLines->size(); ++i) {
            if (i) joined += '\n';
            joined += (*f->aLines)[i];
        }
        // The nodes point into the file, not into the text, so the repaired text may go.
        std::tie(f->Root, f->Err) = scan(*f, joined);
    }

    const std::string dir = text::Dir(path);
    for (const auto& n : f->Root) {
        if (n->Block || n->Key != "include") continue;
        std::string pattern = n->Value;
        if (!pattern.starts_with('/')) pattern = dir + "/" + pattern;
        glob_t g{};
        // `GLOB_PERIOD` lets wildcards match names with a leading dot, including `.` and `..`,
        // which the directory check below drops. A pattern without matches adds no includes and no
        // error.
        const int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g);
        std::vector<std::string> matches;
        if (rc == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i)
                matches.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
        for (const auto& m : matches) {
            struct stat st {};
            if (::stat(m.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            auto sub = loadFile(m, visited);
            if (!sub) {
                // A failed include becomes an entry with just its path and error, so the rest of
                // the tree still loads.
                auto bad = std::make_shared<File>();
                bad->Path = m;
                bad->Err = sub.error();
                f->Includes.push_back(std::move(bad));
            } else if (*sub) {
                f->Includes.push_back(std::move(*sub));
            }
        }
    }
    return f;
}

// Each call starts with an empty `Visited`, so a successful result is never null. Only a failure
// of the root file itself is returned as an error.
Result<std::shared_ptr<File>> LoadTree(const std::string& path) {
    Visited visited;
    return loadFile(path, visited);
}

} // namespace kiv::healconf
