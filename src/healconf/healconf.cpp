/*
 * Drives the configuration check and the conversion of PM2 files from the command line, and gives
 * back the exit code. Run fills in defaults, reads the words and picks the path, then passes it to
 * convert or heal. convert obtains JSON from node or from the file itself, and prints the
 * converted text or writes it and lets heal check it without changing anything. heal shows the
 * findings, gathers the accepted fixes in one Editor per file, and writes only after the last
 * finding has been dealt with. Messages go through the Out and Colorize callbacks, which Run sets
 * when they are empty; a direct caller of heal or convert has to supply them.
 */
#include "healconf/healconf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "commands/convert.hpp"
#include "global/paths.hpp"
#include "healconf/doctor.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::healconf {

namespace {

const std::string kUsage =
    "Usage: " + style::Cmd("kiv healconf [file] [--yes] [--check] [--output <file>]") + "\n";

// Holds a reference to the options, so it must not outlive them. Messages pass through Colorize
// here; converted text goes to Out directly.
struct Printer {
    const RunOptions& o;
    void operator()(const std::string& msg) const { o.Out(o.Colorize(msg)); }
};

// The result includes the dot and is in lower case: `App.JSON` gives `.json`. A dot before the
// last slash belongs to a directory, so `/etc/kiv.d/conf` has no extension.
std::string extensionOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return text::ToLower(path.substr(dot));
}

bool isScriptExtension(const std::string& ext) {
    return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

std::string errnoText(int err) {
    return std::strerror(err);
}

std::string lineLabel(int line) {
    if (line <= 0) return std::string(8, ' ');
    std::string n = std::to_string(line);
    if (n.size() < 4) n.append(4 - n.size(), ' ');
    return "line " + n;
}

} // namespace

// The name decides first, and only a file with another extension is opened. A file that is empty
// or cannot be read counts as not PM2, which leaves the error message to heal.
bool isPM2(const std::string& path) {
    const std::string ext = extensionOf(path);
    if (isScriptExtension(ext) || ext == ".json") return true;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    // Only the first read, at most 4096 bytes, is judged; a `module.exports` further down is not
    // noticed.
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const std::string_view head =
        text::TrimSpace(std::string_view(buf, static_cast<std::size_t>(n)));
    return head.starts_with('{') || head.starts_with('[') ||
           head.find("module.exports") != std::string_view::npos;
}

// Binds the usual converter to the general overload below, which takes the conversion as a
// parameter and so does not depend on ConvertPM2.
int convert(const std::string& path, const RunOptions& o) {
    return convert(path, o, [](std::string_view json, std::string_view source) {
        commands::ConvertResult r =
            commands::ConvertPM2(json, source, commands::OwnerName(std::string(source)));
        return Converted{std::move(r.text), r.apps, std::move(r.error)};
    });
}

