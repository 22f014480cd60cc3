// The language of a failed child and the hints its stderr gives.
#include <fcntl.h>

#include <initializer_list>

#include "augur/patterns.hpp"
#include "global/recover.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::augur {

namespace {

// Matching is case-sensitive and ignores word boundaries, so a marker also counts inside a longer
// word. An empty `part` is found in any text.
bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// An empty list gives false. The order of the parts only affects speed, since the answer does not
// say which part was found.
bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (has(text, p)) return true;
    return false;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

Hint hint(Severity s, std::string text) {
    return Hint{s, std::move(text)};
}

// The value of a capture, ready to stand between markup in a hint.
std::string v(std::string_view capture) {
    return hintSafe(capture);
}

} // namespace

std::string hintSafe(std::string_view value) {
    std::string out;
    // The reservation is capped, so a huge captured value does not allocate its own size. The loop
    // below never writes more than 257 bytes, which fits in 300.
    out.reserve(std::min<size_t>(value.size(), 300));
    // Each pass adds exactly one byte and the loop stops once 257 are held. That one byte over the
    // limit shows that the value was too long, and it is also the byte the cut below inspects.
    for (size_t i = 0; i < value.size() && out.size() <= 256; ++i) {
        // Where plain char is signed, bytes from 0x80 up are negative. Without the cast they would
        // pass the `< 0x20` test and every UTF-8 letter would turn into question marks.
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc3 && i + 1 < value.size() &&
                   static_cast<unsigned char>(value[i + 1]) == 0xa7) {
            out += '?'; // "ç" opens colour markup
            // The second byte of the pair is consumed as well. Left in the output, it would be a
            // lone continuation byte and no longer valid UTF-8.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() > 256) {
        // `out[cut]` is the first byte to be dropped. If it is a continuation byte, the cut would
        // split a character, so it moves back to that character's lead byte. With a three-byte
        // dash at offsets 255 to 257, `out[256]` is a continuation byte, `cut` becomes 255 and the
        // whole dash goes.
        size_t cut = 256;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// ---- language ----

std::string langFromExec(std::string_view exec) {
    if (exec.empty()) return "";
    // Only the last path element decides, in lower case, so "/usr/bin/Python3.11" is tested as
    // "python3.11" and gives "python".
    std::string name = text::ToLower(text::Base(exec));
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    // This must stay ahead of the node line: "bundle" also begins with "bun" and would otherwise
    // be taken for node.
    if (name.starts_with("bundle")) return "ruby";
    // Prefixes rather than whole names are compared, so versioned binaries such as "node18" or
    // "php8.2" are recognised too.
    if (startsWithAny(name, {"node", "deno", "ts-node", "bun"})) return "node";
    if (name.starts_with("python")) return "python";
    if (name.starts_with("perl")) return "perl";
    if (name.starts_with("php")) return "php";
    if (startsWithAny(name, {"ruby", "rake"})) return "ruby";
    if (name.starts_with("java")) return "java";
    // The name has to be exactly "go" or continue with a dash. A bare two-letter prefix would
    // claim every program whose name happens to begin with those letters.
    if (name == "go" || name.starts_with("go-")) return "go";
    if (startsWithAny(name, {"bash", "sh", "zsh", "ash"})) return "bash";
    // An empty result means the name is not known, and it is what makes DetectLanguage turn to the
    // stderr text.
    return "";
}

std::string langFromStderr(std::string_view stderrText) {
    // Only the first 1024 bytes are searched, which bounds the work on long output. `substr`
    // shortens the range itself when the text is smaller.
    const std::string_view head = stderrText.substr(0, 1024);
    // The tests run in a fixed order and the first hit wins. A text holding both "Traceback (most
    // recent call last)" and "LoadError" is therefore python, not ruby.
    if (hasAny(head, {"MODULE_NOT_FOUND", "node:internal/", "Node.js v"})) return "node";
    if (hasAny(head, {"ModuleNotFoundError", "Traceback (most recent call last)"})) return "python";
    if (hasAny(head, {"Can't locate ", "at -e line", "BEGIN failed--compilation aborted"}))
        return "perl";
    if (hasAny(head, {"PHP Fatal error", "PHP Parse error", "PHP Warning"})) return "php";
    if (hasAny(head, {"LoadError", "(RuntimeError)", "from /usr/lib/ruby"})) return "ruby";
    if (hasAny(head, {"Exception in thread", "ClassNotFoundException", "NoClassDefFoundError"}))
        return "java";
    // Unlike the markers above, this one must be the very first bytes, because the word can turn
    // up in the middle of any program's output.
    if (head.starts_with("panic:")) return "go";
    return "";
}

std::string DetectLanguage(std::string_view exec, std::string_view stderrText) {
    // The executable name outranks the text. A child run as "python3" stays python even when its
    // stderr mentions MODULE_NOT_FOUND; the stderr is read only if the name says nothing.
    std::string lang = langFromExec(exec);
    return lang.empty() ? langFromStderr(stderrText) : lang;
}

// ---- the classifiers ----

std::vector<Hint> classifyNode(std::string_view text) {
    std::vector<Hint> out;
    const auto& p = patterns();
    // Node prints both the sentence with the module name and the MODULE_NOT_FOUND code for one
    // failure. The else branch keeps that to a single hint and serves only texts from which no
    // name can be taken.
    if (auto m = firstMatch(p.nodeMissing, text))
        out.push_back(hint(Definite, "missing node module " + style::Value(v((*m)[0])) + " — run " +
                                         style::Cmd("npm install") + " (or check NODE_PATH)"));
    else if (has(text, "MODULE_NOT_FOUND"))
        out.push_back(hint(Definite, "a required node module is missing — run " +
                                         style::Cmd("npm install") + " in the worker path"));
    if (has(text, "SyntaxError"))
        out.push_back(
            hint(Definite, "syntax error in worker source — see the trace above for file/line"));
    // ENOENT can come from any file the worker opened, hence only Possible. It is held back when
    // the text has "Cannot find module", which the first test already reports.
    if (has(text, "ENOENT") && !has(text, "Cannot find module"))
        out.push_back(hint(
            Possible, "a file or path referenced at startup is missing — see the trace above"));
    return out;
}

std::vector<Hint> classifyPython(std::string_view text) {
    std::vector<Hint> out;
    const auto& p = patterns();
    // Two spellings are tried, the more specific first, so that one failed import gives one hint.
    // The ImportError form accepts the name without quotes, as Python 2 prints it.
    if (auto m = firstMatch(p.pythonMissing, text)) {
        const std::string mod = v((*m)[0]);
        out.push_back(hint(Definite, "missing Python module " + style::Value(mod) + " — run " +
                                         style::Cmd("pip install " + mod) +
                                         " (or activate the right venv)"));
    } else if (auto m = firstMatch(p.pythonImportError, text)) {
        const std::string mod = v((*m)[0]);
        out.push_back(hint(Definite, "missing Python module " + style::Value(mod) + " — run " +
                                         style::Cmd("pip install " + mod)));
    }
    if (has(text, "SyntaxError"))
        out.push_back(
            hint(Definite, "Python syntax error — see the traceback above for file/line"));
    // IndentationError is a subclass of SyntaxError, but a traceback prints only the subclass
    // name. The test above would not see it, so it needs its own.
    if (has(text, "IndentationError"))
        out.push_back(hint(Definite, "Python indentation error — mixed tabs/spaces?"));
    if (has(text, "NameError:"))
        out.push_back(hint(Possible, "Python NameError — undefined variable at module scope"));
    return out;
}

std::vector<Hint> classifyPerl(std::string_view text) {
    std::vector<Hint> out;
    const auto& p = patterns();
    if (auto m = firstMatch(p.perlLocate, text)) {
        // Perl reports the file it looked for, not the module. From "Can't locate JSON/XS.pm in
        // @INC" the capture is "JSON/XS", and the loop turns it into "JSON::XS", the form cpan
        // expects. Cleaning comes after the conversion so that the length limit applies to the
        // final name.
        std::string mod;
        for (char c : (*m)[0])
            mod += c == '/' ? std::string("::") : std::string(1, c);
        mod = v(mod);
        out.push_back(hint(Definite, "missing Perl module " + style::Value(mod) +
                                         " — install via " + style::Cmd("cpan " + mod) +
                                         " (or check @INC)"));
    }
    if (auto m = firstMatch(p.perlSyntax, text))
        out.push_back(
            hint(Definite, "Perl syntax error at " + style::Value(v((*m)[0]) + ":" + v((*m)[1]))));
    // This message follows from another failure and does not name the cause, so it is only
    // Possible and may stand beside the missing module hint above.
    if (has(text, "BEGIN failed--compilation aborted"))
        out.push_back(hint(Possible, "compilation aborted in a BEGIN/use block — usually a missing "
                                     "module loaded above"));
    return out;
}

std::vector<Hint> classifyPHP(std::string_view text) {
    std::vector<Hint> out;
    const auto& p = patterns();
    // The four tests are independent, so one text can yield up to four hints. Each takes the
    // leftmost match only, so ten missing classes still give one line.
    if (auto m = firstMatch(p.phpClass, text))
        out.push_back(hint(Definite, "missing PHP class " + style::Value(v((*m)[0])) +
                                         " — check autoloader / composer / namespace"));
    if (auto m = firstMatch(p.phpFunction, text))
        out.push_back(
            hint(Definite, "undefined PHP function " + style::Value(v((*m)[0])) +
                               " — check the PHP extension is enabled or the require/use line"));
    if (auto m = firstMatch(p.phpParse, text))
        out.push_back(
            hint(Definite, "PHP parse error at " + style::Value(v((*m)[0]) + ":" + v((*m)[1]))));
    if (auto m = firstMatch(p.phpRequire, text))
        out.push_back(hint(Definite, "PHP failed to require " + style::Value(v((*m)[0])) +
                                         " — check include_path / file presence"));
    return out;
}

std::vector<Hint> classifyRuby(std::string_view text) {
    std::vector<Hint> out;
    if (auto m = firstMatch(patterns().rubyLoad, text)) {
        // One group per order of the two texts; the one that matched holds the name.
        const std::string name = v((*m)[0].empty() ? (*m)[1] : (*m)[0]);
        out.push_back(hint(Definite, "missing Ruby gem/file " + style::Value(name) + " — try " +
                                         style::Cmd("gem install " + name) + " (or " +
                                         style::Cmd("bundle install") + ")"));
    }
    // The first text is the exception class as ruby prints it in parentheses, the second the
    // parser's own wording. Either one is enough, and both together still give one hint.
    if (hasAny(text, {"(SyntaxError)", "syntax error, unexpected"}))
        out.push_back(hint(Definite, "Ruby syntax error — see the trace above"));
    return out;
}

std::vector<Hint> classifyJava(std::string_view text) {
    std::vector<Hint> out;
    const auto& p = patterns();
    if (has(text, "Could not find or load main class"))
        out.push_back(hint(Definite, "Java main class not loadable — check " + style::Cmd("-cp") +
                                         " / jar manifest"));
    // A NoClassDefFoundError often carries a ClassNotFoundException as its cause, so this hint and
    // the next can both appear for one class. Names are shown as the JVM printed them, with dots
    // or slashes.
    if (auto m = firstMatch(p.javaClass, text))
        out.push_back(hint(Definite, "missing Java class " + style::Value(v((*m)[0])) +
                                         " — add the jar to the classpath"));
    if (auto m = firstMatch(p.javaClassDef, text))
        out.push_back(
            hint(Definite, "Java NoClassDefFoundError for " + style::Value(v((*m)[0])) +
                               " — class present at compile-time but missing at runtime"));
    if (has(text, "UnsupportedClassVersionError"))
        out.push_back(hint(Definite, "Java class compiled for a newer JVM than the one running — "
                                     "upgrade the JRE or recompile lower"));
    return out;
}

std::vector<Hint> classifyGo(std::string_view text) {
    std::vector<Hint> out;
    // The word counts only at the start of the text or of a later line, so "don't panic: retrying"
    // in a log message does not match.
    if (text.starts_with("panic:") || has(text, "\npanic:"))
        out.push_back(hint(Definite, "Go panic — see the goroutine stack above for the trigger"));
    // Go prints this sentence within a panic, so it normally adds a second, weaker hint that
    // explains the first.
    if (has(text, "runtime error: invalid memory address or nil pointer dereference"))
        out.push_back(
            hint(Possible, "nil-pointer dereference — a value expected to be set was nil"));
    return out;
}

std::vector<Hint> classifyBash(std::string_view text) {
    std::vector<Hint> out;
    if (auto m = firstMatch(patterns().shellCommand, text))
        out.push_back(
            hint(Definite, "command " + style::Value(v((*m)[0])) +
                               " not found in PATH — install it or set an absolute path"));
    return out;
}

std::vector<Hint> classify(const std::string& language, std::string_view stderrText,
                           int /*exitCode*/, std::string_view /*signal*/) {
    // Without text there is nothing to match, and the exit code alone yields no hint.
    if (stderrText.empty()) return {};
    using Classifier = std::vector<Hint> (*)(std::string_view);
    // The keys must be spelled exactly as langFromExec and langFromStderr return them. A language
    // not listed here, including the empty one, skips this step and still gets the general checks
    // below.
    static constexpr std::pair<std::string_view, Classifier> classifiers[] = {
        {"node", classifyNode}, {"python", classifyPython}, {"perl", classifyPerl},
        {"php", classifyPHP},   {"ruby", classifyRuby},     {"java", classifyJava},
        {"go", classifyGo},     {"bash", classifyBash},
    };
    std::vector<Hint> out;
    for (const auto& [lang, fn] : classifiers)
        if (lang == language) out = fn(stderrText);

    // The general checks work on a lower-case copy, so "EADDRINUSE" and "Address already in use"
    // both hit. Texts added to these lists must be in lower case. The language classifiers keep
    // the original, since their markers depend on case.
    const std::string lower = text::ToLower(stderrText);
    // These three checks apply to every language and come after its own hints. They are Possible
    // because the words alone do not show that the worker died of them.
    if (hasAny(lower, {"eaddrinuse", "address already in use"}))
        out.push_back(hint(Possible, "port is already in use — another process owns it (try " +
                                         style::Cmd("ss -lntp | grep :PORT") + ")"));
    if (hasAny(lower, {"econnrefused", "connection refused"}))
        out.push_back(
            hint(Possible, "a dependency (db, redis, …) refused the connection — is it running?"));
    if (hasAny(lower, {"eacces", "permission denied"}))
        out.push_back(hint(Possible, "permission denied — check file/socket ownership and the " +
                                         style::Value("user") + " setting in kiv.conf"));
    return out;
}

// ---- the entry point ----

std::vector<Hint> runDeepScan(const std::string& language, const DiagnoseInput& input) {
    using Scan = std::vector<Hint> (*)(const DiagnoseInput&);
    // java, go and bash have no entry, so a deep scan adds nothing for them and their hints come
    // from stderr alone.
    static constexpr std::pair<std::string_view, Scan> scans[] = {
        {"node", scanNode}, {"python", scanPython}, {"perl", scanPerl},
        {"php", scanPHP},   {"ruby", scanRuby},
    };
    for (const auto& [lang, fn] : scans)
        if (lang == language) return fn(input);
    return {};
}

Result<std::string> readFileCapped(const std::string& path) {
    return safeio::ReadNoFollow(path, 1 << 20);
}

workers::Diagnosis Diagnose(workers::DiagnoseInput input) {
    workers::Diagnosis result;
    // The launch's pre-flight calls this without a guard of its own.
    global::Recovered("augur diagnose", [&] {
        // The answer is built in a local and moved out as the last step. If something throws
        // halfway, `result` is still the default one, never a half-filled one.
        workers::Diagnosis d;
        // The language comes first because both the classifier and the deep scan are chosen by it.
        d.language = DetectLanguage(input.Exec, input.Stderr);
        d.hints = classify(d.language, input.Stderr, input.ExitCode, input.Signal);
        // The project is looked at only on request. Its hints go after those from stderr, so what
        // the child itself said is read first.
        if (input.Deep)
            for (auto& h : runDeepScan(d.language, input))
                d.hints.push_back(std::move(h));
        result = std::move(d);
    });
    return result;
}

} // namespace kiv::augur
