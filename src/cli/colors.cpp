/*
 * Turns colour markup into terminal escape sequences in two passes over the text. The first pass
 * replaces resets and builds a new string; the second copies that string and hands each remaining
 * code to a helper that appends its sequence. Text without a marker comes back unchanged.
 */
#include "cli/colors.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kMarker = "ç";
constexpr std::string_view kReset = "\x1b[0m";

void appendSequence(std::string& out, std::string_view code) {
    out += "\x1b[";
    if (code.find(',') == std::string_view::npos) {
        out.append("38;5;").append(code).append("m");
        return;
    }
    // Foreground, background, attribute; parts after the third are ignored.
    std::string_view parts[3];
    // "1,2" fills two parts and breaks; "1,,4" leaves the middle part empty, so no background is
    // written and the result is ESC "[38;5;1;4m".
    for (int i = 0; i < 3; ++i) {
        size_t comma = code.find(',');
        parts[i] = code.substr(0, comma);
        if (comma == std::string_view::npos) break; // fewer parts: the rest stay empty
        code.remove_prefix(comma + 1);
    }
    std::string seq;
    if (!parts[0].empty()) seq.append("38;5;").append(parts[0]).append(";");
    if (!parts[1].empty()) seq.append("48;5;").append(parts[1]).append(";");
    if (!parts[2].empty()) seq.append(parts[2]).append(";");
    // Each part added its own ";", so the last one has to go before the closing "m".
    if (!seq.empty()) seq.pop_back();
    out += seq;
    out += 'm';
}

} // namespace

std::string parseColors(std::string_view text) {
    if (text.find(kMarker) == std::string_view::npos) return std::string(text);

    // Resets first, everywhere: they survive even when a later code is malformed.
    std::string reset;
    reset.reserve(text.size());
    for (size_t from = 0;;) {
        size_t at = text.find("çR-", from);
        reset.append(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) break;
        reset += kReset;
        from = at + std::string_view("çR-").size();
    }

    std::string out;
    out.reserve(reset.size() + 32);
    size_t from = 0;
    for (size_t at = reset.find(kMarker); at != std::string::npos; at = reset.find(kMarker, from)) {
        size_t dash = reset.find('-', at + kMarker.size());
        // Drops what `out` holds so far and returns the first pass's text, with only the resets
        // translated.
        if (dash == std::string::npos) return reset;
        out.append(reset, from, at - from);
        appendSequence(
            out, std::string_view(reset).substr(at + kMarker.size(), dash - at - kMarker.size()));
        from = dash + 1;
    }
    out.append(reset, from);
    return out;
}

} // namespace kiv::cli
