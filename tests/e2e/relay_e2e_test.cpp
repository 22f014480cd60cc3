// The relay client in the real daemon: the root configuration's token and URL take it to a
// stand-in relay, `list` shows the session and the channels the relay reports, and the
// daemon's stop ends the session (at the latest with the process). Then two daemons, the
// second in a mount namespace of its own, exchange a request and a stream through a relay
// the test plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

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

// Plays the relay between two connected daemons: each announce makes the other side's
// subscriptions, and every net_* message goes to the other side as it came.
class Forwarder {
public:
    Forwarder(PeerPtr a, PeerPtr b) : a_(std::move(a)), b_(std::move(b)) {
        threads_.emplace_back([this] { pump(a_, b_); });
        threads_.emplace_back([this] { pump(b_, a_); });
    }
    ~Forwarder() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    std::set<std::string> typesSeen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Every header forwarded, one a line: what a failure shows.
    std::string log() {
        std::lock_guard lk(mu_);
        return log_;
    }

private:
    void pump(const PeerPtr& from, const PeerPtr& to) {
        while (!stop_) {
            auto f = from->nextData(200ms);
            if (!f) continue;
            const std::string_view msg = f->payload;
            const auto header = boost::json::parse(msg.substr(0, msg.find('\x03'))).as_object();
            const std::string type(header.at("_type").as_string());
            {
                std::lock_guard lk(mu_);
                seen_.insert(type);
                log_ += std::string(msg.substr(0, msg.find('\x03'))) + "\n";
            }
            if (type == "announce") {
                boost::json::object subs{{"_type", "subscriptions"}};
                const auto& ch = header.at("channels");
                subs["channels"] = ch.is_array() ? ch : boost::json::array();
                const std::string text = boost::json::serialize(subs);
                {
                    std::lock_guard lk(mu_);
                    log_ += (to == a_ ? "to a: " : "to b: ") + text + "\n";
                }
                to->send(relayFrame(kWSBinary, text));
            } else {
                to->send(relayFrame(kWSBinary, f->payload));
            }
        }
    }

    PeerPtr a_, b_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> seen_;
    std::string log_;
    std::vector<std::thread> threads_;
};

// A second daemon with its own /run, /etc/kiv and /var/log: a holder process in a mount
// namespace of its own starts it (directly: a client there would find the first daemon
// through the abstract socket), and the command that ends it runs in that namespace.
struct OtherHost {
    explicit OtherHost(const std::string& etc) {
        const std::string script = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && "
                                   "mount --bind " +
                                   etc + " /etc/kiv && { ZORRUN=LumoxMode \"" + kivtest::KivBin() +
                                   "\" --daemon </dev/null >/dev/null 2>&1 & } && "
                                   "exec sleep 600";
        holder = ::fork();
        if (holder == 0) {
            ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "sh",
                    "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OtherHost() {
        const std::string exit = "/usr/bin/nsenter --mount --target " + std::to_string(holder) +
                                 " \"" + kivtest::KivBin() + "\" exit daemon >/dev/null 2>&1";
        (void)std::system(exit.c_str());
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    // Its `list` and daemon log.
    std::string list() const {
        const std::string cmd = "/usr/bin/nsenter --mount --target " + std::to_string(holder) +
                                " sh -c '\"" + kivtest::KivBin() +
                                "\" list; cat /var/log/kiv.log' 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    pid_t holder = -1;
};

TEST(RelayE2E, TwoDaemonsExchangeARequestAndAStreamThroughTheRelay) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    struct stat st {};
    if (::stat(kSystemConf, &st) == 0) GTEST_SKIP() << kSystemConf << " exists";
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0)
        GTEST_SKIP() << "unshare or nsenter is missing";
    StandIn relay;
    kivtest::TempDir dir;
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port) + "/mesh";
    const std::string daemonBlock =
        "daemon {\n    kiv_network_token \"e2e-token\";\n    kiv_network_url \"" + url + "\";\n}\n";
    // A messaging child; `words` are its behaviour words, each quoted.
    auto child = [&](const std::string& name, const std::string& words, const std::string& extra) {
        const std::string rec = dir.path() + "/" + name + ".rec";
        const std::string fifo = dir.path() + "/" + name + ".fifo";
        ::mkfifo(fifo.c_str(), 0600);
        return "worker {\n    name " + name + ";\n    exec " KIV_MSG_CHILD ";\n    params \"" +
               rec + "\", \"" + fifo + "\", " + words + ";\n    user root;\n" + extra + "}\n";
    };

