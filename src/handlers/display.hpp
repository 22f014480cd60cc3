// Small display helpers the reports share: alignment that ignores colour markup, uptime and
// memory figures, and the masking of environment values that look secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::handlers {

// Characters that reach the screen: colour markup ("ç" up to the next "-") counts nothing,
// every other code point counts one (wide ones too).
int visLen(std::string_view text);
// `text` followed (pad) or preceded (rpad) by spaces up to `width` visible characters; a
// longer text is returned unchanged.
std::string pad(std::string_view text, int width);
std::string rpad(std::string_view text, int width);

// "D-HH:MM:SS" from one day up, else "H:MM:SS"; "-" when `d` is not above 0.
std::string formatUptime(std::chrono::nanoseconds d);
// "%.1f GB", "%.1f MB" or "%.1f KB".
std::string formatMem(int64_t bytes);

// True when the upper-cased key contains one of the sensitive words (PASSWORD, TOKEN, KEY...).
bool isSensitiveEnvKey(std::string_view key);
// Empty stays empty; up to 7 bytes all "*"; longer: "*" for all but the last 4 bytes.
std::string maskEnvValue(std::string_view value);
// An env value as a caller who may not see secrets is shown it (unless `full`): masked when
// its name looks secret, else with the credentials of a URL-shaped value hidden
// ("postgres://u:pw@h/db" shows "postgres://xxxxx@h/db"). `masked` is set when it was changed.
std::string shownEnvValue(std::string_view name, std::string_view value, bool full, bool& masked);

// State of the relay client as the reports show it; all zero while no relay client runs.
struct NetworkStatus {
    bool enabled = false;
    bool connected = false;
    std::string relay;    // the relay address the client was started with
    int64_t channels = 0; // remote channel entries the client holds
};
// The relay client installs its reader here when it starts; null removes it.
void SetKIVNetworkStatus(std::function<NetworkStatus()> fn);
NetworkStatus KIVNetworkStatus();

} // namespace kiv::handlers
