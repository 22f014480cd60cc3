// Dependencies a project declares or uses but has not installed. The project is read with
// the worker user's identity (so a hint never tells what only root may read); what is
// installed is learnt from the project's own directories or from the interpreter, run through
// the caller's probe as that user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "augur/patterns.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/launch.hpp"

namespace kiv::augur {

namespace {

namespace json = boost::json;

// `stat` follows links, so a linked package directory counts as present and a dangling link as
// absent. Any failure, also a refused permission, reads as absent, so the answer depends on the
// identity of the calling thread.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The text of a readable entry script, or nothing.
std::optional<std::string> readScript(const std::string& path) {
    // entryScript returns an empty path when it finds no script, so that case ends here without an
    // attempt to open anything.
    if (path.empty()) return std::nullopt;
    auto text = readFileCapped(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Arguments are tried before the defaults, and the first path that exists wins. With "-r",
// "dotenv", "app.js", the option is skipped, "dotenv" is passed over unless the project has an
// entry of that name, and "app.js" is chosen.
std::string entryScript(const DiagnoseInput& in, std::initializer_list<const char*> defaults) {
    for (const auto& a : in.Args) {
        if (a.empty() || a[0] == '-') continue;
        const std::string p = a[0] == '/' ? a : text::JoinPath(in.Path, a);
        if (exists(p)) return p;
    }
    // The defaults are listed by preference. They are tried only when no argument names an
    // existing path.
    for (const char* d : defaults) {
        const std::string p = text::JoinPath(in.Path, d);
        if (exists(p)) return p;
    }
    return "";
}

// The keys of each of `members` in a manifest, member by member; nullopt when the text is not
// a JSON object whose members named here are objects of texts (a null counts as absent).
std::optional<std::vector<Names>> manifestKeys(std::string_view text,
                                               std::initializer_list<std::string_view> members) {
    std::error_code ec;
    // This overload reports bad input through `ec` instead of throwing, so a broken manifest ends
    // as nullopt.
    json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec || !doc.is_object()) return std::nullopt;
    std::vector<Names> out;
    for (auto member : members) {
        Names keys;
        const json::value* m =
            doc.as_object().if_contains(json::string_view(member.data(), member.size()));
        if (m && !m->is_null()) {
            if (!m->is_object()) return std::nullopt;
            for (const auto& kv : m->as_object()) {
                // One value of the wrong kind rejects the whole manifest. The scan then says
                // nothing, rather than reporting from a file it only half understands.
                if (!kv.value().is_string() && !kv.value().is_null()) return std::nullopt;
                keys.emplace_back(kv.key());
            }
        }
        // An absent member still adds an empty list, so the result always lines up with `members`.
        // scanNodeManifest relies on this when it picks lists by index.
        out.push_back(std::move(keys));
    }
    return out;
}

Names usable(Names names) {
    std::erase_if(names, [](const std::string& n) { return !usableName(n); });
    return names;
}

// The scan's one hint for the names it found missing, or none.
std::vector<Hint> missingHint(const Names& missing, const std::string& dir,
                              const std::string& command) {
    // Names are filtered here even if they were filtered before the probe, because a list may come
    // from an interpreter's output. If none is left there is no hint, so the formatter always gets
    // at least one name.
    const Names names = usable(missing);
    if (names.empty()) return {};
    return {formatMissingModulesHint(names, dir, command)};
}

// Runs `program option script [--] names...`; nullopt when the probe fails. The interpreters
// that read options after the script get "--" before the names, so no name is an option.
std::optional<std::string> runProbe(const ProbeFn& probe, const std::string& program,
                                    const std::string& option, const std::string& script,
                                    bool endOfOptions, const Names& names) {
    // For node with one name the arguments become "-e", the script, "--", "express". The script
    // must directly follow its option.
    std::vector<std::string> args{option, script};
    if (endOfOptions) args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    auto r = probe(program, args);
    // A failed probe is kept apart from empty output. Callers then report nothing, instead of
    // taking the failure for an answer about the modules.
    if (!r.error.empty()) return std::nullopt;
    return std::move(r.output);
}

// The words of `output` that are among `asked`, in output order, once each.
Names askedWords(std::string_view output, const Names& asked) {
    // The set holds views into `asked`, which must outlive it. Checking against it drops warnings
    // and other chatter in the output, since only words that were asked about are kept.
    const std::unordered_set<std::string_view> wanted(asked.begin(), asked.end());
    Names out;
    size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < output.size()) {
        while (i < output.size() && blank(output[i]))
            ++i;
        size_t j = i;
        while (j < output.size() && !blank(output[j]))
            ++j;
        // When the output ends in blanks, the last round finds no word and `j` equals `i`; the
        // length test skips it.
        if (j > i && wanted.contains(output.substr(i, j - i)))
            out.emplace_back(output.substr(i, j - i));
        i = j;
    }
    return dedupSorted(out);
}

// Calls `fn` for each line of `fd` without its line break. A line that does not fit the
// 64 KiB buffer with its break, or a read error, ends the reading.
template <class Fn> void forEachLine(int fd, Fn fn) {
    constexpr size_t kLineMax = 65536;
    std::string pending;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before data arrives. That is not an error, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // End of file leaves the loop instead of returning, so that a last line without a break is
        // still handed over below. A read error returns and drops that remainder.
        if (n == 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            // The length counts the break: 65535 characters plus the break just fit, one more ends
            // the reading. Lines already passed to `fn` stay processed.
            if (nl - start + 1 > kLineMax) return;
            fn(std::string_view(pending).substr(start, nl - start));
        }
        // Complete lines are removed only after the inner loop, and the unfinished tail waits for
        // the next read. The views given to `fn` point into `pending`, so `fn` must copy whatever
        // it wants to keep.
        pending.erase(0, start);
        // A tail beyond the limit without a break can no longer become an acceptable line.
        // Stopping here also bounds the memory for a file without line breaks.
        if (pending.size() > kLineMax) return;
    }
    if (!pending.empty()) fn(std::string_view(pending));
}

// Group 1 of every match of `first`, then of `second`, each reduced to the module it names;
// those that name none are dropped.
Names moduleRoots(std::string_view script, const re2::RE2& first, const re2::RE2& second,
                  std::string (*root)(std::string_view)) {
    Names names;
    // All matches of the first pattern come before those of the second, so the result follows the
    // patterns and not the position in the script.
    for (const auto* re : {&first, &second})
        for (const auto& m : allMatches(*re, script))
            if (auto r = root(m); !r.empty()) names.push_back(std::move(r));
    // Duplicates go last, because different captures can reduce to one module: "lodash/fp" and
    // "lodash/map" both become "lodash".
    return dedupSorted(usable(std::move(names)));
}

// A file that cannot be opened counts as one without names. The descriptor stays owned here while
// `parse` reads from it, so the parser must not close it.
template <class Fn> Names readLines(const std::string& path, Fn parse) {
    auto fd = safeio::OpenNoFollow(path, O_RDONLY);
    if (!fd) return {};
    return parse(fd->get());
}

} // namespace

