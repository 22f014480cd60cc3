// UTF-8 decoding shared by quoting, JSON writing and glob matching.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::text {

struct Rune {
    char32_t value = 0;   // U+FFFD when !valid
    std::size_t size = 0; // bytes consumed: 1 for an invalid byte
    bool valid = false;
};

// Decodes the first rune of `s` (which must not be empty). Overlong forms, surrogates and
// values above U+10FFFF are invalid; an invalid sequence consumes exactly one byte.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t r);

} // namespace kiv::text