    // This host: the relay and a worker that keeps `list` showing it, at first. It starts
    // first, so the abstract control socket, which the network namespace shares, is its own.
    std::filesystem::create_directories("/etc/kiv"); // the other host's mount point too
    struct CleanUp {
        ~CleanUp() { std::filesystem::remove(kSystemConf); }
    } cleanUp;
    std::ofstream(kSystemConf)
        << daemonBlock
        << "worker {\n    name idle;\n    exec /bin/sleep;\n    params 300;\n"
           "    user root;\n}\n";
    kivtest::DaemonReaper reaper;
    ASSERT_EQ(kivtest::Kiv({"version"}).status, 0);
    PeerPtr pa = relay.nextPeer(20s);
    ASSERT_TRUE(pa);

    // The other host: a worker on the network channel that answers requests and counts
    // what a stream brings it.
    const std::string otherEtc = dir.path() + "/other-etc";
    std::filesystem::create_directories(otherEtc);
    std::ofstream(otherEtc + "/kiv.conf")
        << daemonBlock
        << child("answerer", R"("reply=pong", "accept", "count")", "    kiv_network chat;\n");
    OtherHost other(otherEtc);
    PeerPtr pb = relay.nextPeer(20s);
    ASSERT_TRUE(pb);
    Forwarder relayPlay(pa, pb);
    ASSERT_TRUE(listShows("· 1 remote channel(s)"))
        << kivtest::Kiv({"list"}).out << kivtest::Plain(kivtest::ReadFile(kDaemonLog))
        << relayPlay.log();

    // Once the other host's worker has started (its channel is announced before, and its
    // requests are routed only once its start-up grace is over), a worker here asks on the
    // channel and streams to it.
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            return kivtest::Plain(other.list()).find("All workers loaded") != std::string::npos;
        },
        30s))
        << other.list();
    const std::string askers = dir.path() + "/askers.conf";
    std::ofstream(askers) << child("asker", R"("ping=3:chat", "push=2:chat")", "");
    const auto loaded = kivtest::Kiv({"load", askers});
    ASSERT_EQ(loaded.status, 0) << loaded.out;

    const std::string askerRec = dir.path() + "/asker.rec",
                      answererRec = dir.path() + "/answerer.rec";
    EXPECT_TRUE(kivtest::Eventually(
        [&] { return kivtest::ReadFile(askerRec).find("PING ") != std::string::npos; }, 30s))
        << kivtest::ReadFile(askerRec);
    const std::string asked = kivtest::ReadFile(askerRec);
    EXPECT_NE(asked.find("\"_type\":\"ipc_reply\""), std::string::npos) << asked;
    EXPECT_NE(asked.find("\"data\":\"pong\""), std::string::npos) << asked << relayPlay.log();
    EXPECT_TRUE(kivtest::Eventually(
        [&] { return kivtest::ReadFile(answererRec).find("COUNT 131072 ") != std::string::npos; },
        30s))
        << kivtest::ReadFile(answererRec);
    const auto types = relayPlay.typesSeen();
    for (const char* t : {"announce", "net_request", "net_reply", "net_stream_open",
                          "net_stream_accept", "net_stream_data", "net_stream_close"})
        EXPECT_TRUE(types.contains(t)) << t;
}

} // namespace
