#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "safeio/fd.hpp"
#include "sockets.hpp"
#include "workers/health.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;

// ---- loopback plumbing ----

// One request on a fresh connection; the status code, or 0 when none came.
int request(int port, std::string_view method, std::string_view path) {
    Fd fd = kivtest::DialTCP(port);
    if (!fd) return 0;
    kivtest::SendAll(fd.get(),
                     std::string(method) + " " + std::string(path) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string got = kivtest::ReadUntilClosed(fd.get(), nullptr, 2s);
    if (got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
}

// A loopback HTTP server. Each request head goes to `answer`, which gives the raw response,
// or nothing to keep the connection open without answering.
class TestServer {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& head, int nth)>;

    explicit TestServer(Answer a) : answer_(std::move(a)) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof sa;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_.get(), 64) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &l) != 0)
            throw std::runtime_error("test server: listen failed");
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TestServer() {
        stop_ = true;
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/health") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int hits() const { return hits_.load(); }
    std::vector<std::string> heads() {
        std::lock_guard lk(mu_);
        return heads_;
    }

    static std::string status(int code, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + extra +
               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    }

private:
    void run() {
        std::vector<Fd> held;
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c.get(), POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                char buf[2048];
                const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            const int nth = ++hits_;
            {
                std::lock_guard lk(mu_);
                heads_.push_back(head);
            }
            if (auto res = answer_(head, nth))
                kivtest::SendAll(c.get(), *res);
            else
                held.push_back(std::move(c));
        }
    }

    Answer answer_;
    Fd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::mutex mu_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

std::string pathOf(const std::string& head) {
    const auto a = head.find(' ');
    return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
}

// ---- fixture ----

// Log lines of the worker, each with the time it came.
struct Capture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<Clock::time_point> at;
    std::function<void()> onLine; // runs under mu

    bool waitFor(size_t n, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return lines.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return lines;
    }
    Clock::time_point timeOf(size_t i) {
        std::lock_guard lk(mu);
        return at.at(i);
    }
};

const std::string kPassing = "ç82-Health check passing for ç6-webçR-";
std::string failing(const std::string& why) {
    return "ç1-Health check failing for ç6-webçR- (" + why + ")";
}

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        w->Edit()->Name = "web";
        // The capture is shared, not the fixture, because a monitor may log after TearDown.
        w->workerLog.Set([c = log](std::string_view m, const logger::LineMeta&) {
            std::lock_guard lk(c->mu);
            c->lines.emplace_back(m);
            c->at.push_back(Clock::now());
            if (c->onLine) c->onLine();
            c->cv.notify_all();
        });
    }
    void TearDown() override {
        stop();
        SetHealthServerLimits({});
    }

    void probe(const std::string& url, int interval, int timeout, int threshold,
               bool healthy = false) {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->HealthCheck = url;
        w->EditLocked()->HealthCheckInterval = interval;
        w->EditLocked()->HealthCheckTimeout = timeout;
        w->EditLocked()->HealthCheckThreshold = threshold;
        w->Healthy = healthy;
    }

    // What the worker start does in push mode before the children launch.
    std::shared_ptr<HealthListener> push(int interval, int threshold) {
        auto l = listenHealth();
        EXPECT_TRUE(l.ok());
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->HealthCheck = " PUSH ";
        w->EditLocked()->HealthCheckInterval = interval;
        w->EditLocked()->HealthCheckThreshold = threshold;
        w->healthListener = l.value();
        w->healthPort = l.value()->port;
        return l.value();
    }

    // What the worker stop does.
    void stop() {
        sync::EventPtr s;
        {
            std::lock_guard lk(w->workerMutex);
            s = std::exchange(w->healthStop, nullptr);
        }
        if (s) s->Close();
    }

    int port() {
        std::lock_guard lk(w->workerMutex);
        return w->healthPort;
    }
    bool healthy() {
        std::lock_guard lk(w->workerMutex);
        return w->Healthy;
    }

    std::shared_ptr<Worker> w = std::make_shared<Worker>();
    std::shared_ptr<Capture> log = std::make_shared<Capture>();
};

template <class F> bool eventually(F pred, std::chrono::milliseconds limit = kWait) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// ---- words and texts ----

