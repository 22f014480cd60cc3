// Kept apart from the other helpers so that only callers of Pad need the width tables.
#include "grapheme/grapheme.hpp"
#include "text/text.hpp"

namespace kiv::text {
namespace {

std::string Blanks(std::string_view text, int width) {
    const int cells = kiv::grapheme::Count(text);
    return cells >= width ? std::string()
                          : std::string(static_cast<std::size_t>(width - cells), ' ');
}

} // namespace

std::string Pad(std::string_view text, int width) {
    return std::string(text) + Blanks(text, width);
}

std::string PadLeft(std::string_view text, int width) {
    return Blanks(text, width) + std::string(text);
}

} // namespace kiv::text
