// A child with captured logs and a stdin pipe the test reads (or leaves unread), and the
// helpers to build child frames and take apart the frames written to the child.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "global/log.hpp"
#include "workers/frames.hpp"
#include "workers/front.hpp"

namespace kiv::workers::test {

using namespace std::chrono_literals;

// Lines written from several threads.
struct Lines {
    // Guards the lines below. Each method takes it, and get() returns a copy, so a test can
    // compare lines while other threads add more.
    std::mutex mu;
    std::vector<std::string> v;
    void add(std::string_view s) {
        std::lock_guard lk(mu);
        v.emplace_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return v;
    }
    size_t count(std::string_view needle) {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (const auto& l : v)
            n += l.find(needle) != std::string::npos;
        return n;
    }
};

// Polls `cond` until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is read, so it runs at least once. It may run many
    // times, which matters when it has side effects such as appending what it reads.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Worker and child are wired up by hand, with no process started behind them. There is no stdin
// pipe until openStdin is called, so tests can also check how writes behave before that.
struct TestChild {
    WorkerPtr worker = std::make_shared<Worker>();
    ChildPtr child = std::make_shared<Children>();
    std::shared_ptr<Lines> out = std::make_shared<Lines>();
    std::shared_ptr<Lines> err = std::make_shared<Lines>();
    Fd readEnd; // the child's side of its stdin

    explicit TestChild(std::string name = "web", int index = 1) {
        worker->Edit()->Name = std::move(name);
        worker->ID = "wid-" + worker->Settings()->Name;
        child->Worker = worker;
        child->ID = "cid-" + worker->Settings()->Name;
        child->Index = index;
        // The callbacks hold their own reference to the line lists, so a line logged late from
        // another thread still has a live list to go to.
        child->Log.Set([o = out](std::string_view m, const logger::LineMeta&) { o->add(m); });
        child->ErrorLog.Set([e = err](std::string_view m, const logger::LineMeta&) { e->add(m); });
    }
    // Breaks the cycles a bound session and the worker make with the child.
    ~TestChild() {
        std::lock_guard lk(child->sessionsMu);
        for (auto& [id, s] : child->sessions)
            (void)s->detachChild();
        child->sessions.clear();
        child->Worker.reset();
    }

    void openStdin() {
        int fds[2];
        // ASSERT_EQ needs a function that returns void, which rules out the constructor. On
        // failure it leaves only this method, and the calling test runs on.
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        readEnd.reset(fds[0]);
        // The tail is cleared under the same lock that covers the new pipe, so bytes left over
        // from an earlier pipe cannot go out on this one.
        std::lock_guard lk(child->stdinMu);
        child->stdinPipe = std::make_shared<StdinWriter>(Fd(fds[1]));
        child->stdinTail.clear();
    }
    // What the child could read right now.
    std::string drainStdin() {
        std::string got;
        // The write end is normally still open, so a blocking read on an empty pipe would hang.
        // The flag is set for the loop only and then put back.
        const int fl = ::fcntl(readEnd.get(), F_GETFL);
        ::fcntl(readEnd.get(), F_SETFL, fl | O_NONBLOCK);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::fcntl(readEnd.get(), F_SETFL, fl);
        return got;
    }
};

inline std::string BE32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// A frame as a child writes it: the length counts the 0x03.
inline std::string ChildFrame(std::string_view header, std::string_view data = {}) {
    // A 10-byte header with 3 data bytes gives 10 + 1 + 3 = 14, one more than a frame to the child
    // carries for the same content.
    return "\x05" + BE32(static_cast<uint32_t>(header.size() + 1 + data.size())) +
           std::string(header) + "\x03" + std::string(data);
}

struct DaemonFrame {
    uint32_t length = 0;
    boost::json::object header;
    std::string data;
};

// Splits bytes written to a child into frames (length = header + data).
inline std::vector<DaemonFrame> SplitDaemonFrames(std::string_view bytes) {
    std::vector<DaemonFrame> out;
    while (bytes.size() >= 5) {
        EXPECT_EQ('\x05', bytes[0]);
        const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
        const uint32_t len =
            (uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4];
        // The search starts after the length field, whose own bytes may be 0x03.
        const size_t end = bytes.find('\x03', 5);
        // A whole frame takes 1 + 4 + len + 1 bytes. The sum is done in size_t, so a huge length
        // cannot wrap around and pass the check.
        if (end == std::string_view::npos || bytes.size() < 6 + size_t{len}) break;
        DaemonFrame f;
        f.length = len;
        f.header = boost::json::parse(bytes.substr(5, end - 5)).as_object();
        // With length 13 and a 10-byte header, end is 15 and the data is 13 - 10 = 3 bytes.
        f.data = std::string(bytes.substr(end + 1, len - (end - 5)));
        out.push_back(std::move(f));
        bytes.remove_prefix(6 + len);
    }
    EXPECT_TRUE(bytes.empty()) << "trailing bytes: " << bytes.size();
    return out;
}

struct FakeConn : SessionConn {
    std::mutex mu;
    std::vector<std::string> calls;
    std::string closePayload;
    void Close() override {
        std::lock_guard lk(mu);
        calls.push_back("close");
    }
    void SetReadDeadline(std::chrono::steady_clock::time_point) override {
        std::lock_guard lk(mu);
        calls.push_back("deadline");
    }
    void WriteWebSocketClose(std::string_view payload,
                             std::chrono::steady_clock::time_point) override {
        std::lock_guard lk(mu);
        calls.push_back("wsclose");
        closePayload = payload;
    }
    std::vector<std::string> got() {
        std::lock_guard lk(mu);
        return calls;
    }
};

inline SessionPtr MakeSession(std::string id, std::string protocol,
                              std::shared_ptr<FakeConn>* conn = nullptr) {
    auto s =
        std::make_shared<kivSession>(std::move(id), std::move(protocol), PingDefaults{25000, 0, 3});
    auto c = std::make_shared<FakeConn>();
    s->conn = c;
    if (conn) *conn = c;
    return s;
}

// Binds `s` to `c` the way the traffic front does.
inline void Bind(const SessionPtr& s, const ChildPtr& c) {
    {
        // The two locks are taken one after the other, not nested, so binding sets up no lock
        // order between session and child.
        std::lock_guard lk(s->sessMu);
        s->child = c;
    }
    std::lock_guard lk(c->sessionsMu);
    c->sessions[s->id] = s;
    c->activeConns.fetch_add(1);
}

// Resets every process-wide setting the tests change.
class FramesTest : public ::testing::Test {
protected:
    // With the default action, a write to a pipe whose read end is closed would kill the test
    // process. With the signal ignored the write fails with EPIPE, which a test can check.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        global::SetLogSink([l = procLog](logger::Kind, std::string_view m,
                                         const logger::LineMeta&) { l->add(m); });
    }
    void TearDown() override {
        // Some tests install hooks that refer to their own locals. A hook left in place would
        // reach dead variables when the next test triggers it.
        SetFrameTimings({});
        SetLogLineHook(nullptr);
        SetDashValueHook(nullptr);
        SetWatchdogKillHooks({});
        SetFrontHooks({});
        global::SetLogSink(nullptr);
    }
    std::shared_ptr<Lines> procLog = std::make_shared<Lines>();
};

} // namespace kiv::workers::test
