// Usage and worker-event reports against a loopback UDP receiver with a test key: datagram
// layout and tag (checked with OpenSSL here), packet keys and their order, the opt-out keys,
// an unset host, the event budget, the installation id file and the ping loop's schedule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config_parser/config.hpp"
#include "global/config.hpp"
#include "safeio/fd.hpp"
#include "support.hpp"
#include "telemetry/telemetry.hpp"
#include "workers/registry.hpp"

namespace tel = kiv::telemetry;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kKey = "test-key-0123456789abcdefg"; // 26 characters

// A UDP socket on loopback. Datagrams queue in the kernel until Recv takes them, so a test can
// send first and read afterwards on the same thread.
class UDPReceiver {
public:
    UDPReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Asks for a 1 MiB queue, because UDP drops what does not fit and the event budget test
        // sends its whole burst before it reads anything.
        const int buf = 1 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still zero, so the kernel picks a free one and getsockname below reads
        // it back; tests running side by side do not collide.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("bind 127.0.0.1:0 failed");
        socklen_t l = sizeof sa;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &l);
        port_ = ntohs(sa.sin_port);
    }
    uint16_t port() const { return port_; }
    // Gives nullopt when the wait runs out or poll or recv fails. An empty datagram would come
    // back as an empty string instead.
    std::optional<std::string> Recv(std::chrono::milliseconds wait = 3s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        // Larger than a UDP payload can be, so recv does not cut a datagram short.
        char buf[65536];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Collects datagrams until none arrives for the quiet time. The first wait is longer to give
    // the sender time to start; with the defaults, a call that gets one datagram returns about 300
    // ms after it.
    std::vector<std::string> Drain(std::chrono::milliseconds first = 3s,
                                   std::chrono::milliseconds quiet = 300ms) {
        std::vector<std::string> out;
        for (auto d = Recv(first); d; d = Recv(quiet))
            out.push_back(*d);
        return out;
    }

private:
    kiv::Fd fd_;
    uint16_t port_ = 0;
};

// One datagram taken apart. The tag result is kept beside the parsed fields instead of ending the
// decode, so a test can check both.
struct Report {
    bool tagOK = false;
    std::string text;              // the JSON bytes
    std::vector<std::string> keys; // in the order written
    json::object obj;

    // A text or a whole number of the report; a placeholder when absent or of another kind.
    std::string s(std::string_view key) const {
        const auto* v = obj.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string())
                                   : "<no text " + std::string(key) + ">";
    }
    int64_t i(std::string_view key) const {
        const auto* v = obj.if_contains(key);
        if (v && v->is_int64()) return v->as_int64();
        if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
        // Below any value the tests look for, so a missing number fails the equality and
        // lower-bound checks instead of passing by chance.
        return INT64_MIN;
    }
};

// Splits a datagram into a 32-byte HMAC-SHA256 tag and the JSON text it covers. Anything shorter
// gives an empty Report with tagOK false; text that is not a JSON object throws, which fails the
// test.
Report decode(const std::string& datagram) {
    Report r;
    if (datagram.size() < 32) return r;
    r.text = datagram.substr(32);
    unsigned char mac[32];
    size_t macLen = 0;
    // One-shot EVP MAC, a different OpenSSL path from the one that made the tag.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kKey.data(), kKey.size(),
                  reinterpret_cast<const unsigned char*>(r.text.data()), r.text.size(), mac,
                  sizeof mac, &macLen))
        r.tagOK = macLen == 32 && datagram.compare(0, 32, reinterpret_cast<char*>(mac), 32) == 0;
    r.obj = json::parse(r.text).as_object();
    // A boost::json object is walked in insertion order, so keys holds the order on the wire and
    // the tests can compare it exactly.
    for (const auto& kv : r.obj)
        r.keys.emplace_back(kv.key());
    return r;
}