TEST(HealthWords, PushKeywords) {
    const std::pair<const char*, bool> cases[] = {
        {" PUSH ", true}, {"1", true},    {"On", true}, {"true", true},   {"push", true},
        {"yes", false},   {"off", false}, {"", false},  {"pushy", false}, {"http://x/", false},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(isPushHealth(value), want) << value;
}

TEST(HealthWords, CredentialsLeaveURLs) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@host:8080/h?x=1", "http://xxxxx@host:8080/h?x=1"},
        {"https://token@host/", "https://xxxxx@host/"},
        {"http://a@b:c@host", "http://xxxxx@host"}, // the last "@" ends the user part
        {"http://host/path@x", "http://host/path@x"},
        {"http://host?to=a@b", "http://host?to=a@b"},
        {"http://host/", "http://host/"},
        {"yes", "yes"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(redactURLCredentials(in), want) << in;
}

// ---- probe mode ----

TEST_F(HealthTest, ProbeOutcomes) {
    // Every case starts in the opposite state, so the first probe's verdict shows as the
    // transition line (threshold 1).
    struct Case {
        const char* name;
        TestServer::Answer answer;
        std::string path;
        bool ok;
    };
    auto fixed = [](int code) -> TestServer::Answer {
        return [code](const std::string&, int) { return TestServer::status(code); };
    };
    // "/r/N" redirects N more times before the answer 200.
    TestServer::Answer chain = [](const std::string& head, int) {
        const auto p = pathOf(head);
        if (p.size() < 4 || p.rfind("/r/", 0) != 0) return TestServer::status(400);
        const int n = std::stoi(p.substr(3));
        if (n == 0) return TestServer::status(200);
        return TestServer::status(302, "Location: /r/" + std::to_string(n - 1) + "\r\n");
    };
    const Case cases[] = {
        {"204", fixed(204), "/h", true},
        {"399", fixed(399), "/h", true},
        {"199", fixed(199), "/h", false},
        {"404", fixed(404), "/h", false},
        {"500", fixed(500), "/h", false},
        {"ten redirects", chain, "/r/10", true},
        {"eleven redirects", chain, "/r/11", false},
        {"redirect without Location", fixed(302), "/h", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w = std::make_shared<Worker>();
        log = std::make_shared<Capture>();
        SetUp();
        TestServer srv(c.answer);
        probe(srv.url(c.path), 30, 2000, 1, !c.ok);
        w->startHealthCheck();
        ASSERT_TRUE(log->waitFor(1));
        EXPECT_EQ(log->snapshot()[0], c.ok ? kPassing : failing(srv.url(c.path)));
        EXPECT_EQ(healthy(), c.ok);
        stop();
    }
}

TEST_F(HealthTest, ProbeFailuresWithoutAnAnswer) {
    // Refused, unusable URLs and a server that never answers all count as failures.
    auto closedPort = [] {
        auto l = listenHealth();
        return l.value()->port; // closed again when l goes
    }();
    TestServer silent([](const std::string&, int) { return std::nullopt; });
    const std::pair<std::string, int> cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 2000},
        {"yes", 2000},
        {"ftp://127.0.0.1/", 2000},
        {silent.url(), 150},
    };
    for (const auto& [url, timeout] : cases) {
        SCOPED_TRACE(url);
        w = std::make_shared<Worker>();
        log = std::make_shared<Capture>();
        SetUp();
        probe(url, 30, timeout, 1, true);
        const auto start = Clock::now();
        w->startHealthCheck();
        ASSERT_TRUE(log->waitFor(1));
        EXPECT_EQ(log->snapshot()[0], failing(url));
        if (url == silent.url()) {
            EXPECT_GE(log->timeOf(0) - start, 30ms + 150ms);
        }
        stop();
    }
}

TEST_F(HealthTest, ProbeLinesFollowTheThreshold) {
    // fail, fail, fail, succeed: passing after the first (still below 3), failing after the
    // third, passing after the fourth.
    const int codes[] = {500, 500, 500, 200};
    TestServer srv([&](const std::string&, int nth) {
        return TestServer::status(nth <= 4 ? codes[nth - 1] : 200);
    });
    std::vector<int> hitsAtLine;
    log->onLine = [&] { hitsAtLine.push_back(srv.hits()); };
    probe(srv.url(), 30, 2000, 3);
    w->startHealthCheck();
    ASSERT_TRUE(log->waitFor(3));
    std::this_thread::sleep_for(150ms); // a wrong extra line would come in this time
    stop();
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{kPassing, failing(srv.url()), kPassing}));
    std::lock_guard lk(log->mu);
    EXPECT_EQ(hitsAtLine, (std::vector<int>{1, 3, 4}));
}

