// The client commands that never reach the daemon: `verify` checks a file against a detached
// release signature, `upgrade` installs a signed release by running its own install script,
// `uninstall` removes the installed program (and with --purge its service, configuration,
// process log and group). Each returns the process's exit status.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.hpp"

namespace kiv::cli {

int cliVerify(const std::vector<std::string>& words);
int cliUpgrade(const std::vector<std::string>& words);
int cliUninstall(const std::vector<std::string>& words);

// The release server: $KIV_UPGRADE_BASE without trailing "/", else the build's base (empty
// when the build names none).
std::string upgradeBase();
// The URL as messages show it: without a user name or password.
std::string shownURL(std::string_view url);

// An HTTPS GET that follows no redirect: the chain and host name are checked against the
// default trust store, with SNI. The whole request, body included, gets `timeout`.
struct HttpClient {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};
Result<std::string> httpGet(const HttpClient& client, std::string_view url, size_t limit);
// The file at `url` once its detached signature `url`.sig has verified.
Result<std::string> fetchSigned(const HttpClient& client, std::string_view url, size_t limit);

struct Version {
    int major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};
// "X.Y.Z" with optional surrounding blanks and one leading "v"; parts are ASCII digits only.
Result<Version> parseVersion(std::string_view text);
// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
Result<int> compareVersions(std::string_view a, std::string_view b);

// Removes `path` and, for a directory, everything below it, never following a symbolic link
// (a link is removed itself). An absent path is fine.
Result<void> removeTree(const std::string& path);

} // namespace kiv::cli