// Returns void because ASSERT_TRUE leaves the function with a bare return. On a parse error only
// this helper ends, and the config set before stays in force.
void setDaemonConfig(const std::string& text) {
    kiv::config_parser::VisitedFiles visited;
    auto c = kiv::config_parser::Parse(text, "/", visited);
    ASSERT_TRUE(c.ok()) << c.error();
    kiv::global::SetDaemonConfig(*c);
}

// The keys that open each report checked here, in wire order; withHead appends the keys special to
// one event.
const std::vector<std::string> kHead = {"v", "ts", "ev", "id", "sid", "ver"};

std::vector<std::string> withHead(std::vector<std::string> rest) {
    std::vector<std::string> keys = kHead;
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}

// Gives each test its own id file and receiver, and points the reporter at them. Members are built
// before SetUp runs, so the port is already known when the target is set.
class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        idFile = dir / "kiv.id";
        tel::Init(idFile);
        tel::SetTarget({"127.0.0.1", rx.port(), std::string(kKey)});
        setDaemonConfig("");
    }
    void TearDown() override {
        // Target and config outlive the fixture, so both are reset here; otherwise a later report
        // could go to a port whose receiver is gone.
        tel::SetTarget({});
        kiv::global::SetDaemonConfig({});
    }

    Report one() {
        auto d = rx.Recv();
        // Throws because ASSERT macros cannot be used in a function that returns a value;
        // GoogleTest turns the exception into a failure of the running test.
        if (!d) throw std::runtime_error("no datagram arrived");
        return decode(*d);
    }

    kivtest::TempDir dir;
    std::string idFile;
    UDPReceiver rx;
};

TEST_F(Telemetry, UsageReportIsTaggedCompactJSONWithHostFigures) {
    const int64_t before = std::time(nullptr);
    tel::SendSync("uninstall");
    const Report r = one();
    EXPECT_TRUE(r.tagOK);
    EXPECT_EQ(r.text.find_first_of(" \n"), std::string::npos) << r.text;
    EXPECT_EQ(r.keys, withHead({"os", "arch", "ram", "cpu"})) << r.text;
    EXPECT_EQ(r.i("v"), 1);
    // The report's time is in whole seconds, as are both bounds, so equality with either one is
    // allowed.
    EXPECT_GE(r.i("ts"), before);
    EXPECT_LE(r.i("ts"), std::time(nullptr));
    EXPECT_EQ(r.s("ev"), "uninstall");
    // Compares with the raw file content, so a trailing newline in the id file would fail here.
    EXPECT_EQ(r.s("id"), kivtest::ReadFile(idFile));
    EXPECT_EQ(r.s("sid").size(), 20u);
    // Both ids are 20 characters long here, so only this check shows that sid is not a copy of the
    // installation id.
    EXPECT_NE(r.s("sid"), r.s("id"));
    EXPECT_EQ(r.s("ver"), "2.12.0");
    EXPECT_EQ(r.s("os"), "linux");
#if defined(__x86_64__)
    EXPECT_EQ(r.s("arch"), "amd64");
#elif defined(__aarch64__)
    EXPECT_EQ(r.s("arch"), "arm64");
#endif
    EXPECT_GT(r.i("ram"), 0);
    EXPECT_GT(r.i("cpu"), 0);
}

