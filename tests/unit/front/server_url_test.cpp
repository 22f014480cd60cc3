/*
 * Feeds ParseServerURL raw addresses paired with a base directory and checks either the parsed
 * fields or the exact error text. Each row is independent, and an empty type sends it down the
 * error branch, which ends before the result is dereferenced. Relative unix paths are joined to
 * the base and normalised, while the display form keeps just the last path component.
 */
#include <gtest/gtest.h>

#include "front/server_url.hpp"

namespace kiv::front {
namespace {

struct URLCase {
    std::string raw, base;
    std::string type, network, addr, display; // empty type: an error is expected
    std::string error;
};

TEST(ParseServerURL, Table) {
    const std::vector<URLCase> cases = {
        {"http://127.0.0.1:8080", "", "http", "tcp", "127.0.0.1:8080", "127.0.0.1:8080", ""},
        {"  WS://:9000 ", "", "ws", "tcp", ":9000", ":9000", ""},
        {"tcp://[::1]:7000", "", "tcp", "tcp", "[::1]:7000", "[::1]:7000", ""},
        {"udp://0.0.0.0:5353", "", "udp", "udp", "0.0.0.0:5353", "0.0.0.0:5353", ""},
        // A udp address is never a unix form: kept as written (and binding it fails).
        {"udp://unix:/run/x.sock", "", "udp", "udp", "unix:/run/x.sock", "unix:/run/x.sock", ""},
        {"http://unix:app.sock", "/srv/app", "http", "unix", "/srv/app/app.sock", "app.sock", ""},
        {"http://unix:/run/x/../app.sock", "/srv", "http", "unix", "/run/app.sock", "app.sock", ""},
        {"tcp://unix:", "/srv/app", "tcp", "unix", "/srv/app", "app", ""},
        {"ws://unix://run//a.sock", "", "ws", "unix", "/run/a.sock", "a.sock", ""},
        {"https://x:1", "", "", "", "", "",
         "unsupported server type \"https\" (supported: http, ws, tcp, udp)"},
        {"FTP://x:1", "", "", "", "", "",
         "unsupported server type \"ftp\" (supported: http, ws, tcp, udp)"},
        {" localhost:80 ", "", "", "", "", "", "missing :// in server URL: localhost:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = ParseServerURL(c.raw, c.base);
        if (c.type.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->Raw, std::string(c.raw.substr(c.raw.find_first_not_of(' '),
                                                   c.raw.find_last_not_of(' ') -
                                                       c.raw.find_first_not_of(' ') + 1)));
        EXPECT_EQ(r->Type, c.type);
        EXPECT_EQ(r->Network, c.network);
        EXPECT_EQ(r->Addr, c.addr);
        EXPECT_EQ(r->Display, c.display);
    }
}

} // namespace
} // namespace kiv::front
