// What the handler tests share: a command record that keeps its reply parts, and a registry
// of hand-made workers that is emptied around every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/cli.hpp"
#include "handlers/handlers.hpp"
#include "workers/registry.hpp"

namespace kivtest {

struct Part {
    std::string text;
    bool more = false;
};

// The parts one command wrote, in order; safe to write from several threads. Copies share
// the same parts.
class Reply {
public:
    kiv::global::WriteFn Writer() {
        return [s = state_](std::string_view t, bool more) {
            std::lock_guard lk(s->mu);
            s->parts.push_back({std::string(t), more});
        };
    }
    std::vector<Part> Parts() const {
        std::lock_guard lk(state_->mu);
        return state_->parts;
    }
    std::string Text() const {
        std::string all;
        for (const auto& p : Parts())
            all += p.text;
        return all;
    }
    bool Failed() const { return Text().find(kiv::global::kFailMark) != std::string::npos; }

private:
    struct State {
        std::mutex mu;
        std::vector<Part> parts;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A command record for a handler called directly; it writes into `reply`.
inline kiv::handlers::CLIPtr Command(Reply& reply, std::vector<std::string> params,
                                     std::string user = "root") {
    auto cli = std::make_shared<kiv::global::CLI>();
    cli->Params = std::move(params);
    cli->User = std::move(user);
    cli->Root = cli->User == "root";
    cli->UID = cli->Root ? 0 : 4242;
    cli->Path = "/";
    cli->WriteFunc = reply.Writer();
    return cli;
}

// Empties the registry before and after each test, and makes workers by hand.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }

    static void Clear() {
        std::vector<kiv::workers::WorkerPtr> gone;
        {
            std::lock_guard lk(kiv::workers::registryMutex);
            gone.swap(kiv::workers::workerRegistry);
        }
        for (auto& w : gone) {
            std::lock_guard cl(w->childrensMutex);
            w->children.clear(); // children point back at their worker
        }
    }

    static kiv::workers::WorkerPtr Add(const std::string& name, const std::string& user,
                                       const std::string& id,
                                       std::string_view status = kiv::workers::StatusStopped) {
        auto w = std::make_shared<kiv::workers::Worker>();
        w->Edit()->Name = name;
        w->Edit()->Prefix = name;
        w->ID = id;
        w->Edit()->User = user;
        w->Status = std::string(status);
        kiv::workers::RegisterWorker(w);
        return w;
    }

    static std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& w : kiv::workers::RegistrySnapshot())
            names.push_back(w->Settings()->Name);
        return names;
    }
};

} // namespace kivtest
