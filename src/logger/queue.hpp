// The writer threads that serve the bounded queues (internal to the logger).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "sync/bounded_queue.hpp"

namespace kiv::logger {

using sync::BoundedQueue;

// One bounded queue served by one thread that hands each item to `sink` in order.
template <class T> class QueuedWriter {
public:
    using Sink = std::function<void(T&)>;

    QueuedWriter(size_t capacity, Sink sink) : st_(std::make_shared<State>(capacity)) {
        st_->sink = std::move(sink);
        thread_ = std::thread([st = st_] {
            while (auto item = st->queue.pop()) {
                st->sink(*item);
                st->queue.task_done();
            }
            st->sink = nullptr; // release what the sink holds (sockets, files) promptly
            std::lock_guard l(st->mu);
            st->finished = true;
            st->done.notify_all();
        });
    }
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;
    ~QueuedWriter() { Finish(); }

    // Queues one item: without waiting when dropIfBusy (false when it was dropped), else
    // waiting for room (false once closed).
    bool Put(T v, bool dropIfBusy) {
        return dropIfBusy ? st_->queue.try_push(std::move(v)) : st_->queue.push(std::move(v));
    }

    void WaitIdle() { st_->queue.wait_idle(); }

    // Closes the queue; the writer handles what is left. Waits for it at most `grace`
    // (forever when empty) and tells whether it has ended; one that has not keeps running,
    // so the owner can abort what holds it up and call Finish again.
    bool Finish(std::optional<std::chrono::milliseconds> grace = std::nullopt) {
        st_->queue.close();
        if (!thread_.joinable()) return true;
        {
            std::unique_lock l(st_->mu);
            auto ended = [&] { return st_->finished; };
            if (!grace)
                st_->done.wait(l, ended);
            else if (!st_->done.wait_for(l, *grace, ended))
                return false;
        }
        thread_.join();
        return true;
    }

private:
    struct State {
        explicit State(size_t cap) : queue(cap) {}
        BoundedQueue<T> queue;
        Sink sink;
        std::mutex mu;
        std::condition_variable done;
        bool finished = false;
    };
    std::shared_ptr<State> st_;
    std::thread thread_;
};

// Lives for the whole process and is never destroyed, so that threads still logging while
// the process exits never meet a dead object.
template <class T> class Immortal {
public:
    template <class... A> explicit Immortal(A&&... a) {
        std::construct_at(reinterpret_cast<T*>(buf_), std::forward<A>(a)...);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(buf_)); }

private:
    alignas(T) unsigned char buf_[sizeof(T)];
};

} // namespace kiv::logger
