// A command record whose reply is kept, for the handler tests: every write, whether the reply
// has ended and whether it failed, judged as the control connection judges it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/cli.hpp"
#include "sync/event.hpp"

namespace kivtest {

// The write callback and this object share one State through a shared pointer, and a single mutex
// guards its text, reply state and end flag, so a reader never sees one of them ahead of the
// others.
class Recorder {
public:
    explicit Recorder(std::vector<std::string> params, bool root = false)
        : cli(std::make_shared<kiv::global::CLI>()), state_(std::make_shared<State>()) {
        cli->Params = std::move(params);
        cli->Root = root;
        cli->UID = root ? 0 : 1000;
        cli->User = root ? "root" : "alice";
        cli->Done = std::make_shared<kiv::sync::Event>();
        // The callback captures the shared state and not `this`, so a thread that still holds the
        // record can write after the Recorder has been destroyed.
        cli->WriteFunc = [s = state_](std::string_view text, bool more) {
            std::lock_guard lk(s->mu);
            s->text += text;
            s->reply.Next(text, more);
            // Set by the first write with `more` false and never cleared; later writes are still
            // added to the text.
            if (!more) s->ended = true;
            s->cv.notify_all();
        };
    }

    std::string Text() const {
        std::lock_guard lk(state_->mu);
        return state_->text;
    }
    bool Failed() const {
        std::lock_guard lk(state_->mu);
        return state_->reply.Failed();
    }
    bool Ended() const {
        std::lock_guard lk(state_->mu);
        return state_->ended;
    }
    // Waits until the reply holds `needle` (`times` times); false on time-out.
    bool WaitFor(const std::string& needle, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lk(state_->mu);
        // The condition is tested before the first wait too, so text that arrived before the call
        // counts.
        return state_->cv.wait_for(lk, limit, [&] { return count(state_->text, needle) >= times; });
    }
    bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lk(state_->mu);
        return state_->cv.wait_for(lk, limit, [&] { return state_->ended; });
    }

    std::shared_ptr<kiv::global::CLI> cli;

private:
    static int count(const std::string& hay, const std::string& needle) {
        int n = 0;
        // The search goes on one byte after each hit, so overlapping hits count: "aa" is found
        // twice in "aaa".
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::string text;
        kiv::global::ReplyState reply;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace kivtest
