// Shared pieces of the configuration-loading tests: reply capture, blocks from text, a clean
// registry.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/blocks.hpp"
#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "support.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

namespace kiv::commands::test {

struct Line {
    std::string text;
    bool more = false;
};

// A command record whose reply lines are kept in order.
struct Reply {
    std::shared_ptr<global::CLI> cli = std::make_shared<global::CLI>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Line>> lines = std::make_shared<std::vector<Line>>();

    explicit Reply(std::vector<std::string> params = {}, std::string path = "/srv") {
        cli->Params = std::move(params);
        cli->Path = std::move(path);
        cli->WriteFunc = [mu = mu, lines = lines](std::string_view t, bool more) {
            std::lock_guard lk(*mu);
            lines->push_back({std::string(t), more});
        };
    }
    std::vector<Line> all() const {
        std::lock_guard lk(*mu);
        return *lines;
    }
    std::string text() const {
        std::string out;
        for (const auto& l : all())
            out += l.text;
        return out;
    }
    bool has(std::string_view part) const { return text().find(part) != std::string::npos; }
    // The last line is the only one without the more-follows flag.
    bool endsWithOneFinal() const {
        auto l = all();
        if (l.empty() || l.back().more) return false;
        for (size_t i = 0; i + 1 < l.size(); ++i)
            if (!l[i].more) return false;
        return true;
    }
};

// The worker blocks of a configuration text (includes relative to `dir`).
inline std::vector<config_parser::Config> blocksOf(std::string_view text,
                                                   const std::string& dir = "/nonexistent") {
    config_parser::VisitedFiles visited;
    auto c = config_parser::Parse(text, dir, visited);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return {};
    std::vector<config_parser::Config> out;
    if (const auto* v = c->Find("worker")) {
        if (v->block()) out.push_back(*v->block());
        if (v->blocks()) out = *v->blocks();
    }
    return out;
}

inline config_parser::Config blockOf(std::string_view text) {
    auto b = blocksOf("worker {\n" + std::string(text) + "\n}\n");
    return b.empty() ? config_parser::Config{} : b.front();
}

inline void clearRegistry() {
    std::lock_guard lk(workers::registryMutex);
    workers::workerRegistry.clear();
}

// A clean registry, and StartWorker registering workers without starting them.
class NoStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearRegistry();
        workers::SetStartWorkerHook(
            [](const workers::WorkerPtr&, const std::shared_ptr<global::CLI>&) {});
    }
    void TearDown() override {
        workers::SetStartWorkerHook(nullptr);
        clearRegistry();
    }
};

// The user line a test block needs: a root daemon refuses to start children of a block
// without one.
inline std::string userLine() {
    return ::geteuid() == 0 ? "user root;" : "";
}

// The pids of a worker's children, in index order.
inline std::vector<int> pids(const workers::WorkerPtr& w) {
    std::vector<int> out;
    for (const auto& c : w->GetChildren())
        out.push_back(c->Snapshot().PID);
    return out;
}

// True once `pid` can no longer be signalled (the process ended and was reaped), within 2 s.
inline bool gone(int pid) {
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::kill(pid, 0) != 0;
}

} // namespace kiv::commands::test
