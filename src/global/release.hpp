// Signatures of release files, checked against the keys compiled into the binary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace kiv::global {

extern std::vector<std::string> ReleaseKeys;
Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature);
std::string ReleaseKeyFingerprint();

// Strips spaces, tabs and line ends from both ends (a signature file's text).
std::string_view trimSpace(std::string_view s);

} // namespace kiv::global
