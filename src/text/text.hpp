// The text conventions the whole system is defined with: quoting, number parsing and
// printing, lexical paths, glob matching, $NAME expansion, display-width padding and small
// string helpers. Callers use these instead of improvising their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace kiv::text {

// Double-quoted text with backslash escapes ("%q"): \" \\ \a \b \f \n \r \t \v; other control
// bytes, DEL and bytes that are not valid UTF-8 as \xNN; printable runes as they are; other
// runes as \uNNNN or \UNNNNNNNN (lower-case hex).
std::string Quote(std::string_view s);

// Optional "+" or "-", then one or more decimal digits; nothing else, no blanks. Out of range
// gives nullopt.
std::optional<int64_t> ParseInt(std::string_view s);
// As ParseInt, but only an optional "+": a minus sign is refused.
std::optional<uint64_t> ParseUint(std::string_view s);

// A decimal number (optional sign, "+" included; fraction and exponent allowed) that parses
// whole and is finite: "nan", "inf" and overflowing values such as "1e400" give nullopt.
// Values below the smallest subnormal round to zero.
std::optional<double> ParseFloat(std::string_view s);

// Shortest plain decimal that reads back as the same double, never with an exponent:
// 12.5 -> "12.5", 3 -> "3", 1e21 -> "1000000000000000000000". NaN and infinities, which have
// no decimal form, give "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double v);

// Lexical path handling: no file system access.
// Collapses "//", removes ".", resolves ".." lexically ("/.." is "/"), drops a trailing "/";
// "" gives ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; an absolute element does not
// replace what precedes it (JoinPath("/a", "/b") == "/a/b"). All elements empty gives "".
std::string JoinPaths(std::span<const std::string_view> elems);
template <class... Parts> std::string JoinPath(const Parts&... parts) {
    if constexpr (sizeof...(Parts) == 0) {
        return {};
    } else {
        const std::string_view elems[] = {std::string_view(parts)...};
        return JoinPaths(elems);
    }
}
// Everything but the last element, cleaned: Dir("/a/b") == "/a", Dir("b") == ".".
std::string Dir(std::string_view path);
// The last element, trailing slashes ignored: Base("/a/b/") == "b", Base("/") == "/",
// Base("") == ".".
std::string Base(std::string_view path);

// Shell-style match of the whole name: "*" any run of non-"/" characters (a leading dot
// included), "?" one non-"/" character, "[...]" a class with ranges and "^" or "!" negation,
// "\" escapes the next character. A malformed pattern fails with "syntax error in pattern",
// whatever the name.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// Replaces $NAME and ${NAME} (NAME: letters, digits, "_") with lookup(NAME). A "$" not
// followed by a name, and a "${" without a valid name and closing "}", stay as written.
std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view)>& lookup);
// Expand with the process environment; unset variables give "".
std::string ExpandEnv(std::string_view text);

// Pads with blanks to `width` terminal cells (counted as kiv::grapheme::Count does), on the
// right (Pad) or on the left (PadLeft). Text already that wide is returned unchanged.
std::string Pad(std::string_view text, int width);
std::string PadLeft(std::string_view text, int width);

// Removes blanks, tabs, LF and CR at both ends.
std::string_view TrimSpace(std::string_view s);
// ASCII-only case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits at every `sep`: Split("a,,b", ",") == {"a", "", "b"}, Split("", ",") == {""}. An
// empty separator splits into UTF-8 sequences.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The items with `sep` between each two: Join({"a", "", "b"}, ",") == "a,,b", Join({}, ",") == "".
std::string Join(std::span<const std::string> items, std::string_view sep);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Refuses anything but canonical length, alphabet and padding (no blanks or line breaks).
std::optional<std::string> Base64Decode(std::string_view text);
// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view data);

} // namespace kiv::text
