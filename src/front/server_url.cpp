/*
 * Splits a server URL at its first "://" into scheme and address, and fills a ServerConfig from
 * the two. The lower-cased scheme becomes the type, and together with a "unix:" prefix on the
 * address it decides the network. Bad input comes back as a failed Result, before type, network or
 * address are set.
 */
#include "front/server_url.hpp"

#include "text/text.hpp"

namespace kiv::front {

Result<workers::ServerConfig> ParseServerURL(std::string_view raw, std::string_view baseDir) {
    workers::ServerConfig c;
    c.Raw = std::string(text::TrimSpace(raw));
    const size_t sep = c.Raw.find("://");
    if (sep == std::string::npos) return Fail("missing :// in server URL: " + c.Raw);
    const std::string scheme = text::ToLower(std::string_view(c.Raw).substr(0, sep));
    if (scheme != "http" && scheme != "ws" && scheme != "tcp" && scheme != "udp")
        return Fail("unsupported server type " + text::Quote(scheme) +
                    " (supported: http, ws, tcp, udp)");
    c.Type = scheme;
    const std::string_view rest = std::string_view(c.Raw).substr(sep + 3);
    constexpr std::string_view kUnix = "unix:";
    if (scheme == "udp") {
        // "udp://unix:..." is no unix form: it stays as written and fails to bind.
        c.Network = "udp";
        c.Addr = c.Display = std::string(rest);
    } else if (rest.starts_with(kUnix)) {
        const std::string_view path = rest.substr(kUnix.size());
        c.Network = "unix";
        c.Addr = path.starts_with("/") ? text::CleanPath(path) : text::JoinPath(baseDir, path);
        if (c.Addr.empty()) c.Addr = ".";
        c.Display = text::Base(c.Addr);
    } else {
        c.Network = "tcp";
        c.Addr = c.Display = std::string(rest);
    }
    return c;
}

} // namespace kiv::front
