// The doctor's rules: what the daemon would reject, ignore or read differently from what the
// writer meant, and what is risky; each finding may carry a fix for the editor.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <glob.h>

#include "config_parser/config.hpp"
#include "global/words.hpp"
#include "healconf/doctor.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::healconf {

namespace {

using Findings = std::vector<Finding>;

// Strips characters of the set from both ends and leaves those inside alone. The set is not a
// prefix: with `"'` the text `"'a'b"` becomes `a'b`. Text made up of set characters alone gives an
// empty string through the npos return, before the length is computed.
std::string trimChars(std::string_view s, std::string_view chars) {
    const std::size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const std::size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

// Quotes need not be balanced or of one kind: `"yes` and `'yes"` both become `yes`. Backticks
// stay; workerRules strips those itself for `path`.
std::string trimQuotes(std::string_view s) {
    return trimChars(s, "\"'");
}

bool isTrue(std::string_view s) {
    return text::ToLower(trimQuotes(s)) == "true";
}

// Text that does not parse counts as 0, so `max_err_restarts abc` does not reach the `> 0`
// condition of the err-limit-no-grace rule.
long long atoiText(std::string_view s) {
    auto v = text::ParseInt(text::TrimSpace(s));
    return v ? *v : 0;
}

// Blank items are dropped, so `a, ,b,` gives `a` and `b`, and an empty value gives an empty list.
std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    for (auto& item : text::Split(s, ",")) {
        std::string t(text::TrimSpace(item));
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// One leading sign is allowed and at least one digit must follow it: `-5` passes, while `+`, `1.5`
// and `5000ms` fail. The size of the number is not checked.
bool isWholeNumber(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The initialiser is positional, so its order has to follow the member order of Finding. Rules
// that have no advice or fix to offer leave the last arguments out.
Finding make(int sev, File* f, int line, std::string rule, std::string msg, std::string detail = {},
             std::optional<Fix> fix = std::nullopt) {
    return Finding{sev,           f, line, std::move(rule), std::move(msg), std::move(detail),
                   std::move(fix)};
}

// Whether deleting lines from..to would take any statement but `own` (and its own children)
// with it: another statement on those lines, or the opening or closing line of a block
// around it.
bool deletionTakesOthers(const Nodes& nodes, const Node* own, int from, int to) {
    // Skipping `own` skips its children too, since the recursion below is not entered for it. They
    // are meant to go with their parent.
    for (const auto& n : nodes) {
        if (n.get() == own) continue;
        // Both ends are inclusive: a statement that merely shares line `from` or line `to` still
        // counts as touched.
        if (n->EndLine < from || n->Line > to) continue;
        if (!n->Block) return true;
        const bool contains = n->Line < from && n->EndLine > to;
        if (!contains) return true;
        // An enclosing block is harmless in itself, but a neighbour inside it may share the lines,
        // so the same question is asked of its children.
        if (deletionTakesOthers(n->Children, own, from, to)) return true;
    }
    return false;
}

// The text goes into Fix::Refused, where empty means the deletion may be offered. The walk starts
// at the root of the file rather than at the parent, so that the opening and closing lines of all
// surrounding blocks are considered.
std::string refusedDeletion(const Node& n) {
    if (!deletionTakesOthers(n.file->Root, &n, n.Line, n.EndLine)) return {};
    return "its lines hold other statements";
}

// Rebuilds the whole line with the new key and tries to keep the value in its column. With `cmd
// ./app;` renamed to `exec`, the key has 3 characters and 4 blanks follow; the new gap is 4 + 3 -
// 4 = 3, so the value stays at column 7. Gives nothing when the key is not found where the scanner
// placed it, and the finding then goes out without a fix.
std::optional<Fix> renameFix(const Node& st, const std::string& newKey, bool autoFix) {
    const File& f = *st.file;
    const std::string line = f.lineText(st.Line);
    // The statement's own key, at the column the scanner found it; colons written after the
    // key go with it (the reader drops them anyway).
    const std::size_t i = st.KeyCol;
    // The length test uses KeyLen, which may exceed Key.size() because it covers the colons after
    // the key. It also keeps the substr below within the line.
    if (i + st.KeyLen > line.size() || line.compare(i, st.Key.size(), st.Key) != 0)
        return std::nullopt;
    const std::size_t keyEnd = i + st.KeyLen;
    const std::string rest = line.substr(keyEnd);
    // For a key that ends its line, find_first_not_of gives npos; min turns that into the length
    // of the rest, so `val` becomes empty instead of substr throwing.
    const std::size_t blanks = std::min(rest.find_first_not_of(" \t"), rest.size());
    std::string val = rest.substr(blanks);
    // Computed as signed numbers because a new key longer than the old key and its blanks gives a
    // negative gap. The minimum of one blank keeps the key and the value from running together.
    long gap =
        static_cast<long>(blanks) + static_cast<long>(st.KeyLen) - static_cast<long>(newKey.size());
    if (gap < 1) gap = 1;
    std::string desc = "rename to `" + newKey + "`";
    // A renamed key can turn out to be a boolean one, and a value such as `yes` would then read as
    // false. The value is therefore normalised in the same edit, provided it sits entirely on the
    // key's line.
    if (Tables().boolKeys.contains(newKey) && st.ValueLine == st.Line &&
        st.Value.find('\n') == std::string::npos) {
        // Offset of the value within `val`, whose first character is at column keyEnd + blanks.
        // Should the subtraction wrap around, the huge result fails the size test below, before
        // compare could throw.
        const std::size_t at = st.ValueCol - keyEnd - blanks;
        auto [w, ok] = looseBool(st.Value);
        if (ok && w != st.Value && at <= val.size() &&
            val.compare(at, st.Value.size(), st.Value) == 0) {
            val.replace(at, st.Value.size(), w);
            desc += " and write `" + w + "`";
        }
    }
    // The text in front of the key is copied unchanged, which preserves the indentation and
    // anything else written earlier on that line.
    const std::string newLine =
        line.substr(0, i) + newKey + std::string(static_cast<std::size_t>(gap), ' ') + val;
    Fix fix;
    fix.Desc = desc;
    fix.Auto = autoFix;
    fix.Preview = {"- " + std::string(text::TrimSpace(line)),
                   "+ " + std::string(text::TrimSpace(newLine))};
    const int ln = st.Line;
    // The closure holds copies of the line number and the text, not a reference to the statement,
    // so it does not depend on the node when it is applied later.
    fix.Apply = [ln, newLine](Editor& e) { e.Replace(ln, newLine); };
    return fix;
}

// `w` is the spelling looseBool settled on. The finding is reported at the line of the key, but
// the edit goes to the line of the value, which can be a later one.
Finding boolFix(const Node& st, const std::string& context, const std::string& w) {
    const File& f = *st.file;
    // The statement's own value, where the scanner found it (its line may follow the key's).
    const int ln = st.ValueLine > 0 ? st.ValueLine : st.Line;
    const std::string line = f.lineText(ln);
    std::string newLine = line;
    // The value is replaced at its recorded column rather than searched for, so the same word
    // elsewhere on the line, in the key or in a trailing comment, is not touched.
    if (st.ValueLine > 0 && st.ValueCol + st.Value.size() <= line.size() &&
        line.compare(st.ValueCol, st.Value.size(), st.Value) == 0)
        newLine.replace(st.ValueCol, st.Value.size(), w);
    Fix fix;
    fix.Desc = "write `" + w + "`";
    fix.Auto = true;
    fix.Preview = {"- " + std::string(text::TrimSpace(line)),
                   "+ " + std::string(text::TrimSpace(newLine))};
    fix.Apply = [ln, newLine](Editor& e) { e.Replace(ln, newLine); };
    return make(Warning, st.file, st.Line, "bool-value",
                context + ": " + style::Value(st.Key + " " + st.Value) +
                    " — the daemon only understands `true`/`false`; anything else reads as false",
                "written as `" + w + "` it means what you meant", std::move(fix));
}

// Boolean keys end here in one of three ways: `true` or `false`, quoted or not, pass; a known
// spelling such as `yes` or `True` is a warning with an automatic fix; anything else, an empty
// value included, is an error without a fix because its meaning is unclear.
void valueRules(const Node& st, const std::string& context, Findings& out) {
    const auto& t = Tables();
    const std::string v = trimQuotes(st.Value);
    if (t.boolKeys.contains(st.Key)) {
        if (v == "true" || v == "false") return;
        auto [w, ok] = looseBool(v);
        if (ok) {
            out.push_back(boolFix(st, context, w));
            return;
        }
        out.push_back(make(ErrorSev, st.file, st.Line, "bool-value",
                           context + ": " + style::Value(st.Key + " " + st.Value) +
                               " — the daemon only understands `true` or `false` and reads "
                               "anything else as false"));
        return;
    }
    // An empty value is let through, and quotes are ignored, so `"5000"` passes while `5s` is
    // reported.
    if (t.intKeys.contains(st.Key) && !v.empty() && !isWholeNumber(v))
        out.push_back(make(Warning, st.file, st.Line, "int-value",
                           context + ": " + style::Value(st.Key + " " + st.Value) +
                               " is not a whole number — the daemon keeps the default"));
}

using Aliases = std::map<std::string, std::string, std::less<>>;

// Why `st` cannot become `key`: its block already has that single-value key, or an earlier
// foreign key there becomes it through its own rename. A second one would make the daemon
// read both as EMPTY where today it reads the one there. Empty when the rename is safe.
std::string renameClash(const Node& st, const std::string& key, const Aliases* aliases) {
    // Repeatable keys may appear several times in a block, so one more through a rename does no
    // harm.
    if (Tables().repeatableKeys.contains(key)) return {};
    // A top-level statement has no parent block; its siblings are then the root statements of the
    // file.
    const Nodes& siblings = st.Parent ? st.Parent->Children : st.file->Root;
    for (const auto& n : siblings)
        if (!n->Block && n->Key == key)
            return "line " + std::to_string(n->Line) + " already sets `" + key + "`";
    if (!aliases) return {};
    // Looks no further than the statements in front of `st`, so the first of several foreign keys
    // with the same target gets the rename and the later ones see the clash. Were the whole block
    // searched, two such keys would block each other and neither could be renamed.
    for (const auto& n : siblings) {
        if (n.get() == &st) break;
        if (auto it = aliases->find(n->Key); !n->Block && it != aliases->end() && it->second == key)
            return "line " + std::to_string(n->Line) + " (`" + n->Key + "`) becomes `" + key +
                   "` through its own fix";
    }
    return {};
}

// A rename to `key`; when that would set the key twice, the removal of the statement (which
// the daemon ignores anyway) with the reason, and only on request: the writer may have meant
// this value rather than the other.
void renameOrRemove(const Node& st, const std::string& key, bool autoFix, const Aliases* aliases,
                    std::string_view joiner, Finding& f) {
    // The caller has to set f.Detail first: on a clash the reason is appended to it, with `joiner`
    // supplying the words or the blank in between.
    const std::string clash = renameClash(st, key, aliases);
    if (clash.empty()) {
        f.fix = renameFix(st, key, autoFix);
        return;
    }
    f.Detail += std::string(joiner) + clash +
                " — renaming would set it twice, and the daemon would read both as EMPTY";
    Fix fix;
    fix.Desc = "remove it (" + clash + ")";
    fix.Auto = false;
    // A statement can span several lines and the deletion takes them all, so the preview shows
    // them all.
    for (int l = st.Line; l <= st.EndLine; ++l)
        fix.Preview.push_back("- " + std::string(text::TrimSpace(st.file->lineText(l))));
    fix.Apply = [from = st.Line, to = st.EndLine](Editor& e) { e.Delete(from, to); };
    fix.Refused = refusedDeletion(st);
    f.fix = std::move(fix);
}

// Tries the alias table first and the fuzzy match second. An alias is a fixed translation and its
// rename may be applied automatically; a fuzzy match is a guess and is offered for confirmation.
// With neither, the finding goes out without advice or fix.
void unknownKey(const Node& st, const std::string& context, const KeySet& known,
                const Aliases* aliases, Findings& out) {
    Finding f =
        make(Warning, st.file, st.Line, "unknown-key",
             context + ": unknown key " + style::Value(st.Key) + " — the daemon ignores it");
    if (aliases) {
        if (auto it = aliases->find(st.Key); it != aliases->end()) {
            f.Detail = "KIV calls this `" + it->second + "`";
            renameOrRemove(st, it->second, true, aliases, ", but ", f);
            out.push_back(std::move(f));
            // A key found in the alias table does not reach the fuzzy match, which might propose a
            // different name for it.
            return;
        }
    }
    const std::vector<std::string> candidates(known.begin(), known.end());
    if (auto [m, ok] = global::FuzzyMatch(st.Key, candidates); ok) {
        f.Detail = "did you mean `" + m + "`?";
        renameOrRemove(st, m, false, aliases, " ", f);
    }
    out.push_back(std::move(f));
}

// Groups the plain statements of a block by key and reports each key that has more than one.
// Nested blocks and repeatable keys are left out, and the children of nested blocks are not looked
// at.
void duplicateKeys(const Node& block, const std::string& context, Findings& out) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Node*>> groups;
    for (const auto& c : block.Children) {
        if (c->Block || Tables().repeatableKeys.contains(c->Key)) continue;
        auto& g = groups[c->Key];
        // The map sorts by name, so the order of first appearance is kept separately and the
        // findings follow the file.
        if (g.empty()) order.push_back(c->Key);
        g.push_back(c.get());
    }
    for (const auto& key : order) {
        const auto& g = groups[key];
        if (g.size() < 2) continue;
        std::string lines;
        for (std::size_t i = 0; i < g.size(); ++i)
            lines += (i ? ", " : "") + std::to_string(g[i]->Line);
        const Node* last = g.back();
        const File& f = *block.file;
        Fix fix;
        fix.Desc =
            "keep the last one (line " + std::to_string(last->Line) + ") and remove the others";
        // Today the daemon reads the setting as empty, so keeping one value changes what it does.
        // That is why the fix waits for the user's consent.
        fix.Auto = false;
        std::vector<std::pair<int, int>> ranges;
        for (std::size_t i = 0; i + 1 < g.size(); ++i) {
            fix.Preview.push_back("- " + std::string(text::TrimSpace(f.lineText(g[i]->Line))));
            ranges.emplace_back(g[i]->Line, g[i]->EndLine);
            // The first reason found refuses the whole fix: removing just some of the repeats
            // would leave the key set more than once.
            if (fix.Refused.empty()) fix.Refused = refusedDeletion(*g[i]);
        }
        fix.Preview.push_back("  " + std::string(text::TrimSpace(f.lineText(last->Line))) +
                              "   (kept)");
        // The ranges carry the line numbers of the file as analysed and are not shifted after a
        // deletion, so Editor has to address lines by their original numbers.
        fix.Apply = [ranges](Editor& e) {
            for (auto [a, b] : ranges)
                e.Delete(a, b);
        };
        out.push_back(make(ErrorSev, block.file, g.front()->Line, "duplicate-key",
                           context + ": " + style::Value(key) + " is set " +
                               std::to_string(g.size()) + " times (lines " + lines +
                               ") — the daemon reads it as EMPTY",
                           "a repeated single-value key becomes a list, and the setting silently "
                           "falls back to its default",
                           std::move(fix)));
    }
}

// Looks at names, not values, and goes one level deep. No alias table is passed on, so a misspelt
// key gets a fuzzy suggestion at most.
void subBlockRules(const Node& block, const std::string& context, const KeySet& known,
                   Findings& out) {
    for (const auto& c : block.Children) {
        if (c->Block)
            out.push_back(make(Warning, c->file, c->Line, "unknown-block",
                               context + " " + block.Key + ": unexpected block " +
                                   style::Value(c->Key + " { }")));
        else if (!known.contains(c->Key))
            unknownKey(*c, context + " " + block.Key + " { }", known, nullptr, out);
    }
}

// Differs from subBlockRules in allowing one kind of nested block, `module`, whose keys are
// checked against a set of their own.
void dashboardRules(const Node& block, const std::string& context, Findings& out) {
    const auto& t = Tables();
    for (const auto& c : block.Children) {
        if (c->Block && c->Key == "module")
            subBlockRules(*c, context + " dashboard", t.moduleKeys, out);
        else if (c->Block)
            out.push_back(
                make(Warning, c->file, c->Line, "unknown-block",
                     context + " dashboard: unexpected block " + style::Value(c->Key + " { }")));
        else if (!t.dashboardKeys.contains(c->Key))
            unknownKey(*c, context + " dashboard { }", t.dashboardKeys, nullptr, out);
    }
}

// Quotes come off before the variables are expanded, so quotes that are part of a variable's
// content survive.
std::string expandedValue(const Node& n) {
    return text::ExpandEnv(trimChars(n.Value, "\"'"));
}

// The sense is inverted: a result means failure and holds the name, no result means the user
// exists. workerRules uses it as a plain condition. A failing lookup counts as an unknown user, as
// does an entry too large for the buffer.
std::optional<std::string> userLookupFails(const std::string& name) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return name;
    return std::nullopt;
}

// stat follows links, so a link to a program counts. Directories usually carry execute bits too
// and have to be excluded by type. One execute bit of the three is enough; whether the current
// user could run the file is not tested.
bool executableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// `value` has to bring its own semicolon, as in `root;`. Indentation and key padding are taken
// from the line the new one follows, so it lines up with its neighbours.
Fix insertFix(const File& f, int line, std::string_view key, std::string_view value,
              std::string desc, bool autoFix) {
    const std::string n = indentOf(f, line) + padKey(f, line, key) + std::string(value);
    Fix fix;
    fix.Desc = std::move(desc);
    fix.Auto = autoFix;
    fix.Preview = {"+ " + std::string(text::TrimSpace(n))};
    fix.Apply = [line, n](Editor& e) { e.InsertAfter(line, n); };
    return fix;
}

// `seen` is shared by the calls for all files, so a name reused in an included file is found as
// well. It maps a name to the `name` statement that set it first, which the duplicate message
// refers to.
void workerRules(const Node& block, std::map<std::string, const Node*>& seen, Findings& out) {
    const auto& t = Tables();
    File* f = block.file;
    const std::string L = "worker " + style::Worker(block.Name());
    const Node* name = block.First("name");
    if (!name) {
        out.push_back(make(ErrorSev, f, block.Line, "worker-name",
                           "worker block without a " + style::Value("name") +
                               " — the daemon cannot register it"));
    } else if (auto it = seen.find(name->Value); it != seen.end()) {
        out.push_back(make(ErrorSev, f, name->Line, "duplicate-name",
                           "worker " + style::Worker(name->Value) + " is defined twice (also " +
                               rel(it->second->file->Path) + " line " +
                               std::to_string(it->second->Line) + ")",
                           "the second definition replaces the first at load; rename one of them"));
    } else {
        // Reached for new names only, so a third worker of the same name is still compared with
        // the first one.
        seen[name->Value] = name;
    }
    const Node* exec = block.First("exec");
    if (!exec)
        out.push_back(make(ErrorSev, f, block.Line, "worker-exec",
                           L + " has no " + style::Value("exec") + " — nothing to run"));
    duplicateKeys(block, L, out);
    for (const auto& c : block.Children) {
        if (c->Block) {
            if (c->Key == "on_crash")
                subBlockRules(*c, L, t.onCrashKeys, out);
            else if (c->Key == "vanguard")
                subBlockRules(*c, L, t.vanguardKeys, out);
            else if (c->Key == "statsd")
                subBlockRules(*c, L, t.statsdKeys, out);
            else if (c->Key == "dashboard")
                dashboardRules(*c, L, out);
            else
                out.push_back(make(Warning, f, c->Line, "unknown-block",
                                   L + ": unknown block " + style::Value(c->Key + " { }") +
                                       " — the daemon ignores it",
                                   "sub-blocks are vanguard, statsd, on_crash and dashboard"));
        } else if (t.workerKeys.contains(c->Key)) {
            valueRules(*c, L, out);
        } else {
            // The alias table is used for the direct keys of a worker block and nowhere else;
            // other places get fuzzy suggestions alone.
            unknownKey(*c, L, t.workerKeys, &t.keyAliases, out);
        }
    }

    const Node* path = block.First("path");
    std::string p;
    // pathOwner starts at 0, which is also root's uid. The root-path rule below therefore needs
    // pathIsDir as well, or a missing path would be reported as owned by root.
    bool pathIsDir = false;
    uid_t pathOwner = 0;
    if (path) {
        p = text::ExpandEnv(trimChars(path->Value, "\"'`"));
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            out.push_back(make(ErrorSev, f, path->Line, "path-missing",
                               L + ": " + style::Value("path") + " " + p + " does not exist",
                               "the worker will refuse to start until it does"));
        else if (!S_ISDIR(st.st_mode))
            out.push_back(make(ErrorSev, f, path->Line, "path-not-dir",
                               L + ": " + style::Value("path") + " " + p + " is not a directory"));
        else {
            pathIsDir = true;
            pathOwner = st.st_uid;
        }
    }

    const Node* user = block.First("user");
    // At most one of three findings follows: a user that cannot be resolved, neither user nor
    // path, or a root-owned path without a user. A missing path without a user adds nothing here,
    // as path-missing has already been reported.
    if (user) {
        if (userLookupFails(trimQuotes(user->Value)))
            out.push_back(make(ErrorSev, f, user->Line, "user-unknown",
                               L + ": " + style::Value("user") + " " + user->Value +
                                   " does not exist on this machine",
                               "since 2.4 a user that cannot be resolved refuses to start rather "
                               "than running as root"));
    } else if (!path) {
        out.push_back(make(Warning, f, block.Line, "no-path",
                           L + " has no " + style::Value("path") + " and no " +
                               style::Value("user") +
                               " — since 2.8 the user is inferred from the path owner, and without "
                               "either it refuses to start",
                           "add `path` (the app's directory) or `user`"));
    } else if (pathIsDir && pathOwner == 0) {
        out.push_back(make(
            ErrorSev, f, path->Line, "root-path-no-user",
            L + ": " + style::Value("path") + " is owned by root and no " + style::Value("user") +
                " is set — since 2.8 this refuses to start",
            "before 2.8 it ran as root silently; say so, or set the user the app should run as",
            insertFix(*f, path->Line, "user", "root;",
                      "add `user root;` (what it did before 2.8 — change it if the app should "
                      "not be root)",
                      true)));
    }

    if (exec) {
        const std::string e = trimQuotes(exec->Value);
        bool found = false;
        // A bare name is searched on the PATH of this process. A name with a slash is a file:
        // relative ones are taken from the worker's `path`, so `./app` with `path /srv/api` is
        // looked for under /srv/api. Without a `path` they are taken from the current directory.
        if (e.find('/') == std::string::npos) {
            found = lookPath(e).has_value();
        } else {
            const std::string candidate = (path && !e.starts_with('/')) ? text::JoinPath(p, e) : e;
            found = executableFile(candidate);
        }
        // With a `user` set, the daemon searches that user's login PATH, so a miss here proves
        // less and is lowered to a note.
        if (!found)
            out.push_back(
                make(user ? Note : Warning, f, exec->Line, "exec-not-found",
                     L + ": " + style::Value("exec") + " " + e + " was not found from here",
                     "the daemon resolves it on the worker user's login PATH (nvm, "
                     "pyenv, …), which may differ from this shell's"));
    }

    if (const Node* envFile = block.First("env_file")) {
        const std::string v = expandedValue(*envFile);
        struct stat st {};
        if (::stat(v.c_str(), &st) != 0)
            out.push_back(make(ErrorSev, f, envFile->Line, "env-file-missing",
                               L + ": " + style::Value("env_file") + " " + v + " does not exist"));
    }

    // Checks the directory of the log file and not the file, which need not exist yet. A bare name
    // such as `app.log` has no directory part and is skipped.
    for (const char* key : {"log", "err_log"}) {
        const Node* n = block.First(key);
        if (!n) continue;
        const std::string d = text::Dir(expandedValue(*n));
        if (d == ".") continue;
        struct stat st {};
        if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            out.push_back(make(Warning, f, n->Line, "log-dir-missing",
                               L + ": directory of " + style::Value(key) + " (" + d +
                                   ") does not exist — the log cannot be opened"));
    }

    const Node* restartErr = block.First("restart_err");
    const Node* maxErr = block.First("max_err_restarts");
    // All parts are needed: restarts after errors switched on, a limit above 0 and no `err_grace`.
    // With `max_err_restarts 0` or an unreadable number the rule stays silent.
    if (restartErr && isTrue(restartErr->Value) && maxErr && atoiText(maxErr->Value) > 0 &&
        !block.First("err_grace"))
        out.push_back(make(
            Warning, f, maxErr->Line, "err-limit-no-grace",
            L + ": " + style::Value("max_err_restarts " + maxErr->Value) + " without " +
                style::Value("err_grace") +
                " is a lifetime total — a service that crashes once a week is left down for good "
                "after crash #" +
                maxErr->Value,
            "err_grace resets the count after a run of that many milliseconds (changed in 2.8)",
            insertFix(*f, maxErr->Line, "err_grace", "5000;", "add `err_grace 5000;`", true)));

    const Node* server = block.First("server");
    // A `trust_proxy` statement of either value silences the rule, since the writer has then made
    // the choice. The rule is about the default going unnoticed.
    if (server && !block.First("trust_proxy")) {
        for (const auto& item : splitList(server->Value)) {
            if (!isPublicListener(item)) continue;
            out.push_back(make(
                Warning, f, server->Line, "trust-proxy-public",
                L + " listens on " + style::Value(item) + " with " + style::Value("trust_proxy") +
                    " unset (default true): clients can spoof their IP through X-Forwarded-For — "
                    "bans, rate limits and logs then trust it",
                "set `trust_proxy false` unless a reverse proxy (nginx, Cloudflare) is in front; "
                "keep true if one is",
                insertFix(*f, server->Line, "trust_proxy", "false;",
                          "add `trust_proxy false;` (only right if NO reverse proxy sits in front)",
                          false)));
            // One public listener is enough: `trust_proxy` applies to the worker, and a second
            // finding would offer to insert the same line again.
            break;
        }
    }

    // The search for `node` covers the whole value of `exec`, so a path containing it or `nodemon`
    // matches too. The result is a note with a fix on request.
    const Node* watch = block.First("watch");
    if (watch && !block.First("watch_ignore") && exec &&
        exec->Value.find("node") != std::string::npos)
        out.push_back(make(Note, f, watch->Line, "watch-no-ignore",
                           L + ": " + style::Value("watch") + " on a node project without " +
                               style::Value("watch_ignore") +
                               " — an `npm install` restarts the worker on every file it writes",
                           {},
                           insertFix(*f, watch->Line, "watch_ignore", "*node_modules*;",
                                     "add `watch_ignore *node_modules*;`", false)));
}

void daemonRules(const Node& block, Findings& out) {
    const auto& t = Tables();
    const std::string ctx = "daemon { }";
    duplicateKeys(block, ctx, out);
    File* f = block.file;
    for (const auto& c : block.Children) {
        if (c->Block) {
            out.push_back(make(Warning, f, c->Line, "unknown-block",
                               "daemon { }: unexpected block " + style::Value(c->Key + " { }")));
        } else if (c->Key == "telemetry" || c->Key == "remote_logging") {
            // Rebuilt from the parsed key and value rather than copied from the line, so it starts
            // without the block's indentation and ends in exactly the semicolon added here.
            const std::string moved = c->Key + " " + c->Value + ";";
            Fix fix;
            fix.Desc = "move it out of the daemon block";
            fix.Auto = true;
            fix.Preview = {"- " + std::string(text::TrimSpace(f->lineText(c->Line))),
                           "+ " + moved + "   (after the daemon block)"};
            fix.Refused = refusedDeletion(*c);
            const int from = c->Line, to = c->EndLine, after = block.EndLine;
            fix.Apply = [from, to, after, moved](Editor& e) {
                e.Delete(from, to);
                e.InsertAfter(after, moved);
            };
            out.push_back(
                make(Warning, f, c->Line, "toplevel-in-daemon",
                     style::Value(c->Key) + " inside daemon { } is ignored — it is a top-level key",
                     "the daemon reads it outside any block; as written, " + c->Key +
                         " keeps its default",
                     std::move(fix)));
        } else if (t.daemonKeys.contains(c->Key)) {
            valueRules(*c, ctx, out);
        } else {
            unknownKey(*c, ctx, t.daemonKeys, nullptr, out);
        }
    }
    // The finding needs a GUI that is switched on (a port that is neither empty nor 0) and an
    // explicit address outside loopback. `gui_password` or `gui_allow_insecure_bind` in the block
    // ends the check.
    const Node* port = block.First("gui_port");
    const Node* bind = block.First("gui_bind");
    // The daemon binds an empty address to 127.0.0.1.
    if (port && !port->Value.empty() && port->Value != "0" && bind &&
        !trimQuotes(bind->Value).empty() && !isLoopback(bind->Value) &&
        !block.First("gui_password") && !block.First("gui_allow_insecure_bind"))
        out.push_back(make(ErrorSev, f, bind->Line, "gui-exposed",
                           "GUI bound to " + style::Value(bind->Value) + " without " +
                               style::Value("gui_password") + " — the daemon refuses to start it",
                           "set gui_password, or gui_bind 127.0.0.1 and put a proxy in front"));
}

void unknownBlock(const Node& block, Findings& out) {
    Finding f = make(ErrorSev, block.file, block.Line, "unknown-block",
                     "unknown top-level block " + style::Value(block.Key + " { }") +
                         " — the daemon ignores everything in it");
    // `worker` and `daemon` are the two blocks Analyse dispatches at the top level, hence the two
    // candidates. A rename changes how the whole block is read, so it is not automatic.
    if (auto [m, ok] = global::FuzzyMatch(block.Key, {"worker", "daemon"}); ok) {
        f.Detail = "did you mean `" + m + "`?";
        f.fix = renameFix(block, m, false);
    }
    out.push_back(std::move(f));
}

bool globMatchesSomething(const std::string& pattern) {
    glob_t g{};
    // A pattern without wildcards matches if the file exists, so plain include paths go through
    // the same check. No match and a read error both give a nonzero result and count as nothing
    // found.
    const int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g);
    const bool any = rc == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    return any;
}

void includeRules(const Node& st, Findings& out) {
    std::string pattern = st.Value;
    if (!pattern.starts_with('/')) pattern = text::Dir(st.file->Path) + "/" + pattern;
    if (!globMatchesSomething(pattern))
        out.push_back(make(Warning, st.file, st.Line, "include-empty",
                           style::Value("include " + st.Value) + " matches no file"));
}

Finding swallowedFinding(File& f, int n) {
    std::string next;
    // `n` counts from 1 and Lines from 0, so index n is already the line after the faulty one.
    // Blank lines are skipped to find the word that was swallowed; at the end of the file `next`
    // stays empty.
    for (std::size_t i = static_cast<std::size_t>(n); i < f.Lines.size(); ++i) {
        auto words = std::string(text::TrimSpace(f.Lines[i]));
        if (words.empty()) continue;
        next = words.substr(0, words.find_first_of(" \t\v\f"));
        break;
    }
    const std::string own(text::TrimSpace(f.Lines.at(static_cast<std::size_t>(n - 1))));
    const std::string key = own.substr(0, own.find_first_of(" \t\v\f"));
    // Two views of the same line: `own` comes from Lines as written, while lineText supplies the
    // text the fix writes back.
    const std::string repaired = f.lineText(n);
    Fix fix;
    fix.Desc = "end line " + std::to_string(n) + " with ';'";
    fix.Auto = true;
    fix.Preview = {"- " + own, "+ " + std::string(text::TrimSpace(repaired))};
    fix.Apply = [n, repaired](Editor& e) { e.Replace(n, repaired); };
    return make(ErrorSev, &f, n, "missing-semicolon",
                style::Value(key) + " runs on to the next statement (" + style::Value(next) +
                    ") — missing ';' at the end of line " + std::to_string(n),
                "the daemon reads `" + next + " …` as part of the " + key + " value",
                std::move(fix));
}

void secretsRules(File& f, Findings& out) {
    // Goes on only if others may read the file: mode 0644 has the 0004 bit and is checked, 0640 is
    // not.
    if (f.Mode == 0 || (f.Mode & 0004) == 0) return;
    const auto& t = Tables();
    int count = 0;
    // Counts lines, not matches: a line that fits both patterns, or holds two secrets, adds one.
    for (const auto& l : f.Lines)
        if (re2::RE2::PartialMatch(l, *t.secretKeyPattern) ||
            re2::RE2::PartialMatch(l, *t.secretAssignPattern))
            ++count;
    if (count == 0) return;
    // The new mode drops all rights of others and keeps those of owner and group, so 644 becomes
    // 640 and 755 becomes 750.
    const mode_t now = f.Mode & 0777, fixed = f.Mode & 0770;
    Fix fix;
    fix.Desc = "chmod " + fmtMode(fixed);
    fix.Auto = true;
    fix.Preview = {"  mode " + fmtMode(now) + " → " + fmtMode(fixed)};
    fix.Apply = [fixed](Editor& e) { e.Chmod(fixed); };
    out.push_back(make(Warning, &f, 0, "secrets-readable",
                       rel(f.Path) + " holds " + std::to_string(count) +
                           " secret-looking value(s) and is readable by everyone (mode " +
                           fmtMode(now) + ")",
                       "a password or token in a world-readable file is a password every local "
                       "account has",
                       std::move(fix)));
}

} // namespace