bool usableName(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '-') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    // Whole path elements are compared, so "a/../b" is refused while "a..b" is an ordinary name.
    for (const auto& element : text::Split(name, "/"))
        if (element == "..") return false;
    return true;
}

bool asWorkerUser(const DiagnoseInput& input, const std::function<void()>& fn) {
    // Without root the process cannot take another identity, so the function runs as it is, and
    // success is reported even if it found nothing.
    if (::geteuid() != 0) {
        fn();
        return true;
    }
    // The user the launch runs the child as; root never guesses one.
    auto u = !input.User.empty() ? workers::lookupUser(input.User)
                                 : workers::inferWorkerUser(input.Path);
    if (!u) return false;
    // The supplementary groups are included, so files the worker may read only through a group are
    // visible to the scan as well.
    const safeio::Credentials creds{u->uid, u->gid, workers::userGroups(u->name, u->gid)};
    return safeio::RunAs(creds, fn).ok();
}

Names dedupSorted(const Names& names) {
    // The views refer to the strings in `names`, which do not move. Views into `out` would dangle
    // when it grows.
    std::unordered_set<std::string_view> seen;
    Names out;
    for (const auto& n : names)
        if (seen.insert(n).second) out.push_back(n);
    return out;
}

Hint formatMissingModulesHint(const Names& names, const std::string& dir,
                              const std::string& command) {
    std::string list;
    // The same cleaned list serves as display text and as the arguments of the suggested command,
    // so both always show the same names in the same order.
    for (const auto& n : names)
        list += (list.empty() ? "" : " ") + hintSafe(n);
    // For "/srv/app", "npm install" and the names "pg" and "ws", the command reads "cd /srv/app &&
    // npm install pg ws".
    const std::string tail =
        "çR-   → " + style::Cmd("cd " + hintSafe(dir) + " && " + command + " " + list);
    if (names.size() == 1)
        return Hint{Definite, style::Value("augur") + " — also missing: ç11-" + list + tail};
    return Hint{Definite, style::Value("augur") + " — also missing (" +
                              style::Value(std::to_string(names.size())) + "): ç11-" + list + tail};
}

