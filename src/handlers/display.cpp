/*
 * Formats what the handlers print: padded columns, uptimes, memory sizes and environment values
 * with secrets hidden. Padding counts visible characters only, so cells with colour markup line up
 * with plain ones. The current source of the network status is also kept here, in an atomic shared
 * pointer that can be replaced while other threads read it.
 */
#include "handlers/display.hpp"
#include "sync/immortal.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

#include "text/text.hpp"
#include "text/utf8.hpp"
#include "workers/health.hpp"

namespace kiv::handlers {

namespace {

constexpr char32_t kMarker = U'ç';

constexpr std::array<std::string_view, 12> kSensitiveWords = {
    "PASSWORD", "PASSWD",     "PASS", "SECRET", "TOKEN",   "KEY",
    "PRIVATE",  "CREDENTIAL", "AUTH", "APIKEY", "API_KEY", "DSN",
};

std::string spaces(std::string_view text, int width) {
    // Text wider than the column gets no padding and is not cut.
    const int n = width - visLen(text);
    return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

std::atomic<std::shared_ptr<const std::function<NetworkStatus()>>>& networkStatusFn =
    sync::Immortal<std::atomic<std::shared_ptr<const std::function<NetworkStatus()>>>>();

} // namespace

// Skips markup from ç up to and including the next '-', so "ç2-ok" counts as 2. An invalid
// sequence counts as one character.
int visLen(std::string_view text) {
    int n = 0;
    bool inMarkup = false;
    while (!text.empty()) {
        const auto r = text::DecodeRune(text);
        text.remove_prefix(r.size);
        if (inMarkup) {
            if (r.value == U'-') inMarkup = false;
        } else if (r.valid && r.value == kMarker) {
            inMarkup = true;
        } else {
            ++n;
        }
    }
    return n;
}

std::string pad(std::string_view text, int width) {
    return std::string(text) + spaces(text, width);
}

std::string rpad(std::string_view text, int width) {
    return spaces(text, width) + std::string(text);
}

std::string formatUptime(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return "-";
    // Fractions are cut off: 90061 seconds give "1-01:01:01" and 3661 give "1:01:01".
    const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    const int64_t days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60,
                  seconds = total % 60;
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%lld-%02lld:%02lld:%02lld", static_cast<long long>(days),
                      static_cast<long long>(hours), static_cast<long long>(minutes),
                      static_cast<long long>(seconds));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    return buf;
}

std::string formatMem(int64_t bytes) {
    const auto b = static_cast<double>(bytes);
    char buf[64];
    // Each unit starts at its exact power of 1024; smaller sizes stay in KB, so 512 bytes read
    // "0.5 KB".
    if (bytes >= 1073741824)
        std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824);
    else if (bytes >= 1048576)
        std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576);
    else
        std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024);
    return buf;
}

bool isSensitiveEnvKey(std::string_view key) {
    const std::string up = text::ToUpper(key);
    // Matches anywhere in the name, so "MONKEY" is masked too because it contains KEY.
    for (auto word : kSensitiveWords)
        if (up.find(word) != std::string::npos) return true;
    return false;
}

std::string maskEnvValue(std::string_view value) {
    // Eight bytes or more keep the last four, "abcdefgh" becoming "****efgh"; shorter values are
    // hidden entirely.
    if (value.size() > 7)
        return std::string(value.size() - 4, '*') + std::string(value.substr(value.size() - 4));
    return std::string(value.size(), '*');
}

std::string shownEnvValue(std::string_view name, std::string_view value, bool full, bool& masked) {
    if (full) return std::string(value);
    if (isSensitiveEnvKey(name)) {
        masked = true;
        return maskEnvValue(value);
    }
    std::string shown = workers::redactURLCredentials(value);
    // The flag is only ever set, never cleared, so one variable can collect the result over many
    // values.
    if (shown != value) masked = true;
    return shown;
}

void SetKIVNetworkStatus(std::function<NetworkStatus()> fn) {
    // An empty function is stored as null, so a later read returns a default status instead of
    // throwing.
    networkStatusFn.store(fn ? std::make_shared<const std::function<NetworkStatus()>>(std::move(fn))
                             : nullptr);
}

NetworkStatus KIVNetworkStatus() {
    // The local copy keeps the function alive during the call, even if it is replaced meanwhile.
    if (auto fn = networkStatusFn.load()) return (*fn)();
    return {};
}

} // namespace kiv::handlers
