// Runs the kiv binary as a user would and captures what it prints.
#pragma once

#include <string>
#include <vector>

#include "support.hpp"

namespace kivtest {

struct RunResult {
    int status = -1;    // exit status, or -1 when killed
    std::string output; // stdout and stderr together
};

// Runs $KIV_BIN with `args` and extra environment entries ("NAME=value"); waits at most
// `timeoutMs` and kills it after that.
// With `asUser`, the binary runs with that user's uid, gid and HOME.
RunResult RunKiv(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 int timeoutMs = 10000, const TestUser* asUser = nullptr);

// The text without its terminal colour sequences (ESC "[" ... "m").
std::string Plain(const std::string& s);

// Ends the daemon whose pid file is `pidFile` (signalled through its pidfd, waited for at most
// 10 s) when a test leaves, early or not.
struct DaemonReaper {
    std::string pidFile = "/run/kiv/kiv.pid";
    ~DaemonReaper();
};

} // namespace kivtest