// ---- node ----

std::string nodeEntryScript(const DiagnoseInput& input) {
    return entryScript(input, {"server.js", "server.node.js", "index.js", "main.js"});
}

// The search climbs as Node's own lookup does. For "/srv/app" it tries "/srv/app/node_modules" and
// then "/srv/node_modules", and ends at the root.
bool resolveNodeModule(const std::string& dir, const std::string& name) {
    // A node_modules directly under "/" belongs to no project.
    for (std::string d = text::CleanPath(dir); d != "/";) {
        const std::string base = text::JoinPath(d, "node_modules", name);
        // A bare directory is not enough: a package.json or an index.js must be in it, so an empty
        // leftover folder still counts as missing.
        if (exists(base + "/package.json") || exists(base + "/index.js")) return true;
        std::string parent = text::Dir(d);
        // A path that is its own parent without being "/" would keep the loop running forever;
        // this ends it.
        if (parent == d) break;
        d = std::move(parent);
    }
    return false;
}

Names scanNodeManifest(const std::string& dir) {
    auto text = readFileCapped(text::JoinPath(dir, "package.json"));
    if (!text) return {};
    auto keys = manifestKeys(*text, {"dependencies", "devDependencies", "optionalDependencies"});
    if (!keys) return {};
    Names missing;
    // Only the first two lists are looked up. Optional packages may be absent by design, so they
    // are never reported, but a malformed optionalDependencies still rejects the manifest above.
    for (size_t i = 0; i < 2; ++i)
        for (const auto& name : usable((*keys)[i]))
            if (!resolveNodeModule(dir, name)) missing.push_back(name);
    return dedupSorted(missing);
}

std::string nodeModuleRoot(std::string_view name) {
    // Relative and absolute paths and "node:" built-ins are not installable packages. A bare
    // built-in such as "fs" passes, and the probe settles it, since `require.resolve` knows it.
    if (name.empty() || name[0] == '.' || name[0] == '/' || name.starts_with("node:")) return "";
    if (name[0] == '@') {
        // A scoped package keeps two elements: "@scope/pkg/lib" becomes "@scope/pkg". Other names
        // are cut at the first slash.
        const auto parts = text::Split(name, "/");
        if (parts.size() < 2) return std::string(name);
        return parts[0] + "/" + parts[1];
    }
    return std::string(name.substr(0, name.find('/')));
}

Names extractNodeRequires(std::string_view script) {
    const auto& p = patterns();
    return moduleRoots(script, p.nodeRequire, p.nodeImport, nodeModuleRoot);
}

