// Named pieces of the colour markup the program's texts carry ("ç" code "-" ... "çR-"), so
// that a caller says what a piece of text is (a worker, a command to run, a warning) rather
// than which colour it gets. Each helper gives exactly the bytes the markup spelled by hand
// gives; the client or the logger turns them into terminal colours or drops them.
#pragma once

#include <string>
#include <string_view>

namespace kiv::style {

// Marks that open a line of a reply or a log message, trailing space included. A reply
// holding kFail fails as a whole.
inline constexpr std::string_view kFail = "ç196-✗çR- ";
inline constexpr std::string_view kWarn = "ç214-⚠çR- ";
inline constexpr std::string_view kOk = "ç82-✔çR- ";
inline constexpr std::string_view kHint = "  ç51-→çR- ";
inline constexpr std::string_view kError = "ç1-Error:çR- ";

// Source tags of the daemon's own log lines, trailing space included.
inline constexpr std::string_view kKivTag = "ç64-[ç82-KIVç64-]çR- ";
inline constexpr std::string_view kSrvTag = "ç64-[ç208-Srvç64-]çR- ";
inline constexpr std::string_view kVgdTag = "ç64-[ç214-Vgdç64-]çR- ";
inline constexpr std::string_view kWatcherTag = "ç64-[ç80-Watcherç64-]çR- ";

namespace detail {
inline std::string Join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
}
inline std::string Span(std::string_view code, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 12);
    out.append("ç").append(code).append("-").append(text).append("çR-");
    return out;
}
// Each item in its own span, ", " between them; no items gives one empty span.
template <class Items> std::string SpanList(std::string_view code, const Items& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += Span(code, item);
    }
    return out.empty() ? Span(code, "") : out;
}
} // namespace detail

// A line behind its mark: `Fail("Worker x not found\n")`.
inline std::string Fail(std::string_view line) {
    return detail::Join(kFail, line);
}
inline std::string Warn(std::string_view line) {
    return detail::Join(kWarn, line);
}
inline std::string Ok(std::string_view line) {
    return detail::Join(kOk, line);
}
// An indented "→" line that tells the user what to do next.
inline std::string Hint(std::string_view line) {
    return detail::Join(kHint, line);
}
// A line behind the "Error:" head, for the replies that carry no failure mark.
inline std::string Error(std::string_view line) {
    return detail::Join(kError, line);
}

// The name of a worker or of one of its children.
inline std::string Worker(std::string_view name) {
    return detail::Span("6", name);
}
// A file, directory or address the text points at (same colour as a worker).
inline std::string Path(std::string_view place) {
    return detail::Span("6", place);
}
// Something the user can type: a command line or a flag.
inline std::string Cmd(std::string_view command) {
    return detail::Span("11", command);
}
// A value or phrase picked out of the text: a key, a setting, a signal, a count, an event.
inline std::string Value(std::string_view value) {
    return detail::Span("11", value);
}
// Lists of the two: "ç6-açR-, ç6-bçR-".
template <class Names> std::string Workers(const Names& names) {
    return detail::SpanList("6", names);
}
template <class Items> std::string Values(const Items& items) {
    return detail::SpanList("11", items);
}
// Secondary text: units, sources, explanations in passing.
inline std::string Dim(std::string_view text) {
    return detail::Span("244", text);
}
// A heading or a column title.
inline std::string Head(std::string_view text) {
    return detail::Span("51", text);
}
// A figure or state in a report that needs attention: error counts, a worker that gave up.
inline std::string Alert(std::string_view text) {
    return detail::Span("196", text);
}
// A word that says something went wrong, inside a longer line.
inline std::string Bad(std::string_view text) {
    return detail::Span("1", text);
}
// A word that says something went right, inside a longer line.
inline std::string Good(std::string_view text) {
    return detail::Span("2", text);
}

} // namespace kiv::style
