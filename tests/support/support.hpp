// Shared helpers for unit and end-to-end tests.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivtest {

// True when running inside scripts/sandbox.sh (private /etc, /run, /var/log, /tmp, network).
bool InSandbox();

// A fresh directory under the test's temporary area, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the directory (parents created) and returns its path.
    std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) const;

private:
    std::string path_;
};

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// Creates (once) an ordinary user inside the sandbox's private /etc. Only call when
// InSandbox() and running as root; tests skip otherwise.
TestUser EnsureUser(const std::string& name);

// The process runs: it exists and is not a zombie waiting for whoever inherited it.
bool Alive(pid_t pid);

// Reads a whole file; empty on error.
std::string ReadFile(const std::string& path);

// Threads of this process, from /proc/self/task.
size_t ThreadCount();

// Waits until `pred` holds, at most `limit`; true when it did. For states nothing announces
// (a process gone from /proc, a thread count), looked at every few milliseconds.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Directory of checked-in fixtures (tests/fixtures).
std::string FixturesDir();

// Lines written by someone else's thread; waits until a wanted line shows up.
class Lines {
public:
    void add(std::string_view s) {
        {
            std::lock_guard lk(mu_);
            v_.emplace_back(s);
        }
        cv_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lk(mu_);
        return v_;
    }
    int count(std::string_view part) const {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& l : v_)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    // True once `n` lines contain `part`.
    bool waitFor(std::string_view part, int n = 1,
                 std::chrono::milliseconds d = std::chrono::seconds(8)) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] {
            int k = 0;
            for (const auto& l : v_)
                if (l.find(part) != std::string::npos) ++k;
            return k >= n;
        });
    }
    std::string joined() const {
        std::string out;
        for (const auto& l : all())
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> v_;
};

} // namespace kivtest

// Skips the current test unless it runs as root inside the sandbox.
#define KIVTEST_REQUIRE_SANDBOX_ROOT()                                                             \
    do {                                                                                           \
        if (!::kivtest::InSandbox() || ::geteuid() != 0)                                           \
            GTEST_SKIP() << "needs root inside scripts/sandbox.sh";                                \
    } while (0)