Names probeNodeModules(const ProbeFn& probe, const Names& names) {
    static const std::string script =
        "\n\t\tconst mods = process.argv.slice(1);\n\t\tconst missing = [];\n\t\tfor (const m of "
        "mods) {\n\t\t\ttry { require.resolve(m); } catch (e) { missing.push(m); }\n\t\t}\n\t\t"
        "process.stdout.write(JSON.stringify(missing));\n\t";
    // With nothing to ask about, no interpreter is started.
    if (names.empty()) return {};
    auto out = runProbe(probe, "node", "-e", script, true, names);
    if (!out) return {};
    // The script writes its JSON list last, so parsing starts at the last opening bracket and
    // skips whatever was printed before it.
    const auto bracket = out->rfind('[');
    if (bracket == std::string::npos) return {};
    std::error_code ec;
    const json::value list =
        json::parse(json::string_view(out->data() + bracket, out->size() - bracket), ec);
    if (ec || !list.is_array()) return {};
    Names missing;
    for (const auto& item : list.as_array()) {
        // One item that is not a text means this is not the script's list, so nothing from it is
        // used.
        if (!item.is_string()) return {};
        missing.emplace_back(item.as_string());
    }
    return missing;
}

std::vector<Hint> scanNode(const DiagnoseInput& input) {
    if (input.Path.empty()) return {};
    Names missing, required;
    const bool read = asWorkerUser(input, [&] {
        missing = scanNodeManifest(input.Path);
        // The entry script is read only if the manifest shows nothing missing and a probe exists
        // to check the names. Otherwise `required` stays empty.
        if (!missing.empty() || !input.Probe) return;
        if (auto script = readScript(nodeEntryScript(input)))
            required = extractNodeRequires(*script);
    });
    if (!read) return {};
    if (!missing.empty()) return missingHint(missing, input.Path, "npm install");
    if (!input.Probe || required.empty()) return {};
    // The probe runs after asWorkerUser has returned, not inside it: only the file reads happen
    // under the changed identity. The other scans that use a probe keep the same order.
    return missingHint(probeNodeModules(input.Probe, required), input.Path, "npm install");
}

// ---- perl ----

std::string perlEntryScript(const DiagnoseInput& input) {
    // Perl has no customary file name to fall back on, so only a script named in the arguments is
    // considered.
    return entryScript(input, {});
}

Names extractPerlUses(std::string_view script) {
    return dedupSorted(usable(allMatches(patterns().perlUse, script)));
}

Names probePerlModules(const ProbeFn& probe, const Names& names) {
    // Each name is placed into a string that perl evaluates. This relies on the names coming from
    // extractPerlUses, whose pattern admits only word characters and colons.
    static const std::string script = "for (@ARGV) { eval \"require $_; 1\" or print \"$_\\n\" }";
    if (names.empty()) return {};
    auto out = runProbe(probe, "perl", "-e", script, true, names);
    if (!out) return {};
    Names missing;
    for (const auto& line : text::Split(*out, "\n")) {
        const std::string_view t = text::TrimSpace(line);
        // The script prints one name per line, so a line with a blank inside it is some other
        // message and is skipped.
        if (!t.empty() && t.find_first_of(" \t") == std::string_view::npos) missing.emplace_back(t);
    }
    return dedupSorted(missing);
}

std::vector<Hint> scanPerl(const DiagnoseInput& input) {
    // Installed modules can be learnt only from the interpreter here, so without a probe the
    // project's files are not even read.
    if (input.Path.empty() || !input.Probe) return {};
    Names names;
    const bool read = asWorkerUser(input, [&] {
        if (auto script = readScript(perlEntryScript(input))) names = extractPerlUses(*script);
    });
    if (!read || names.empty()) return {};
    return missingHint(probePerlModules(input.Probe, names), input.Path, "cpan");
}

// ---- php ----

bool phpVendorPresent(const std::string& dir, const std::string& name) {
    return exists(text::JoinPath(dir, "vendor", name));
}

