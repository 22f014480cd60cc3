// Random identifiers and bytes from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

namespace kiv::global {

// 20 characters: three groups of 6 from a 55-letter alphabet, joined by "-". Throws when
// the system's random source fails.
std::string RandomHash();
// Cryptographic random bytes; throws on failure.
std::string RandomBytes(size_t n);

} // namespace kiv::global
