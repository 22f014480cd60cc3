// The relay client in the real daemon: the root configuration's token and URL take it to a
// stand-in relay, `list` shows the session and the channels the relay reports, and the
// daemon's stop ends the session (at the latest with the process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "relay_stand_in.hpp"
#include "run.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kivtest::relay;

constexpr const char* kSystemConf = "/etc/kiv/kiv.conf";
constexpr const char* kDaemonLog = "/var/log/kiv.log";

bool logHas(const std::string& needle) {
    return kivtest::Eventually(
        [&] {
            return kivtest::Plain(kivtest::ReadFile(kDaemonLog)).find(needle) != std::string::npos;
        },
        20s);
}

bool listShows(const std::string& needle) {
    return kivtest::Eventually(
        [&] { return kivtest::Kiv({"list"}).out.find(needle) != std::string::npos; }, 20s);
}

TEST(RelayE2E, DaemonJoinsTheRelayFromItsRootConfiguration) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    struct stat st {};
    if (::stat(kSystemConf, &st) == 0) GTEST_SKIP() << kSystemConf << " exists";
    StandIn relay;
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port) + "/mesh";
    std::filesystem::create_directories("/etc/kiv");
    struct CleanUp {
        ~CleanUp() { std::filesystem::remove(kSystemConf); }
    } cleanUp;
    std::ofstream(kSystemConf) << "daemon {\n    kiv_network_token \"e2e-token\";\n"
                                  "    kiv_network_url \""
                               << url << "?k=secret\";\n}\n"
                               << "worker {\n    name relayed;\n    exec /bin/sleep;\n"
                                  "    params 300;\n    user root;\n    kiv_network chat;\n}\n";
    kivtest::DaemonReaper reaper;
    ASSERT_EQ(kivtest::Kiv({"version"}).status, 0); // starts the daemon

    PeerPtr p = relay.nextPeer(20s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header("Authorization"), "Bearer e2e-token");
    EXPECT_EQ(p->request.substr(0, p->request.find("\r\n")), "GET /mesh?k=secret HTTP/1.1");
    auto f = p->nextData(20s);
    ASSERT_TRUE(f);
    EXPECT_EQ(boost::json::parse(f->payload).at("_type"), "announce");
    ASSERT_TRUE(logHas("kiv-network: connected to " + url));
    EXPECT_TRUE(listShows("● connected to KIV network  " + url + " · 0 remote channel(s)"));

    p->send(relayFrame(kWSBinary, R"({"_type":"subscriptions","channels":["chat","news"]})"));
    EXPECT_TRUE(listShows(url + " · 2 remote channel(s)"));
    EXPECT_EQ(kivtest::Plain(kivtest::ReadFile(kDaemonLog)).find("secret"), std::string::npos);

    EXPECT_EQ(kivtest::Kiv({"shutdown", "--silent"}).status, 0);
    EXPECT_TRUE(p->waitGone(20s));
}

} // namespace