// No probe is needed, since Composer installs below the project: "monolog/monolog" is looked for
// at "vendor/monolog/monolog". A missing or malformed composer.json leaves the list empty and
// gives no hint.
std::vector<Hint> scanPHP(const DiagnoseInput& input) {
    if (input.Path.empty()) return {};
    Names missing;
    const bool read = asWorkerUser(input, [&] {
        auto text = readFileCapped(text::JoinPath(input.Path, "composer.json"));
        if (!text) return;
        auto keys = manifestKeys(*text, {"require", "require-dev"});
        if (!keys) return;
        for (const auto& member : *keys)
            for (const auto& name : usable(member))
                // Platform names ("php", "ext-json", ...) have no "/" and no vendor directory.
                if (name.find('/') != std::string::npos && !phpVendorPresent(input.Path, name))
                    missing.push_back(name);
        missing = dedupSorted(missing);
    });
    if (!read) return {};
    return missingHint(missing, input.Path, "composer require");
}

// ---- python ----

std::string pythonEntryScript(const DiagnoseInput& input) {
    return entryScript(input, {"main.py", "app.py", "server.py", "run.py"});
}

Names requirementsFrom(int fd) {
    Names names;
    forEachLine(fd, [&](std::string_view raw) {
        std::string_view line = text::TrimSpace(raw);
        // Lines starting with a dash are pip options, such as "-r base.txt", and name no package.
        if (line.empty() || line[0] == '#' || line[0] == '-') return;
        // The name ends at the first extras bracket, version operator, marker, blank or comment:
        // "requests[socks]>=2.0" gives "requests". A line that begins with one of these leaves
        // nothing and is dropped by the next test.
        line = text::TrimSpace(line.substr(0, line.find_first_of("[<>=!~ ;#")));
        if (!line.empty()) names.emplace_back(line);
    });
    return usable(std::move(names));
}

Names readRequirementsTxt(const std::string& dir) {
    return readLines(text::JoinPath(dir, "requirements.txt"), requirementsFrom);
}

std::string pythonModuleRoot(std::string_view name) {
    static const std::unordered_set<std::string_view> stdlib = {
        "io",        "os",         "re",          "csv",         "ssl",       "sys",
        "enum",      "http",       "json",        "math",        "time",      "uuid",
        "email",     "base64",     "random",      "shutil",      "socket",    "struct",
        "typing",    "urllib",     "asyncio",     "decimal",     "hashlib",   "logging",
        "pathlib",   "argparse",   "datetime",    "fractions",   "functools", "itertools",
        "threading", "subprocess", "collections", "configparser"};
    // A leading dot marks a relative import, which refers to the project's own package.
    if (name.empty() || name[0] == '.') return "";
    // Only the top-level package matters: "yaml.loader" becomes "yaml", while "os.path" becomes
    // "os" and is dropped as part of the standard library. Library modules not in the list are
    // kept, and the probe finds them installed.
    const std::string_view root = name.substr(0, name.find('.'));
    if (stdlib.contains(root)) return "";
    return std::string(root);
}

Names extractPythonImports(std::string_view script) {
    const auto& p = patterns();
    return moduleRoots(script, p.pythonImport, p.pythonFrom, pythonModuleRoot);
}