TEST_F(Telemetry, WorkerTotalsOnlyOnPingBootAndShutdown) {
    // Has to run before the workers below are registered, since it expects a ping without totals.
    // It also expects no uptime key, which the reports after the pause do carry.
    tel::SendSync("ping"); // nothing registered: no totals at all
    EXPECT_EQ(one().keys, withHead({"os", "arch", "ram", "cpu"}));

    namespace wk = kiv::workers;
    auto a = std::make_shared<wk::Worker>(), b = std::make_shared<wk::Worker>();
    a->Info.Running = 2;
    a->Info.NormalRestarts = 1;
    a->Info.WatchRestarts = 2;
    a->Info.ErrorRestarts = 3;
    a->Info.Errors = 1;
    b->Info.Running = 1;
    b->Info.Errors = 2;
    wk::RegisterWorker(a);
    wk::RegisterWorker(b);
    std::this_thread::sleep_for(1100ms); // so that uptime is present and its place is seen

    const std::vector<std::string> totals = {"os",       "arch",   "ram", "cpu", "workers",
                                             "children", "uptime", "rn",  "re"};
    struct Case {
        std::string ev;
        bool totals;
    };
    for (const Case& c :
         {Case{"ping", true}, Case{"boot", true}, Case{"shutdown", true}, Case{"install", false}}) {
        SCOPED_TRACE(c.ev);
        if (c.ev == "shutdown")
            tel::SendShutdown("signal");
        else
            tel::SendSync(c.ev);
        const Report r = one();
        EXPECT_TRUE(r.tagOK);
        if (!c.totals) {
            // The install report has uptime but no totals, which shows that uptime does not depend
            // on the event being one that carries totals.
            EXPECT_EQ(r.keys, withHead({"os", "arch", "ram", "cpu", "uptime"}));
            continue;
        }
        auto want = withHead(totals);
        // The reason key follows the totals, so it is expected last.
        if (c.ev == "shutdown") want.push_back("reason");
        EXPECT_EQ(r.keys, want) << r.text;
        EXPECT_EQ(r.i("workers"), 2);
        // Summed over both workers: 2 running in a and 1 in b.
        EXPECT_EQ(r.i("children"), 3);
        EXPECT_EQ(r.i("rn"), 3);
        EXPECT_EQ(r.i("re"), 6);
        EXPECT_GE(r.i("uptime"), 1);
        if (c.ev == "shutdown") {
            EXPECT_EQ(r.s("reason"), "signal");
        }
    }
    // The registry outlives this test, and workers left in it would add totals to later ping
    // reports.
    wk::UnregisterWorker(a);
    wk::UnregisterWorker(b);
}

TEST_F(Telemetry, OptOutKey) {
    const std::map<std::string, bool> cases = {
        {"", false},
        {"telemetry \"  Off \";", true},
        {"telemetry yes;", false},
        {"telemetry 0;", true},
        {"telemetry no;", true},
        {"telemetry FALSE;", true},
        {"telemetry disabled;", true},
        {"telemetry offline;", false},
        {"daemon { telemetry off; }", false}, // only the top-level key counts
    };
    for (const auto& [conf, off] : cases) {
        SCOPED_TRACE(conf);
        setDaemonConfig(conf);
        // The value is trimmed and its case ignored, so "  Off " opts out as off does. The whole
        // word has to match: offline begins with off but leaves reports on.
        EXPECT_EQ(tel::disabled(), off);
    }

    // Usage reports stay home; worker events with remote_logging still go.
    setDaemonConfig("telemetry off; remote_logging true;");
    // Three usage reports go through the three different send calls, then one worker event. Only
    // the last may arrive, so each call has to honour the opt-out by itself.
    tel::SendSync("uninstall");
    tel::SendShutdown("cli-exit");
    tel::Send("ping");
    tel::WorkerLog("load", "", -1, 0, "/etc/app.conf");
    // Draining, rather than reading one datagram, also catches a usage report that arrives after
    // the worker event.
    const auto got = rx.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0]).s("ev"), "wlog");
}

