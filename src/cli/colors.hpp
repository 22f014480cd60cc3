// The client's colour translator: markup ("ç" code "-", "çR-") to terminal escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

// "çR-" becomes ESC "[0m"; "çN-" ESC "[38;5;Nm"; "çF,B,A-" foreground, background and
// attribute. A marker without a closing "-" leaves every code untranslated but the resets.
std::string parseColors(std::string_view text);

} // namespace kiv::cli