// Takes the number from the text of an error message. 0 means that no line is known, either
// because the message names none or because the number does not fit an int.
int lineOf(std::string_view message) {
    std::string digits;
    if (!re2::RE2::PartialMatch(message, *Tables().lineNumberPattern, &digits)) return 0;
    auto v = text::ParseInt(digits);
    return v && *v <= 0x7fffffff ? static_cast<int>(*v) : 0;
}

// Shortens a path for messages: in /etc/kiv, /etc/kiv/conf.d/a.conf becomes conf.d/a.conf.
// Relative paths and those outside the current directory come back as given, as does the path when
// the current directory cannot be read.
std::string rel(const std::string& path) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    const std::string cwd = text::CleanPath(buf);
    const std::string p = text::CleanPath(path);
    if (!p.starts_with('/')) return path;
    if (p == cwd) return ".";
    // The root directory needs its own case, because the prefix built below would be `//` and
    // match nothing.
    if (cwd == "/") return p.substr(1);
    // The added slash makes the prefix end at a path component; without it /srv/app2/x would pass
    // as lying inside /srv/app.
    if (p.starts_with(cwd + "/")) return p.substr(cwd.size() + 1);
    return path;
}

// The second member tells whether the word was recognised; the first is empty when it was not.
// Case and outer quotes are ignored, so `"Yes"` gives `true`. Numbers other than 0 and 1 are not
// recognised.
std::pair<std::string, bool> looseBool(std::string_view textIn) {
    const std::string v = text::ToLower(trimQuotes(textIn));
    for (const char* t : {"1", "y", "on", "yes", "true", "enable", "enabled"})
        if (v == t) return {"true", true};
    for (const char* t : {"0", "n", "no", "off", "false", "disable", "disabled"})
        if (v == t) return {"false", true};
    return {"", false};
}

