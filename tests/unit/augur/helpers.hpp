// Shared by the diagnostics tests: hints as comparable pairs, fixture copies, probes that
// record what they are asked, and programs run to capture what they print.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "augur/internal.hpp"
#include "support.hpp"
#include "workers/launch.hpp"

namespace augurtest {

using HintPairs = std::vector<std::pair<int, std::string>>;

inline HintPairs pairs(const std::vector<kiv::workers::Hint>& hints) {
    HintPairs out;
    for (const auto& h : hints)
        out.emplace_back(h.Severity, h.Text);
    return out;
}

// An input with the fields `set` gives; the rest as a default record has them.
template <class F> kiv::workers::DiagnoseInput inputWith(F set) {
    kiv::workers::DiagnoseInput in;
    set(in);
    return in;
}

// A copy of tests/fixtures/augur/<name> in `dir`; returns its path.
inline std::string copyFixture(const kivtest::TempDir& dir, const std::string& name) {
    namespace fs = std::filesystem;
    const std::string to = dir / name;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(kivtest::FixturesDir() + "/augur/" + name, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return to;
}

// Gives every file below `path` (and `path`) to `uid`.
inline void chownTree(const std::string& path, uid_t uid, gid_t gid) {
    namespace fs = std::filesystem;
    EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    for (const auto& e : fs::recursive_directory_iterator(path))
        EXPECT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// A probe that answers from a script and records each call.
struct ScriptedProbe {
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    std::function<kiv::workers::ProbeOutput(const Call&)> answer;
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

    kiv::workers::ProbeFn fn() const {
        auto c = calls;
        auto a = answer;
        return [c, a](const std::string& program, const std::vector<std::string>& args) {
            c->push_back({program, args});
            return a ? a(c->back()) : kiv::workers::ProbeOutput{};
        };
    }
    // The names of a call: the arguments after the option, the script and a "--".
    static std::vector<std::string> names(const Call& c) {
        std::vector<std::string> n(c.args.begin() + std::min<size_t>(2, c.args.size()),
                                   c.args.end());
        if (!n.empty() && n.front() == "--") n.erase(n.begin());
        return n;
    }
};

// True when the program is on the test's PATH.
inline bool have(const std::string& program) {
    return kiv::workers::lookPath(program).ok();
}

#define AUGUR_REQUIRE_PROGRAM(p)                                                                   \
    do {                                                                                           \
        if (!::augurtest::have(p)) GTEST_SKIP() << p " is not installed on this machine";          \
    } while (0)

// Runs a shell command in `dir` and returns what it wrote to stdout and stderr.
inline std::string capture(const std::string& dir, const std::string& command) {
    const std::string cmd = "cd '" + dir + "' && " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;)
        out.append(buf, n);
    return out;
}

} // namespace augurtest
