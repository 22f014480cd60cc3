// A reusable completion latch: Add before handing out work, Done on every way out of it,
// Wait until the count is back at zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kiv::sync {

class WaitGroup {
public:
    void Add(int64_t n = 1) {
        std::lock_guard lk(mu_);
        count_ += n;
        if (count_ <= 0) {
            count_ = 0;
            cv_.notify_all();
        }
    }
    void Done() { Add(-1); }
    void Wait() const {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ == 0; });
    }
    // True when the count reached zero within `d`.
    template <class Rep, class Period> bool WaitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return count_ == 0; });
    }
    int64_t Count() const {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int64_t count_ = 0;
};

} // namespace kiv::sync
