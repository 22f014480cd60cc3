// The process's role and its fixed paths, set once by StartUp and read-only afterwards, and
// the control sockets a client tries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::global {

extern bool DaemonMode;
extern std::string HomeDir;
extern std::string RunDir;
extern std::string SocketPath;
extern std::string PidFile;
extern std::string ConfigFile;
extern std::string ProcessLogFile;

inline constexpr std::string_view SystemConfigFile = "/etc/kiv/kiv.conf";
inline constexpr std::string_view InstallationIDFile = "/etc/kiv/kiv.id";

// What the start-up reads from the process; tests fill it by hand.
struct Environment {
    std::vector<std::string> args; // words after the program name
    std::string zorrun;            // ZORRUN
    std::string home;              // HOME
    std::string xdgRuntimeDir;     // XDG_RUNTIME_DIR
    uid_t uid = 0;                 // real uid
    // Home directory from the user database; empty with an error text when not found.
    std::function<std::pair<std::string, std::string>(uid_t)> userDBHome;
};

struct Paths {
    bool daemonMode = false;
    std::string homeDir, runDir, socketPath, pidFile, configFile, processLogFile;
    std::string error; // set when no home directory was found; every path is then empty
};

bool IsDaemonInvocation(const std::vector<std::string>& args, std::string_view zorrun);
Paths ComputePaths(const Environment& env);
Environment ProcessEnvironment(int argc, char** argv);

// Runs once before anything else: fixes role and paths, creates ~/.kiv and builds the
// process logger behind the log hooks. Problems are printed on standard output.
void StartUp(int argc, char** argv);

// ---- control sockets ----
// "/run/kiv/kiv.sock", own SocketPath for a non-root uid, then the abstract "\0kiv".
std::vector<std::string> SocketCandidates();
std::vector<std::string> SocketCandidatesFor(uid_t uid, const std::string& socketPath);

} // namespace kiv::global