// Checks which optional keys a worker event carries. An empty name or detail, index -1 and pid 0
// or -5 leave their keys out, while index 0 names a real child and is written as widx.
TEST_F(Telemetry, WorkerEventReports) {
    struct Case {
        std::string name;
        std::string worker;
        int index, pid;
        std::string detail;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"worker level", "web", -1, 0, "", withHead({"wname", "act"})},
        {"child 0", "web", 0, 4321, "code=1", withHead({"wname", "widx", "pid", "act", "detail"})},
        {"no worker name", "", 2, -5, "x", withHead({"widx", "act", "detail"})},
    };
    setDaemonConfig("remote_logging true;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tel::WorkerLog("child_exit", c.worker, c.index, c.pid, c.detail);
        const Report r = one();
        EXPECT_TRUE(r.tagOK);
        EXPECT_EQ(r.keys, c.keys) << r.text;
        EXPECT_EQ(r.s("ev"), "wlog");
        EXPECT_EQ(r.s("act"), "child_exit");
        // The key list compared above already settles which keys must be there. These guards only
        // keep the value checks off keys that are rightly absent.
        if (r.obj.contains("widx")) {
            EXPECT_EQ(r.i("widx"), c.index);
        }
        if (r.obj.contains("pid")) {
            EXPECT_EQ(r.i("pid"), c.pid);
        }
        if (r.obj.contains("wname")) {
            EXPECT_EQ(r.s("wname"), c.worker);
        }
        if (r.obj.contains("detail")) {
            EXPECT_EQ(r.s("detail"), c.detail);
        }
    }

    // Only the exact text "true" turns worker events on.
    for (const char* conf : {"", "remote_logging yes;", "remote_logging TRUE;"}) {
        // Unlike the telemetry key, this one is case-sensitive and takes no synonyms, so yes and
        // TRUE leave worker events off.
        setDaemonConfig(conf);
        tel::WorkerLog("load", "web", -1, 0, "");
    }
    // One wait serves the three configs, since a datagram from any of them would be queued by now
    // or arrive within it.
    EXPECT_FALSE(rx.Recv(300ms)) << "worker event sent without remote_logging true";
}

TEST_F(Telemetry, UnsetHostSendsNothing) {
    // Passed to the resolver as "no name", an empty host would mean this machine, where the
    // receiver listens on the port.
    tel::SetTarget({"", rx.port(), std::string(kKey)});
    // Turns worker events on, so that the empty host is what holds back the WorkerLog call below.
    setDaemonConfig("remote_logging true;");
    tel::SendSync("uninstall");
    tel::SendShutdown("signal");
    tel::Send("ping");
    tel::WorkerLog("load", "web", -1, 0, "");
    EXPECT_FALSE(rx.Recv(500ms));
}

TEST_F(Telemetry, WorkerEventsAreBoundedPerMinute) {
    setDaemonConfig("remote_logging true;");
    // The loop counter goes out as widx, so the receiver can tell which of the 1000 events got
    // through.
    for (int i = 0; i < 1000; ++i)
        tel::WorkerLog("child_start", "flappy", i, 100 + i, "");
    const auto got = rx.Drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(tel::kMaxEventsPerMinute));
    std::set<int64_t> indexes;
    for (const auto& d : got)
        indexes.insert(decode(d).i("widx"));
    EXPECT_EQ(indexes.size(), got.size());
    // Together with the two size checks this pins the exact set: N distinct indexes from 0 up,
    // with the largest below N, can only be 0 to N-1.
    EXPECT_LT(*indexes.rbegin(), tel::kMaxEventsPerMinute) << "the first events of the minute go";
}

// Works on LoadInstallationID directly, without the fixture. A usable id is returned trimmed; a
// file that is missing, empty or blank gets a new 20-character id, written so that the next load
// finds it.
TEST(InstallationID, ReadOrCreate) {
    kivtest::TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string> content; // none: no file
        std::string wantID;                 // empty: a new one
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, ""},
        {"present, trimmed", "  abc-def \n", "abc-def"},
        {"empty", "", ""},
        {"blank", " \n\t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (c.name + ".id");
        if (c.content) dir.Write(c.name + ".id", *c.content);
        const auto got = tel::LoadInstallationID(path);
        if (!c.wantID.empty()) {
            EXPECT_EQ(got.id, c.wantID);
            EXPECT_FALSE(got.created);
            // Trimming applies only to the returned id: the file still holds its blanks and
            // newline around abc-def.
            EXPECT_EQ(kivtest::ReadFile(path), *c.content) << "an existing id is left alone";
            continue;
        }
        EXPECT_TRUE(got.created);
        EXPECT_EQ(got.id.size(), 20u);
        EXPECT_EQ(kivtest::ReadFile(path), got.id);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits as well, so a stray one of these would
        // fail too.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The second load has to find the id just written and report created as false.
        const auto again = tel::LoadInstallationID(path);
        EXPECT_EQ(again.id, got.id);
        EXPECT_FALSE(again.created);
    }

    // Nowhere to write it: every process makes a new one and says so.
    const std::string nowhere = dir / "missing-dir/kiv.id";
    // Two loads in one process stand in for two processes: with no file to share, each makes its
    // own id.
    const auto a = tel::LoadInstallationID(nowhere), b = tel::LoadInstallationID(nowhere);
    EXPECT_TRUE(a.created && b.created);
    EXPECT_NE(a.id, b.id);
}