Names probePythonModules(const ProbeFn& probe, const Names& names) {
    // find_spec, never an import: importing runs the project's own modules (the probe runs in
    // the worker's directory before every launch). A dotted name is looked up part by part
    // in its parent's search path, since find_spec of "a.b" would import "a".
    static const std::string script =
        "\nimport importlib.machinery, importlib.util, sys\n"
        "def found(m):\n"
        "    parts = m.split('.')\n"
        "    hit = importlib.util.find_spec(parts[0])\n"
        "    for p in parts[1:]:\n"
        "        if hit is None or hit.submodule_search_locations is None: return False\n"
        "        hit = importlib.machinery.PathFinder.find_spec(p, "
        "list(hit.submodule_search_locations))\n"
        "    return hit is not None\n"
        "missing = []\n"
        "for m in sys.argv[1:]:\n"
        "    try:\n"
        "        if not found(m): missing.append(m)\n"
        "    except Exception: missing.append(m)\n"
        "print(' '.join(missing))\n";
    if (names.empty()) return {};
    // python -c stops reading options at the script: the names need no "--".
    auto out = runProbe(probe, "python3", "-c", script, false, names);
    // The second name is tried only when the first probe failed. An empty answer from python3
    // means that nothing is missing, so it is final.
    if (!out) out = runProbe(probe, "python", "-c", script, false, names);
    if (!out) return {};
    return askedWords(*out, names);
}

std::vector<Hint> scanPython(const DiagnoseInput& input) {
    if (input.Path.empty() || !input.Probe) return {};
    Names names;
    const bool read = asWorkerUser(input, [&] {
        // Declared requirements come first and the script's imports are added after them. The
        // joint list is then freed of duplicates, because a package is often both declared and
        // imported.
        names = readRequirementsTxt(input.Path);
        if (auto script = readScript(pythonEntryScript(input))) {
            auto imports = extractPythonImports(*script);
            names.insert(names.end(), imports.begin(), imports.end());
        }
        names = dedupSorted(names);
    });
    if (!read || names.empty()) return {};
    return missingHint(probePythonModules(input.Probe, names), input.Path, "pip install");
}

// ---- ruby ----

Names gemfileLockFrom(int fd) {
    Names names;
    bool inSpecs = false;
    forEachLine(fd, [&](std::string_view line) {
        const std::string_view trimmed = text::TrimSpace(line);
        // A lock file can hold several "specs:" blocks, one per source, and each one switches the
        // collecting on again.
        if (trimmed == "specs:") {
            inSpecs = true;
        } else if (inSpecs) {
            // Indentation tells the entries apart. "    rails (7.0.4)" with four spaces is a gem
            // and gives "rails"; "      actionpack (= 7.0.4)" with six is only a dependency of it
            // and is not collected.
            if (line.starts_with("    ") && !line.starts_with("      ")) {
                const std::string_view name = trimmed.substr(0, trimmed.find_first_of(" \t"));
                if (!name.empty()) names.emplace_back(name);
            } else {
                inSpecs = line.starts_with("  "); // a spec's dependency lines keep the block open
            }
        }
    });
    return dedupSorted(usable(std::move(names)));
}

Names readGemfileLock(const std::string& dir) {
    return readLines(text::JoinPath(dir, "Gemfile.lock"), gemfileLockFrom);
}

Names readGemfile(const std::string& dir) {
    auto text = readFileCapped(text::JoinPath(dir, "Gemfile"));
    if (!text) return {};
    return dedupSorted(usable(allMatches(patterns().gemLine, *text)));
}

Names probeRubyGems(const ProbeFn& probe, const Names& names) {
    // `gem` raises Gem::LoadError when no matching gem is installed, and only then is the name
    // printed. Empty output therefore means that all were found.
    static const std::string script =
        "ARGV.each { |g| begin; gem(g); rescue Gem::LoadError; puts g; end }";
    if (names.empty()) return {};
    auto out = runProbe(probe, "ruby", "-e", script, true, names);
    if (!out) return {};
    return askedWords(*out, names);
}

std::vector<Hint> scanRuby(const DiagnoseInput& input) {
    if (input.Path.empty() || !input.Probe) return {};
    Names names;
    const bool read = asWorkerUser(input, [&] {
        names = readGemfileLock(input.Path);
        // The lock file is preferred because it also lists indirect gems. The Gemfile is read only
        // if the lock yields no names, for instance because it does not exist.
        if (names.empty()) names = readGemfile(input.Path);
    });
    if (!read || names.empty()) return {};
    return missingHint(probeRubyGems(input.Probe, names), input.Path, "gem install");
}

} // namespace kiv::augur
