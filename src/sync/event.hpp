// A one-shot "closed" signal that any number of waiters can wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::sync {

class Event {
public:
    // Fires the event; later calls do nothing. Callbacks run on the closing thread.
    void Close();
    bool IsClosed() const;
    void Wait() const;
    // True when the event fired within `d`.
    bool WaitFor(std::chrono::steady_clock::duration d) const;
    // Runs `fn` once when the event fires (at once when it already has).
    void OnClose(std::function<void()> fn);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // Written under mu_; read without it by IsClosed, which pollers call often.
    std::atomic<bool> closed_{false};
    std::vector<std::function<void()>> callbacks_;
};

using EventPtr = std::shared_ptr<Event>;

} // namespace kiv::sync