TEST_F(HealthTest, ProbeSendsURLCredentialsButNeverLogsThem) {
    TestServer srv(
        [](const std::string&, int nth) { return TestServer::status(nth == 1 ? 200 : 500); });
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(srv.port()) + "/h";
    probe(url, 30, 2000, 1);
    w->startHealthCheck();
    ASSERT_TRUE(log->waitFor(2));
    stop();
    const auto lines = log->snapshot();
    EXPECT_EQ(lines[1], failing("http://xxxxx@127.0.0.1:" + std::to_string(srv.port()) + "/h"));
    EXPECT_NE(srv.heads()[0].find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
    EXPECT_NE(srv.heads()[0].find("Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n"),
              std::string::npos);
}

TEST_F(HealthTest, SecondStartReplacesTheProbeAndStopEndsIt) {
    TestServer srv([](const std::string&, int) { return TestServer::status(200); });
    probe(srv.url(), 40, 2000, 3);
    w->startHealthCheck();
    sync::EventPtr first;
    {
        std::lock_guard lk(w->workerMutex);
        first = w->healthStop;
    }
    const auto start = Clock::now();
    w->startHealthCheck();
    EXPECT_TRUE(first->IsClosed());
    std::this_thread::sleep_for(600ms);
    const auto ticks = (Clock::now() - start) / 40ms;
    // One ticker fires at most once per interval (plus one catching up); two would double it.
    EXPECT_LE(srv.hits(), ticks + 2);
    EXPECT_GE(srv.hits(), 3);
    stop();
    std::this_thread::sleep_for(100ms);
    const int after = srv.hits();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(srv.hits(), after);
}

TEST_F(HealthTest, ListenerIsClosedWhenTheModeIsNoLongerPush) {
    auto l = push(30, 3);
    const int p = l->port;
    l.reset();
    {
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->HealthCheck = "http://127.0.0.1:1/";
    }
    w->startHealthCheck();
    EXPECT_EQ(port(), 0);
    EXPECT_FALSE(kivtest::DialTCP(p));
}

// ---- push mode ----

TEST_F(HealthTest, PushPingsKeepTheWorkerHealthy) {
    push(40, 3); // window 120 ms
    const int p = port();
    w->startHealthCheck();
    ASSERT_TRUE(log->waitFor(1)); // never pinged counts as healthy
    EXPECT_EQ(log->snapshot()[0], kPassing);

    const auto beforePing = Clock::now();
    ASSERT_EQ(request(p, "GET", "/ping"), 200);
    ASSERT_TRUE(log->waitFor(2));
    EXPECT_EQ(log->snapshot()[1], failing("no ping received"));
    EXPECT_GE(log->timeOf(1) - beforePing, 120ms);
    EXPECT_FALSE(healthy());

    ASSERT_EQ(request(p, "POST", "/ping"), 200);
    ASSERT_TRUE(log->waitFor(3));
    EXPECT_EQ(log->snapshot()[2], kPassing);
    EXPECT_EQ(port(), p);
}

TEST_F(HealthTest, PushAnswersOtherPathsWith404AndDoesNotCountThem) {
    push(40, 3);
    const int p = port();
    w->startHealthCheck();
    const std::pair<const char*, int> cases[] = {
        {"/other", 404}, {"/ping/x", 404}, {"/", 404}, {"/ping?from=1", 200}};
    for (const auto& [path, want] : cases)
        EXPECT_EQ(request(p, "GET", path), want) << path;
    // Only the last case was a ping; now pings at other paths alone must not keep it alive.
    ASSERT_TRUE(log->waitFor(2));
    EXPECT_EQ(log->snapshot()[1], failing("no ping received"));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(request(p, "GET", "/other"), 404);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->snapshot().size(), 2u);
    EXPECT_FALSE(healthy());
}

TEST_F(HealthTest, PushStopClosesTheServerAndClearsOnlyItsOwnPort) {
    auto a = push(30, 3);
    const int portA = a->port;
    a.reset();
    w->startHealthCheck();
    ASSERT_EQ(request(portA, "GET", "/ping"), 200);

    // A new start publishes a fresh listener before replacing the monitor.
    auto b = push(30, 3);
    const int portB = b->port;
    b.reset();
    w->startHealthCheck();
    EXPECT_TRUE(eventually([&] { return !kivtest::DialTCP(portA); }));
    EXPECT_EQ(port(), portB);
    EXPECT_EQ(request(portB, "GET", "/ping"), 200);

    stop();
    EXPECT_TRUE(eventually([&] { return port() == 0; }));
    EXPECT_TRUE(eventually([&] { return !kivtest::DialTCP(portB); }));
}

