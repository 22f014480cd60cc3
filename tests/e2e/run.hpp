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

// $KIV_BIN, the binary under test; throws when it is not set.
std::string KivBin();

// Runs $KIV_BIN with `args` and extra environment entries ("NAME=value"); waits at most
// `timeoutMs` and kills it after that.
// With `asUser`, the binary runs with that user's uid, gid and HOME.
RunResult RunKiv(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 int timeoutMs = 10000, const TestUser* asUser = nullptr);

// The processes (not zombies) whose command line holds `part`, such as a script's path.
std::vector<int> Running(const std::string& part);

// Kills what still runs `part` (as Running finds it) when a test leaves, early or not.
struct RunningReaper {
    std::string part;
    ~RunningReaper();
};

// The text without its terminal colour sequences (ESC "[" ... "m").
std::string Plain(const std::string& s);

// What a user sees of a command: its exit status and its output without colours.
struct Typed {
    int status;
    std::string out;
};
// RunKiv with a limit of 20 s, the output made Plain.
Typed Kiv(const std::vector<std::string>& args, const TestUser* asUser = nullptr,
          const std::vector<std::string>& env = {});

// Ends the daemon whose pid file is `pidFile` (signalled through its pidfd, waited for at most
// 10 s) when a test leaves, early or not.
struct DaemonReaper {
    std::string pidFile = "/run/kiv/kiv.pid";
    ~DaemonReaper();
};

// The runtime directory of an ordinary user's private daemon: XDG_RUNTIME_DIR with a "kiv"
// directory of hers in it; `env` is what her commands need to find it. The daemon they
// start is ended with it.
struct PrivateRuntime {
    explicit PrivateRuntime(const TestUser& user);
    TempDir dir;
    std::string socketDir;
    std::vector<std::string> env;
    DaemonReaper reaper;
};

} // namespace kivtest
