// Configuration text through the doctor's tolerant scanner, with the repair of missing ";"
// and the second scan that follows it. Nodes must stay inside the text they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "healconf/doctor.hpp"
#include "text/text.hpp"

namespace {

using kiv::healconf::File;
using kiv::healconf::Nodes;

// Walks the tree depth first and aborts on the first broken node. Line numbers are 1-based, so
// with three lines in f.Lines a node may span 1 to 3. Top-level nodes start at depth 0, and a node
// deeper than 100 aborts.
void Check(const Nodes& nodes, const File& f, int depth) {
    const int lines = static_cast<int>(f.Lines.size());
    for (const auto& n : nodes) {
        if (n->Line < 1 || n->Line > lines || n->EndLine < n->Line || n->EndLine > lines) ::abort();
        if (n->file != &f || depth > 100) ::abort();
        // A ValueLine of 0 is exempt; any other value has to lie within the node's own span.
        if (n->ValueLine != 0 && (n->ValueLine < n->Line || n->ValueLine > n->EndLine)) ::abort();
        for (const auto& c : n->Children)
            if (c->Parent != n.get()) ::abort();
        Check(n->Children, f, depth + 1);
        (void)n->Name();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    File f;
    f.Text = std::string(input);
    f.Lines = kiv::text::Split(f.Text, "\n");
    std::tie(f.Root, f.Err) = kiv::healconf::scan(f, f.Text);
    Check(f.Root, f, 0);
    const auto points = kiv::healconf::swallowPoints(f.Root, kiv::healconf::topContext());
    if (points.empty()) return 0;
    std::string joined;
    std::vector<std::string> repaired = f.Lines;
    for (int p : points) {
        // Points are 1-based, so point 1 edits repaired[0]; at() throws on a point outside the
        // text.
        std::string& l = repaired.at(static_cast<size_t>(p - 1));
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
            l.pop_back();
        l += ';';
    }
    for (size_t i = 0; i < repaired.size(); ++i)
        joined += (i ? "\n" : "") + repaired[i];
    // f.Lines still holds the unrepaired lines. The repair only changes line ends, so the count,
    // and with it the bounds in Check, stays right.
    std::tie(f.Root, f.Err) = kiv::healconf::scan(f, joined);
    Check(f.Root, f, 0);
    return 0;
}