// Runs the ping loop on a short schedule, once with a new id and once with an existing one. The
// first reports are due after 150 ms and the next ping not before 400 ms; install is sent only
// when this process made the id.
TEST_F(Telemetry, PingLoopSchedule) {
    for (const bool existingID : {false, true}) {
        SCOPED_TRACE(existingID ? "id file present" : "id made by this process");
        const std::string path = dir / (existingID ? "old.id" : "new.id");
        if (existingID) dir.Write("old.id", "old-installation");
        // Runs after the old id file is written, since Init has to find it there for the id to
        // count as existing.
        tel::Init(path);

        auto stop = std::make_shared<kiv::sync::Event>();
        const auto begin = Clock::now();
        std::thread loop([&] { tel::StartPingLoop(stop, {150ms, 400ms}); });
        // A multiset ignores the order in which the first reports arrive but still counts them, so
        // a second boot in place of a ping would fail the comparison.
        std::multiset<std::string> first;
        const size_t wantFirst = existingID ? 2 : 3;
        while (first.size() < wantFirst) {
            auto d = rx.Recv();
            ASSERT_TRUE(d);
            first.insert(decode(*d).s("ev"));
        }
        EXPECT_GE(Clock::now() - begin, 150ms);
        std::multiset<std::string> want = {"boot", "ping"};
        if (!existingID) want.insert("install");
        EXPECT_EQ(first, want);

        // The first ping was taken by the loop above, so this one is the periodic ping.
        const auto tick = rx.Recv();
        ASSERT_TRUE(tick);
        EXPECT_EQ(decode(*tick).s("ev"), "ping");
        EXPECT_GE(Clock::now() - begin, 400ms);

        const auto stopAt = Clock::now();
        stop->Close();
        loop.join();
        // The bound is half the 400 ms interval, so a loop that slept out its interval before
        // looking at the event would usually miss it.
        EXPECT_LT(Clock::now() - stopAt, 200ms);
        // Waits longer than the 400 ms interval, so a tick still pending after the stop would show
        // up here.
        EXPECT_FALSE(rx.Recv(500ms)) << "a report after the stop";
    }
}

TEST_F(Telemetry, PingLoopStopsPromptlyAndCancelsFirstReports) {
    struct Case {
        std::string name;
        tel::PingSchedule schedule;
    };
    for (const Case& c : {Case{"default schedule", {}}, Case{"first due soon", {300ms, 1s}}}) {
        SCOPED_TRACE(c.name);
        auto stop = std::make_shared<kiv::sync::Event>();
        std::thread loop([&] { tel::StartPingLoop(stop, c.schedule); });
        // Long enough for the loop to start, yet well short of the 300 ms at which the second
        // case's first reports fall due.
        std::this_thread::sleep_for(50ms);
        const auto stopAt = Clock::now();
        stop->Close();
        loop.join();
        EXPECT_LT(Clock::now() - stopAt, 200ms);
    }
    // Both cases share the receiver, so one wait covers them. It is longer than the 300 ms delay,
    // so first reports that outlived the stop would arrive within it.
    EXPECT_FALSE(rx.Recv(600ms)) << "first reports sent after the loop stopped";
}

} // namespace
