#include "augur/patterns.hpp"

#include <algorithm>

#include "sync/immortal.hpp"

namespace kiv::augur {

namespace {

// Latin-1 so that a capture holds exactly the bytes of the text, whatever their encoding;
// "\w", "\d", "\s" stay ASCII classes. The patterns are fixed, so a compile error is a bug
// that the tests show; RE2 need not log it.
re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

} // namespace

Patterns::Patterns()
    : nodeMissing(R"re(Cannot find module ['"]([^'"]+)['"])re", options()),
      pythonMissing(R"re(ModuleNotFoundError: No module named ['"]([^'"]+)['"])re", options()),
      pythonImportError(R"re(ImportError: No module named ['"]?([\w.]+)['"]?)re", options()),
      perlLocate(R"re(Can't locate ([\w/]+)\.pm in @INC)re", options()),
      perlSyntax(R"re(syntax error at (\S+) line (\d+))re", options()),
      phpClass(R"re(Class ['"]([^'"]+)['"] not found)re", options()),
      phpFunction(R"re(Call to undefined function (\w+))re", options()),
      phpParse(R"re(Parse error:.*?in (\S+) on line (\d+))re", options()),
      phpRequire(R"re(Failed opening required ['"]([^'"]+)['"])re", options()),
      // ruby itself ends the line with the class ("…: cannot load such file -- x
      // (LoadError)"); rake and other reporters put the class first.
      rubyLoad(R"re(LoadError.*cannot load such file -- ([\w/]+)|)re"
               R"re(cannot load such file -- ([\w/]+).*\(LoadError\))re",
               options()),
      javaClass(R"re(ClassNotFoundException:\s*(\S+))re", options()),
      javaClassDef(R"re(NoClassDefFoundError:\s*(\S+))re", options()),
      shellCommand(R"re((?m)^.*: ([\w.-]+): command not found)re", options()),
      nodeRequire(R"re(require\(\s*['"\x60]([^'"\x60]+)['"\x60]\s*\))re", options()),
      nodeImport(R"re((?m)^\s*import\s+(?:[\w*${}\s,]+from\s+)?['"\x60]([^'"\x60]+)['"\x60])re",
                 options()),
      perlUse(R"re((?m)^\s*(?:use|require)\s+([A-Z][\w:]*)\s*[;(])re", options()),
      pythonImport(R"re((?m)^\s*import\s+([\w.]+))re", options()),
      pythonFrom(R"re((?m)^\s*from\s+([\w.]+)\s+import)re", options()),
      gemLine(R"re((?m)^\s*gem\s+['"\x60]([\w.-]+)['"\x60])re", options()) {}

void CompilePatterns() {
    (void)patterns();
}

const Patterns& patterns() {
    static const Patterns& p = sync::Immortal<const Patterns>();
    return p;
}

namespace {

std::string_view view(const re2::StringPiece& s) {
    return s.data() ? std::string_view(s.data(), s.size()) : std::string_view();
}

} // namespace

std::optional<std::array<std::string_view, 2>> firstMatch(const re2::RE2& re,
                                                          std::string_view text) {
    re2::StringPiece sub[3];
    const int n = 1 + std::min(2, re.NumberOfCapturingGroups());
    if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, sub, n)) return std::nullopt;
    return std::array<std::string_view, 2>{view(sub[1]), view(sub[2])};
}

Names allMatches(const re2::RE2& re, std::string_view text) {
    Names out;
    if (re.NumberOfCapturingGroups() < 1) return out;
    re2::StringPiece sub[2];
    size_t pos = 0;
    while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sub, 2)) {
        out.emplace_back(view(sub[1]));
        const auto start = static_cast<size_t>(sub[0].data() - text.data());
        const size_t end = start + sub[0].size();
        pos = end > start ? end : end + 1; // an empty match must not stop the scan in place
    }
    return out;
}

} // namespace kiv::augur
