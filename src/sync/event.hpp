// A one-shot "closed" signal that any number of waiters can wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    // One word that waiters sleep on (a daemon keeps a few events for every child it runs):
    // kClosed once fired, kBusy while the callbacks are being changed, kWaiting while a
    // waiter may sleep.
    static constexpr uint32_t kClosed = 1, kBusy = 2, kWaiting = 4;
    mutable std::atomic<uint32_t> word_{0};
    std::vector<std::function<void()>> callbacks_;

    // Holds kBusy; returns the word as it was, without kBusy.
    uint32_t lockCallbacks();
    void unlockCallbacks();
};

using EventPtr = std::shared_ptr<Event>;

} // namespace kiv::sync