TEST_F(HealthTest, PushConnectionsHaveTimeLimits) {
    SetHealthServerLimits({.read = 200ms, .idle = 300ms, .write = 1s, .maxConns = 64});
    push(1000, 3);
    const int p = port();
    w->startHealthCheck();
    struct Case {
        const char* name;
        std::string send;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"silent", "", 150ms},
        {"half a request head", "GET /ping HTTP/1.1\r\nHost: x\r\n", 150ms},
        {"idle after a request", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 250ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd = kivtest::DialTCP(p);
        ASSERT_TRUE(fd);
        const auto start = Clock::now();
        kivtest::SendAll(fd.get(), c.send);
        bool closed = false;
        kivtest::ReadUntilClosed(fd.get(), &closed, 3s);
        EXPECT_TRUE(closed);
        EXPECT_GE(Clock::now() - start, c.atLeast);
    }
}

TEST_F(HealthTest, PushCapsOpenConnections) {
    SetHealthServerLimits({.read = 5s, .idle = 5s, .write = 1s, .maxConns = 2});
    push(1000, 3);
    const int p = port();
    w->startHealthCheck();
    Fd one = kivtest::DialTCP(p), two = kivtest::DialTCP(p);
    ASSERT_TRUE(one && two);
    std::this_thread::sleep_for(100ms); // both accepted
    Fd three = kivtest::DialTCP(p);
    ASSERT_TRUE(three);
    const auto start = Clock::now();
    bool closed = false;
    kivtest::ReadUntilClosed(three.get(), &closed, 3s);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 2s);

    one.reset();
    EXPECT_TRUE(eventually([&] { return request(p, "GET", "/ping") == 200; }));
}

} // namespace
} // namespace kiv::workers

namespace kiv::workers {
namespace {

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Threads other than the blocking lane's, which grows with a burst of work up to its cap and
// shrinks when idle, but not with the number of monitors. A lane thread that is ending may
// still be listed for a moment after it left the lane's count.
int lanelessThreads() {
    const auto blocking = static_cast<int>(runtime::GetStats().blockingThreads);
    return threadCount() - blocking;
}

TEST(HealthMany, MonitorsAddNoThreadEach) {
    // Each monitor's first verdict changes its worker's state, so each writes one line.
    auto lines = std::make_shared<std::atomic<int>>(0);
    auto make = [&](bool healthy) {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = "web";
        w->Healthy = healthy;
        w->workerLog.Set([lines](std::string_view, const logger::LineMeta&) { ++*lines; });
        return w;
    };
    auto warm = make(true); // the I/O lane runs before the count
    warm->Edit()->HealthCheck = "http://127.0.0.1:1/";
    warm->Edit()->HealthCheckInterval = 20;
    warm->Edit()->HealthCheckThreshold = 1;
    warm->startHealthCheck();
    ASSERT_TRUE(eventually([&] { return *lines == 1; }));
    const int before = lanelessThreads();

    constexpr int kMany = 200;
    std::vector<std::shared_ptr<Worker>> workers;
    for (int i = 0; i < kMany; ++i) {
        auto probe = make(true); // a refused connection makes it fail
        probe->Edit()->HealthCheck = "http://127.0.0.1:1/";
        probe->Edit()->HealthCheckInterval = 30;
        probe->Edit()->HealthCheckTimeout = 1000;
        probe->Edit()->HealthCheckThreshold = 1;
        probe->startHealthCheck();
        workers.push_back(probe);

        auto pushed = make(false); // never pinged counts as healthy
        auto l = listenHealth();
        ASSERT_TRUE(l.ok());
        pushed->Edit()->HealthCheck = "push";
        pushed->Edit()->HealthCheckInterval = 30;
        pushed->healthListener = l.value();
        pushed->startHealthCheck();
        workers.push_back(pushed);
    }
    EXPECT_TRUE(eventually([&] { return *lines == 1 + 2 * kMany; }, 15s)) << *lines;
    EXPECT_LE(lanelessThreads(), before + 2);
    for (auto& w : workers) {
        sync::EventPtr s;
        {
            std::lock_guard lk(w->workerMutex);
            s = std::exchange(w->healthStop, nullptr);
        }
        if (s) s->Close();
    }
    sync::EventPtr s = std::exchange(warm->healthStop, nullptr);
    if (s) s->Close();
}

} // namespace
} // namespace kiv::workers
