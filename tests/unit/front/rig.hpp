// A worker with children whose stdin the test reads, its listeners opened for real on the
// daemon's lanes, and plain socket clients to talk to them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front/http_forward.hpp"
#include "front/listener.hpp"
#include "global/log.hpp"
#include "sockets.hpp"
#include "support.hpp"
#include "workers/frames.hpp"

namespace kiv::front::test {

using namespace std::chrono_literals;
namespace json = boost::json;

using kivtest::Lines;

struct Frame {
    json::object header;
    std::string data;
    std::string str(std::string_view key) const {
        const auto* v = header.if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    }
};

// One child of the rig's worker: running, with a stdin pipe the test reads.
struct Kid {
    Kid() {
        child->Log.Set([l = log](std::string_view m, const logger::LineMeta&) { l->add(m); });
        child->ErrorLog.Set([l = log](std::string_view m, const logger::LineMeta&) { l->add(m); });
    }
    std::shared_ptr<Lines> log = std::make_shared<Lines>(); // the child's own log lines
    workers::ChildPtr child = std::make_shared<workers::Children>();
    Fd readEnd;
    std::string pending;
    std::vector<Frame> got;

    // Takes what the pipe holds and parses the whole frames in it.
    void pump() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        while (pending.size() >= 5) {
            const auto* u = reinterpret_cast<const unsigned char*>(pending.data());
            const uint32_t len =
                (uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4];
            if (pending.size() < 6 + size_t{len}) break;
            const size_t end = pending.find('\x03', 5);
            Frame f;
            f.header = json::parse(pending.substr(5, end - 5)).as_object();
            f.data = pending.substr(end + 1, len - (end - 5));
            got.push_back(std::move(f));
            pending.erase(0, 6 + len);
        }
    }
    // Waits until `n` frames have come (false at the deadline).
    bool waitFrames(size_t n, std::chrono::milliseconds limit = 10s) {
        return kivtest::Eventually(
            [&] {
                pump();
                return got.size() >= n;
            },
            limit);
    }
    // Hands the child's reply to the frame reader, as its stdout would.
    void reply(const json::object& header, std::string_view data = {}) {
        const std::string h = json::serialize(header);
        const uint32_t len = static_cast<uint32_t>(h.size() + 1 + data.size());
        std::string f = "\x05";
        for (int shift : {24, 16, 8, 0})
            f += static_cast<char>((len >> shift) & 0xff);
        f += h;
        f += '\x03';
        f += data;
        (void)child->processStdoutBuf(f);
    }
};

class Rig {
public:
    explicit Rig(int children = 1, std::string name = "web") {
        w->Edit()->Name = std::move(name);
        w->ID = "wid-" + w->Settings()->Name;
        w->Status = std::string(workers::StatusRunning);
        w->Edit()->TrustProxy = true;
        for (int i = 0; i < children; ++i) {
            auto k = std::make_unique<Kid>();
            k->child->Worker = w;
            k->child->ID = "cid-" + std::to_string(i);
            k->child->Index = i;
            k->child->Status = std::string(workers::StatusRunning);
            int fds[2];
            EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
            k->readEnd.reset(fds[0]);
            k->child->stdinPipe = std::make_shared<workers::StdinWriter>(Fd(fds[1]));
            {
                std::lock_guard lk(w->childrensMutex);
                w->children.push_back(k->child);
            }
            kids.push_back(std::move(k));
        }
    }
    ~Rig() {
        stop();
        for (auto& k : kids) {
            k->child->closeStdin();
            std::lock_guard lk(k->child->sessionsMu);
            for (auto& [id, s] : k->child->sessions)
                (void)s->detachChild();
            k->child->sessions.clear();
            k->child->Worker.reset();
        }
        // Connections still in a handshake read the list: change it under its lock.
        std::lock_guard lk(w->childrensMutex);
        w->children.clear();
    }

    void start() {
        std::lock_guard life(w->lifecycleMu);
        startServersLocked(*w);
    }
    void stop() {
        std::lock_guard life(w->lifecycleMu);
        stopServersLocked(*w);
    }
    std::vector<ListenerPtr> listeners() {
        std::lock_guard lk(w->serversMu);
        return w->servers;
    }
    uint16_t port(size_t i = 0) { return listeners().at(i)->port(); }
    Kid& kid(size_t i = 0) { return *kids.at(i); }

    workers::WorkerPtr w = std::make_shared<workers::Worker>();
    std::vector<std::unique_ptr<Kid>> kids;
};

// Captures the process log for the test's life.
class FrontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        global::SetLogSink(
            [l = log](logger::Kind, std::string_view m, const logger::LineMeta&) { l->add(m); });
    }
    void TearDown() override {
        SetFrontLimits({});
        workers::SetFrameTimings({});
        global::SetLogSink(nullptr);
    }
    bool logged(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        return log->waitFor(needle, 1, limit);
    }
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
};

// As FrontTest, with requests past their head forwarded as the daemon's Install has them.
class HTTPFrontTest : public FrontTest {
protected:
    void SetUp() override {
        FrontTest::SetUp();
        SetHTTPAdmit(admitHTTP);
    }
    void TearDown() override {
        SetHTTPAdmit(nullptr);
        SetForwardTimings({});
        FrontTest::TearDown();
    }
};

} // namespace kiv::front::test