// Returns 1 when nothing could be converted, 0 after printing, and otherwise the result of
// checking the written file. A file named `ecosystem` without an extension goes to node under
// `convert`, but is read as JSON under `healconf`; `apps.json` is never given to node.
int convert(const std::string& path, const RunOptions& o, const Converter& conversion) {
    const Printer print{o};
    const std::string ext = extensionOf(path);
    std::string bytes;
    // node runs for a file named as a script, or when the user asked for a conversion of
    // something not named JSON; a file that only looks like a script to `healconf` is read
    // as JSON, so that checking a file never runs code because of what it contains.
    if (isScriptExtension(ext) || (o.Command == "convert" && ext != ".json")) {
        auto node = lookPath("node");
        if (!node) {
            print(style::Fail("node is needed to evaluate a JavaScript ecosystem file\n") +
                  style::Hint("install node, or export the config to JSON first\n"));
            return 1;
        }
        // Root runs nobody's code as root: a file some user owns, or could replace, is
        // evaluated as that user. The path is resolved first, so that node opens the very
        // file that was judged and no link swapped in later.
        std::string script = path;
        // realpath allocates its result, which has to be freed here. If it fails, the path is used
        // as given.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            script = real;
            std::free(real);
        }
        // Stays empty when the process is not root or codeOwner names nobody; node then gets a
        // null owner.
        std::optional<CodeOwner> owner;
        if (::geteuid() == 0) owner = codeOwner(script);
        if (owner)
            // A comment, so that a conversion printed for a file stays one to load.
            print("# " + path + " is " + owner->name + "'s: node evaluates it as " + owner->name +
                  ", not as root\n");
        NodeRun run = evaluateWithNode(*node, script, o.NodeTimeout, o.NodeMaxOutput,
                                       owner ? &*owner : nullptr);
        if (!run.error.empty()) {
            print(style::Fail("node could not evaluate " + path + ":\n") + run.error + "\n");
            return 1;
        }
        bytes = std::move(run.out);
    } else {
        // readRegularFile needs somewhere to put the mode; the conversion has no use for it.
        mode_t mode = 0;
        auto read = readRegularFile(path, mode);
        if (!read) {
            print(style::Fail(read.error() + "\n"));
            return 1;
        }
        bytes = std::move(*read);
    }
    // The converter gets the path as the caller gave it, not the resolved script.
    const Converted res = conversion(bytes, path);
    if (!res.error.empty()) {
        print(style::Fail(res.error + "\n"));
        return 1;
    }
    // Valid input without any app is a failure too, so that no empty configuration is printed or
    // written.
    if (res.apps == 0) {
        print(style::Warn("No apps found in " + style::Path(path) + "\n"));
        return 1;
    }
    // Without an output file the text goes out uncoloured and unchecked, so it can be redirected
    // into a file unchanged.
    if (o.Output.empty()) {
        o.Out(res.text);
        return 0;
    }
    const std::string out = absPath(o.Output);
    // 0640 is only for a new file; replaceFile keeps the mode and owner of an existing one.
    if (auto w = replaceFile(out, res.text, 0640); !w) {
        print(style::Fail("could not write " + out + ": " + w.error() + "\n"));
        return 1;
    }
    print(
        style::Ok("Wrote ç6-" + std::to_string(res.apps) + " workerçR- block(s) → " +
                  style::Path(out) + "\n") +
        style::Hint("Review the WARN comments, then " + style::Cmd("sudo kiv load " + out) + "\n") +
        "\n");
    // The check works on a copy with CheckOnly set and Yes cleared, so even a run with `--yes`
    // does not edit the file just written. Errors found there make the whole conversion return 1.
    RunOptions check = o;
    check.CheckOnly = true;
    check.Yes = false;
    return heal(out, check);
}

// Loads the tree from disk again, so it judges what was really written. A tree that no longer
// loads counts as one error, which keeps the exit code at 1.
int countErrorsAfter(const std::string& path) {
    auto root = LoadTree(path);
    if (!root || !*root) return 1;
    int n = 0;
    for (const auto& f : Analyse(**root))
        if (f.Sev == ErrorSev) ++n;
    return n;
}