// A comparison of text, without resolving names. Brackets are stripped because an IPv6 host in a
// URL is written `[::1]`; the `127.` prefix takes in the rest of that loopback range, such as
// 127.0.1.1.
bool isLoopback(std::string_view host) {
    const std::string h = trimChars(host, "[]\"'");
    return h == "127.0.0.1" || h == "::1" || h == "localhost" || h.starts_with("127.");
}

bool isPublicListener(std::string_view itemIn) {
    const std::string item = trimQuotes(itemIn);
    if (item.find("unix:") != std::string::npos) return false;
    auto u = boost::urls::parse_uri_reference(item);
    if (!u) return false;
    std::string host(u->encoded_host());
    return host.empty() || !isLoopback(host);
}

// Octal without a leading zero, as chmod takes it: 0640 prints as `640`.
std::string fmtMode(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode));
    return buf;
}

std::optional<std::string> lookPath(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is tested as it stands and not searched for, as a shell does.
    if (name.find('/') != std::string::npos)
        return executableFile(name) ? std::optional<std::string>(name) : std::nullopt;
    const char* env = std::getenv("PATH");
    for (const auto& dir : text::Split(env ? env : "", ":")) {
        // An empty element in PATH stands for the current directory, by the shell's convention.
        // The first hit wins, so the order of PATH matters.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (executableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// Gathers the reader's own findings first, then the verdict of the daemon's parser, then runs the
// rules over each file's top-level statements and sorts. The findings point to the File objects
// under `root`, which have to outlive the result.
std::vector<Finding> Analyse(File& root) {
    Findings out;
    const auto files = root.All();
    for (File* f : files) {
        if (f->Err) out.push_back(make(ErrorSev, f, lineOf(*f->Err), "syntax", *f->Err));
        for (int n : f->Swallowed)
            out.push_back(swallowedFinding(*f, n));
    }
    // The daemon's real parser reads the configuration again from its path, which catches what the
    // doctor's more tolerant reader let pass.
    if (auto loaded = config_parser::Load(root.Path); !loaded) {
        const std::string& m = loaded.error();
        const int line = lineOf(m);
        // The same mistake is often seen by both readers, so the parser's message is dropped when
        // a syntax finding already exists for that line. A message without a line number gives 0
        // and is added without this comparison.
        const bool known = line >= 1 && std::any_of(out.begin(), out.end(), [&](const Finding& x) {
                               return x.Rule == "syntax" && x.Line == line;
                           });
        if (!known)
            out.push_back(make(ErrorSev, &root, line, "parse",
                               "the daemon's parser rejects this config: " + m));
    }
    // Lives across the loop over files, so that worker names are compared over the whole
    // configuration and not per file.
    std::map<std::string, const Node*> seen;
    const auto& t = Tables();
    for (File* f : files) {
        for (const auto& n : f->Root) {
            // The block flag is tested with the key: `worker` written as a plain statement is no
            // worker block and falls through to the checks for top-level keys.
            if (n->Block && n->Key == "worker")
                workerRules(*n, seen, out);
            else if (n->Block && n->Key == "daemon")
                daemonRules(*n, out);
            else if (n->Block)
                unknownBlock(*n, out);
            else if (n->Key == "include")
                includeRules(*n, out);
            else if (t.topLevelKeys.contains(n->Key))
                valueRules(*n, "top level", out);
            else
                unknownKey(*n, "top level", t.topLevelKeys, nullptr, out);
        }
        secretsRules(*f, out);
    }
    // Groups by file and then by line. The sort is stable, so findings on the same line keep the
    // order in which they were added, with syntax errors ahead of what the rules say.
    std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
        if (a.file->Path != b.file->Path) return a.file->Path < b.file->Path;
        return a.Line < b.Line;
    });
    return out;
}

} // namespace kiv::healconf
