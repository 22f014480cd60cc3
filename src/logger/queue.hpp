// The bounded queues in front of slow destinations, served by the blocking lane (internal to
// the logger).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace kiv::logger {

// One bounded queue whose items reach `sink` in order. No thread belongs to it: a job on the
// blocking lane takes everything queued and hands it to the sink in one call, and at most
// one job (or one waiting caller, see below) does so at a time, so the sink never runs on two
// threads at once. A caller that has to wait for the queue (a Put finding it full, WaitIdle,
// Finish without a grace) and finds nobody writing writes itself: the queue never depends on
// a free lane thread, and it still drains once the lanes have stopped.
template <class T> class QueuedWriter {
public:
    using Batch = std::vector<T>;
    using Sink = std::function<void(Batch&)>;

    QueuedWriter(size_t capacity, Sink sink, std::string label = "log writer")
        : st_(std::make_shared<State>(capacity, std::move(sink), std::move(label))) {}
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;
    ~QueuedWriter() { Finish(); }

    // Queues one item: without waiting when dropIfBusy (false when it was dropped), else
    // waiting for room (false once closed).
    bool Put(T v, bool dropIfBusy) {
        std::unique_lock lk(st_->mu);
        while (!st_->closed && st_->items.size() >= st_->cap) {
            if (dropIfBusy) return false;
            if (!st_->writing)
                drainLocked(st_, lk);
            else
                st_->changed.wait(lk);
        }
        if (st_->closed) return false;
        appendLocked(lk, std::move(v));
        return true;
    }

    // Queues one item past the capacity, never waiting and never writing itself: for control
    // items that a caller holding locks the sink may take must still get in. False once closed.
    // `outer`, a lock the caller holds to order this item against other callers, is let go
    // before a drain job is posted: the post may have to make a lane thread, and nobody should
    // wait for that behind the caller's lock.
    bool PutAlways(T v, std::unique_lock<std::mutex>* outer = nullptr) {
        std::unique_lock lk(st_->mu);
        if (st_->closed) return false;
        appendLocked(lk, std::move(v), outer);
        return true;
    }

    // Waits until every item queued so far has been handed to the sink and the sink returned.
    void WaitIdle() {
        std::unique_lock lk(st_->mu);
        settleLocked(st_, lk);
    }

    // Closes the queue; what is left is still written. Waits for that at most `grace` (forever
    // when empty) and tells whether it is done; a writer that is not keeps going, so the
    // owner can abort what holds it up and call Finish again.
    bool Finish(std::optional<std::chrono::milliseconds> grace = std::nullopt) {
        std::unique_lock lk(st_->mu);
        st_->closed = true;
        st_->changed.notify_all();
        if (!grace) {
            settleLocked(st_, lk);
        } else {
            if (!st_->items.empty() && !st_->writing && !st_->posted) {
                st_->posted = true;
                lk.unlock();
                runtime::Post([st = st_] { serve(st); }, st_->label);
                lk.lock();
            }
            if (!st_->changed.wait_for(lk, *grace, [&] { return idleLocked(*st_); })) return false;
        }
        // Release what the sink holds (sockets, files) now, outside the lock.
        Sink last = std::move(st_->sink);
        st_->sink = nullptr;
        lk.unlock();
        return true;
    }

private:
    // Appends an item under `lk` and, unless a drain is running or due, posts one (the lock,
    // and `outer` when given, are released before the post).
    void appendLocked(std::unique_lock<std::mutex>& lk, T v,
                      std::unique_lock<std::mutex>* outer = nullptr) {
        st_->items.push_back(std::move(v));
        if (st_->writing || st_->posted) return;
        st_->posted = true;
        StatePtr st = st_; // the writer itself may go once the outer lock is let go
        lk.unlock();
        if (outer) outer->unlock();
        runtime::PostAfterTask([st] { serve(st); }, st->label);
    }

    struct State {
        State(size_t c, Sink s, std::string l)
            : cap(c ? c : 1), sink(std::move(s)), label(std::move(l)) {}
        std::mutex mu;
        std::condition_variable changed; // room, progress, idle
        Batch items;                     // holds no memory between bursts: a drain takes it whole
        const size_t cap;
        Sink sink;
        const std::string label;
        bool closed = false;
        bool writing = false; // someone is handing a batch to the sink
        bool posted = false;  // a job is on the blocking lane and has not begun
    };
    using StatePtr = std::shared_ptr<State>;

    static bool idleLocked(const State& st) { return st.items.empty() && !st.writing; }

    // With `lk` held and nobody writing: writes until the queue is empty.
    static void drainLocked(const StatePtr& st, std::unique_lock<std::mutex>& lk) {
        st->writing = true;
        while (!st->items.empty() && st->sink) {
            Batch batch;
            batch.swap(st->items);
            st->changed.notify_all(); // room for waiting producers
            lk.unlock();
            try {
                st->sink(batch);
            } catch (...) {
                // A failing destination loses these lines, not the queue.
            }
            batch.clear(); // release what the items held before taking the lock again
            lk.lock();
        }
        st->items.clear(); // nothing left to write to once the sink is released
        st->writing = false;
        st->changed.notify_all();
    }

    // With `lk` held: returns once the queue is idle, writing itself when nobody is.
    static void settleLocked(const StatePtr& st, std::unique_lock<std::mutex>& lk) {
        while (!idleLocked(*st)) {
            if (!st->writing)
                drainLocked(st, lk);
            else
                st->changed.wait(lk);
        }
    }

    static void serve(const StatePtr& st) {
        std::unique_lock lk(st->mu);
        st->posted = false;
        if (!st->writing) drainLocked(st, lk);
    }

    StatePtr st_;
};

} // namespace kiv::logger