// Returns 1 when loading or writing fails or when errors remain, and 0 otherwise; warnings and
// notes alone do not fail the run.
int heal(const std::string& path, const RunOptions& o) {
    const Printer print{o};
    auto loaded = LoadTree(path);
    if (!loaded || !*loaded) {
        print(style::Fail((loaded ? std::string("nothing loaded") : loaded.error()) + "\n"));
        return 1;
    }
    // The findings and editors point into this tree, so `loaded` has to live until the end of the
    // function.
    File& root = **loaded;
    const auto files = root.All();
    auto findings = Analyse(root);
    if (files.size() == 1)
        print("Checking " + style::Path(rel(root.Path)) + "\n");
    else
        print("Checking " + style::Path(rel(root.Path)) + " and " +
              std::to_string(files.size() - 1) + " included file(s)\n");
    if (findings.empty()) {
        print(style::Ok("nothing to heal\n"));
        return 0;
    }

    // With `--yes` or `--check` nothing is asked, even on a terminal.
    const bool ask = o.Interactive && !o.Yes && !o.CheckOnly;
    bool allSafe = o.Yes;
    bool stopAsking = false;
    int fixed = 0, declined = 0, undecided = 0;
    // Indexed by Severity: notes at 0, warnings at 1, errors at 2.
    int counts[3] = {0, 0, 0};
    std::map<File*, std::unique_ptr<Editor>> editors;
    // The map is ordered by address, so this list keeps the order in which the files first had a
    // fix accepted; writing follows it.
    std::vector<File*> editorOrder;
    const File* previous = nullptr;
    bool inEnded = false;
    // Once the input has ended, every further answer is empty, which counts as no. A closed input
    // therefore declines the remaining questions instead of repeating them.
    auto readAnswer = [&]() {
        std::string line;
        if (!inEnded && !std::getline(*o.In, line)) inEnded = true;
        return text::ToLower(text::TrimSpace(line));
    };

    for (auto& f : findings) {
        counts[std::clamp(f.Sev, 0, 2)]++;
        // The heading is printed whenever the file differs from that of the previous finding.
        if (f.file != previous) print("\n" + style::Head(rel(f.file->Path)) + "\n");
        previous = f.file;
        const std::string_view marker = f.Sev == ErrorSev  ? style::kFail
                                        : f.Sev == Warning ? style::kWarn
                                                           : "ç244-·çR- ";
        print("  " + std::string(marker) + style::Dim(lineLabel(f.Line)) + " " + f.Msg + "\n");
        if (!f.Detail.empty()) print("    " + style::Hint(f.Detail + "\n"));
        if (!f.fix) continue;
        const Fix& fix = *f.fix;
        for (const auto& p : fix.Preview) {
            const char* colour = p.starts_with('+')   ? "ç82-"
                                 : p.starts_with('-') ? "ç196-"
                                                      : "ç244-";
            print("          " + std::string(colour) + p + "çR-\n");
        }
        // A check only names the fix; it counts as neither declined nor undecided.
        if (o.CheckOnly) {
            print("          ç244-fix: " + fix.Desc +
                  (fix.Auto ? "  (kiv healconf --yes)çR-\n" : "  (interactive only)çR-\n"));
            continue;
        }
        bool apply = false;
        // With `--yes`, fixes marked Auto are taken and the others are left undecided. Without it
        // and without a terminal, every fix is left undecided.
        if (!ask) {
            if (allSafe && fix.Auto)
                apply = true;
            else
                ++undecided;
        } else if (stopAsking) {
            // This is tested before allSafe, so `q` also ends an earlier `a`: later Auto fixes are
            // then left undecided as well.
            ++undecided;
        } else if (allSafe && fix.Auto) {
            apply = true;
        } else {
            print("          " + style::Value(fix.Desc) + " — apply? " +
                  style::Dim("[y/N/a=all safe/q=stop asking]") + " ");
            const std::string answer = readAnswer();
            if (answer == "y" || answer == "yes") {
                apply = true;
            } else if (answer == "a" || answer == "all") {
                // From here on Auto fixes are taken without a question. The current one is applied
                // only if it is Auto itself, and later fixes that are not Auto are still asked
                // about.
                allSafe = true;
                if (fix.Auto)
                    apply = true;
                else
                    ++declined;
            } else if (answer == "q" || answer == "quit") {
                stopAsking = true;
                ++declined;
            } else {
                // Anything else means no, a bare Enter included.
                ++declined;
            }
        }
        if (!apply) continue;
        auto& ed = editors[f.file];
        // The editor is made at the first accepted fix and shared by all later ones for that file,
        // which is how Apply can see collisions between them.
        if (!ed) {
            ed = std::make_unique<Editor>(*f.file);
            editorOrder.push_back(f.file);
        }
        // A fix whose edits would clash with one already taken, or take other statements
        // with them, is not applied: the file stays as its writer meant it.
        if (!fix.Refused.empty() || !ed->Apply(fix.Apply)) {
            // A Refused reason is looked at first, and Apply is then not called at all. Either way
            // the fix is counted as declined.
            const std::string why =
                !fix.Refused.empty() ? fix.Refused : "it collides with a fix already applied";
            print("          " + style::Alert("✗ not applied: " + fix.Desc) + " (" + why + ")\n");
            ++declined;
            continue;
        }
        print("          ç82-✔ " + fix.Desc + "çR-\n");
        ++fixed;
    }

    std::vector<std::string> backups;
    for (File* f : editorOrder) {
        const Editor& ed = *editors[f];
        // An editor whose fixes were all turned down has nothing queued, and its file is left
        // untouched.
        if (!ed.dirty()) continue;
        auto w = ed.Write();
        if (!w) {
            print(style::Fail("could not write " + f->Path + ": " + w.error() + "\n"));
            // The first failed write ends the run; files written before it keep their changes.
            return 1;
        }
        // The path is empty when only the mode was changed.
        if (!w->empty()) backups.push_back(*w);
    }

    // These counts are the findings as first seen, before any fix.
    std::string summary = "\n" + std::to_string(counts[ErrorSev]) + " error(s), " +
                          std::to_string(counts[Warning]) + " warning(s), " +
                          std::to_string(counts[Note]) + " note(s)";
    if (fixed > 0) summary += " — ç82-" + std::to_string(fixed) + " fixedçR-";
    if (declined > 0) summary += ", " + std::to_string(declined) + " declined";
    if (undecided > 0)
        summary += ", " + std::to_string(undecided) + " need a decision (run interactively)";
    summary += "\n";
    for (const auto& b : backups)
        summary += style::Hint("backup: " + style::Dim(b) + "\n");
    print(summary);

    // With nothing changed the first analysis still holds, so the tree is not loaded again. A
    // check-only run always ends here.
    if (fixed == 0) return counts[ErrorSev] > 0 ? 1 : 0;
    // Counted afresh instead of subtracting the fixes, because a fixed finding need not be an
    // error and an edit can change what the rules find.
    const int remaining = countErrorsAfter(path);
    if (remaining > 0)
        print(style::Warn(
            std::to_string(remaining) +
            " error(s) still need you — the daemon will not accept those workers as written\n"));
    if (path == global::SystemConfigFile)
        print(style::Hint("apply with " + style::Cmd("sudo kiv reload") + "\n"));
    else
        print(style::Hint("apply with " + style::Cmd("sudo kiv load " + rel(path)) + "\n"));
    return remaining >= 1 ? 1 : 0;
}

