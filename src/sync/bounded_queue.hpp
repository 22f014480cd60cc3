// A bounded multi-producer queue. `try_push` never waits (a full queue drops); `push`
// waits for room; `close` wakes every waiter, after which pushes fail and pops drain what
// is left. A consumer that must not block (a coroutine) sets a wake callback and takes items
// with try_pop when it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace kiv::sync {

template <class T> class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

    // False when the queue is full or closed; never waits.
    bool try_push(T v) {
        WakePtr wake;
        {
            std::lock_guard lk(mu_);
            if (closed_ || q_.size() >= cap_) return false;
            wake = storeLocked(std::move(v));
        }
        announce(wake);
        return true;
    }

    // Waits for room; false when the queue is closed.
    bool push(T v) {
        WakePtr wake;
        {
            std::unique_lock lk(mu_);
            notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
            if (closed_) return false;
            wake = storeLocked(std::move(v));
        }
        announce(wake);
        return true;
    }

    // Waits for an item; empty once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        return takeLocked(lk);
    }

    // As pop, but gives up after `d` (empty result; check closed() to tell the two apart).
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
        return takeLocked(lk);
    }

    std::optional<T> try_pop() {
        std::unique_lock lk(mu_);
        return takeLocked(lk);
    }

    // A consumer that wants wait_idle calls this once per popped item it has finished.
    void task_done() {
        std::lock_guard lk(mu_);
        if (pending_ > 0 && --pending_ == 0) idle_.notify_all();
    }

    // Waits until every pushed item has been popped and marked done.
    void wait_idle() {
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return pending_ == 0; });
    }

    void close() {
        WakePtr wake;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            wake = wake_;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        if (wake) (*wake)();
    }

    // Runs `fn` after every successful push and after close, outside the queue's lock, on
    // the pushing or closing thread; it must not block. Null removes it.
    void set_wake(std::function<void()> fn) {
        std::lock_guard lk(mu_);
        wake_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    size_t capacity() const { return cap_; }

private:
    // The caller holds mu_ and found room: stores the item and returns the wake-up to run
    // once the lock is released.
    auto storeLocked(T v) {
        q_.push_back(std::move(v));
        ++pending_;
        return wake_;
    }
    template <class Wake> void announce(const Wake& wake) {
        notEmpty_.notify_one();
        if (wake) (*wake)();
    }

    std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        notFull_.notify_one();
        return v;
    }

    using WakePtr = std::shared_ptr<const std::function<void()>>;

    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_, idle_;
    // A list: an empty queue holds no memory (a deque keeps a block even when empty), and
    // most queues here, one per client session among them, are empty nearly all the time.
    std::list<T> q_;
    size_t pending_ = 0; // pushed and not yet marked done
    bool closed_ = false;
    WakePtr wake_;
};

} // namespace kiv::sync
