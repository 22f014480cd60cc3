// Collects the lines sent to the process log hooks during one test.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/log.hpp"

class LogCapture {
public:
    // The sink keeps this object's address. The mutex member rules out copying and moving, so the
    // address stays right until the destructor removes the sink.
    LogCapture() {
        kiv::global::SetLogSink(
            [this](kiv::logger::Kind, std::string_view m, const kiv::logger::LineMeta&) {
                std::lock_guard lk(mu_);
                lines_.emplace_back(m);
            });
    }
    ~LogCapture() { kiv::global::SetLogSink(nullptr); }
    std::vector<std::string> Lines() const {
        // Returns a copy made under the lock, so callers can walk it while other threads log.
        std::lock_guard lk(mu_);
        return lines_;
    }
    bool Has(const std::string& needle) const {
        // Takes no lock here: Lines() locks the same non-recursive mutex.
        for (const auto& l : Lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Waits up to `ms` for a line containing `needle`.
    bool WaitFor(const std::string& needle, int ms = 3000) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (Has(needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look catches a line that arrived during the final sleep.
        return Has(needle);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};