// Takes the options by value, since the defaults and flags are filled into them.
int Run(RunOptions o) {
    if (!o.In) o.In = &std::cin;
    if (!o.Out)
        o.Out = [](std::string_view s) {
            std::cout << s;
            // Flushed each time, because the question about a fix ends without a newline and must
            // be visible before the answer is read.
            std::cout.flush();
        };
    if (!o.Colorize) o.Colorize = [](std::string_view s) { return std::string(s); };
    const Printer print{o};

    std::vector<std::string> positional;
    for (std::size_t i = 0; i < o.Args.size(); ++i) {
        const std::string& a = o.Args[i];
        if (a == "-n" || a == "--check" || a == "--dry-run") {
            o.CheckOnly = true;
        } else if (a == "-y" || a == "--yes") {
            o.Yes = true;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 < o.Args.size()) o.Output = o.Args[++i];
        } else if (a.starts_with('-')) {
            // An unknown flag ends the run before any file is looked at.
            print(style::Fail("unknown flag " + style::Value(a) + "\n") + style::Hint(kUsage));
            return 1;
        } else {
            positional.push_back(a);
        }
    }
    // `convert app.js out.conf` does the same as `convert app.js -o out.conf`; when both forms are
    // given, the flag wins.
    if (positional.size() >= 2 && o.Output.empty()) o.Output = positional[1];
    std::string path;
    if (!positional.empty()) {
        path = positional[0];
    } else if (o.Command == "convert") {
        // A conversion has no default file, unlike a check.
        print(style::Fail("PM2 config path is missing\n") +
              style::Hint("Usage: " +
                          style::Cmd("kiv convert <ecosystem.config.js|json> [output]") + "\n"));
        return 1;
    } else {
        struct stat st {};
        // The system file is preferred when it exists; otherwise the path in global::ConfigFile is
        // checked.
        path = ::stat(std::string(global::SystemConfigFile).c_str(), &st) == 0
                   ? std::string(global::SystemConfigFile)
                   : global::ConfigFile;
    }
    path = absPath(path);
    struct stat st {};
    // Tested here so that a missing file is reported with the system's reason before anything
    // tries to classify it.
    if (::stat(path.c_str(), &st) != 0) {
        print(style::Fail(path + ": " + errnoText(errno) + "\n"));
        return 1;
    }
    // A PM2 file given to `healconf` is converted as well, so `healconf apps.json` prints the
    // converted text.
    if (o.Command == "convert" || isPM2(path)) return convert(path, o);
    return heal(path, o);
}

} // namespace kiv::healconf
