// Real workers whose children take part in messaging (tests/fixtures/children/msg_child.cpp),
// and a stand-in for the relay client that records what messaging sends it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../fixtures/children/child_frames.hpp"
#include "../front/rig.hpp"
#include "front/front.hpp"
#include "front/ipc.hpp"
#include "front/mesh.hpp"
#include "global/cli.hpp"
#include "support.hpp"
#include "workers/frames.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

namespace kiv::front::msgtest {

using namespace std::chrono_literals;
namespace json = boost::json;

using test::Frame;

// A frame's kind: `_type` of a frame to a child, `_command` of one from it.
inline std::string typeOf(const Frame& f) {
    const std::string t = f.str("_type");
    return t.empty() ? f.str("_command") : t;
}

inline std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The relay client as messaging sees it: remote subscribers are the test's to set, and every
// message sent is kept.
class FakeRelay {
public:
    FakeRelay() {
        MeshNet n;
        n.send = [this](const json::object& h, std::string_view p) {
            {
                std::lock_guard lk(mu_);
                sent_.push_back({h, std::string(p)});
            }
            cv_.notify_all();
        };
        n.hasRemote = [this](std::string_view ch) {
            std::lock_guard lk(mu_);
            return remote_.contains(std::string(ch));
        };
        n.daemonID = [] { return std::string("dA"); };
        n.announce = [this](std::vector<std::string> names) {
            std::lock_guard lk(mu_);
            announced_ = std::move(names);
        };
        SetMeshNet(std::move(n));
    }
    ~FakeRelay() { SetMeshNet({}); }
    void subscribe(const std::string& ch) {
        std::lock_guard lk(mu_);
        remote_.insert(ch);
    }
    std::vector<Frame> sent(std::string_view type = {}) {
        std::lock_guard lk(mu_);
        std::vector<Frame> out;
        for (const auto& f : sent_)
            if (type.empty() || typeOf(f) == type) out.push_back(f);
        return out;
    }
    // Waits until `n` messages of `type` went out.
    bool waitSent(std::string_view type, size_t n = 1, std::chrono::milliseconds d = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] {
            size_t k = 0;
            for (const auto& f : sent_)
                k += typeOf(f) == type;
            return k >= n;
        });
    }
    std::vector<std::string> announced() {
        std::lock_guard lk(mu_);
        return announced_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Frame> sent_;
    std::set<std::string> remote_;
    std::vector<std::string> announced_;
};

inline std::string childPath() {
    return KIV_MSG_CHILD;
}

// One worker of one msg_child; `words` are its behaviour words. With `user` (a root test
// only), the child runs as that user, its record and command files handed to it.
class Kid {
public:
    Kid(const kivtest::TempDir& dir, const std::string& name, std::vector<std::string> opts,
        std::vector<std::string> words = {}, const kivtest::TestUser* user = nullptr)
        : name_(name), record_(dir / (name + ".rec")), fifo_(dir / (name + ".fifo")) {
        ::mkfifo(fifo_.c_str(), 0600);
        fifoFd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        if (user) {
            ::close(::open(record_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            for (const std::string& f : {record_, fifo_})
                EXPECT_EQ(::chown(f.c_str(), user->uid, user->gid), 0) << f;
        }
        auto cli = std::make_shared<global::CLI>();
        cli->Path = dir.path();
        cli->User = ::geteuid() == 0 ? "root" : "";
        cli->Root = ::geteuid() == 0;
        std::vector<std::string> p{childPath(), record_, fifo_};
        p.insert(p.end(), words.begin(), words.end());
        p.insert(p.end(), {"-name", name, "-restart_delay", "100", "-startup_grace", "100"});
        if (::geteuid() == 0) p.insert(p.end(), {"-user", user ? user->name : "root"});
        p.insert(p.end(), opts.begin(), opts.end());
        cli->Params = p;
        workers::StartWorker(cli);
        w = workers::FindByName(name);
    }
    ~Kid() {
        if (w) {
            w->Stop();
            workers::UnregisterWorker(w);
        }
        if (fifoFd_ >= 0) ::close(fifoFd_);
    }
    workers::ChildPtr child() {
        auto kids = w->GetChildren();
        return kids.empty() ? nullptr : kids.front();
    }
    // Makes the child write this frame to its stdout.
    void send(const json::object& header, std::string_view data = {}) {
        const std::string f = kivchild::encode(json::serialize(header), std::string(data));
        size_t off = 0;
        while (off < f.size()) {
            const ssize_t n = ::write(fifoFd_, f.data() + off, f.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // The frames the child has read so far.
    std::vector<Frame> got(std::string_view type = {}) {
        std::vector<Frame> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            Frame f;
            f.header = json::parse(line.substr(0, tab)).as_object();
            f.data = unhex(line.substr(tab + 1));
            if (type.empty() || typeOf(f) == type) out.push_back(std::move(f));
        }
        return out;
    }
    // Waits until `n` frames of `type` came; returns them (fewer at the deadline).
    std::vector<Frame> waitGot(std::string_view type, size_t n = 1,
                               std::chrono::milliseconds d = 10s) {
        std::vector<Frame> f;
        kivtest::Eventually(
            [&] {
                f = got(type);
                return f.size() >= n;
            },
            d);
        return f;
    }
    // Lines the child wrote other than frames ("PING", "COUNT").
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line))
            if (line.find('\t') == std::string::npos) out.push_back(line);
        return out;
    }
    const std::string& name() const { return name_; }

    workers::WorkerPtr w;

private:
    std::string name_, record_, fifo_;
    int fifoFd_ = -1;
};

class MessagingTest : public ::testing::Test {
protected:
    // As in the daemon: a write to a child that has gone fails instead of ending the process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        front::Install();
        for (const auto& w : workers::RegistrySnapshot())
            workers::UnregisterWorker(w);
    }
    void TearDown() override { workers::SetFrameTimings({}); }

    // A child that takes no stdin for `limit` counts as stalled (tried every 200 ms).
    static void stallAfter(std::chrono::milliseconds limit) {
        workers::FrameTimings t;
        t.attempt = 200ms;
        t.stallLimit = limit;
        workers::SetFrameTimings(t);
    }

    // A running worker with one msg_child.
    std::unique_ptr<Kid> kid(const std::string& name, std::vector<std::string> opts,
                             std::vector<std::string> words = {},
                             const kivtest::TestUser* user = nullptr) {
        auto k = std::make_unique<Kid>(dir, name, std::move(opts), std::move(words), user);
        EXPECT_TRUE(k->w && k->w->GetStatus() == "running") << name;
        EXPECT_TRUE(kivtest::Eventually([&] { return k->child() != nullptr; }));
        return k;
    }

    kivtest::TempDir dir;
    FakeRelay relay;
};

} // namespace kiv::front::msgtest
