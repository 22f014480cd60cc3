// Terminal cell width of a text: escape sequences, combining marks and joined sequences
// take no extra cells.
#pragma once

#include <string_view>

namespace kiv::grapheme {

int Count(std::string_view text);

} // namespace kiv::grapheme
