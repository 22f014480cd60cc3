// Process-wide state: role, fixed paths, log hooks, the merged root configuration and the
// small helpers every subsystem shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_parser/config.hpp"
#include "global/cli.hpp"
#include "logger/logger.hpp"
#include "text/result.hpp"

namespace kiv::global {

// ---- role and paths (fixed by StartUp, read-only afterwards) ----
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
// process logger behind the hooks. Problems are printed on standard output.
void StartUp(int argc, char** argv);

// ---- log hooks ----
using LogHook = std::function<void(logger::Kind, std::string_view, const logger::LineMeta&)>;
// Points the hooks at a sink (the process logger at start, a capture in tests); null resets
// them to no-ops.
void SetLogSink(LogHook sink);
void CallLogHook(logger::Kind kind, std::string_view message, const logger::LineMeta& meta);

template <class M, class... A> void Log(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Info, logger::MessageText(msg), logger::CollectMeta(extra...));
}
template <class M, class... A> void LogError(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Error, logger::MessageText(msg), logger::CollectMeta(extra...));
}
template <class M, class... A> void LogWarn(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Warn, logger::MessageText(msg), logger::CollectMeta(extra...));
}

// The process logger built by StartUp (null when there is none).
std::shared_ptr<logger::Logger> ProcessLogger();

// ---- merged root configuration ----
using ConfigPtr = std::shared_ptr<const config_parser::Config>;
// A snapshot that is never changed in place.
ConfigPtr GetDaemonConfig();
void SetDaemonConfig(config_parser::Config c);

// ---- command words ----
extern const std::vector<std::string> KnownCommands;
bool IsKnownCommand(std::string_view word);
bool WantsHelp(const std::vector<std::string>& args);
bool LooksLikeSignal(std::string_view word);

// ---- fuzzy matching ----
int levenshtein(std::string_view a, std::string_view b);
std::pair<std::string, bool> FuzzyMatch(std::string_view input,
                                        const std::vector<std::string>& candidates);

// ---- failure guards ----
// Logs "<label> panic: <what>\n<stack>" through LogError.
void ReportPanic(std::string_view label, std::string_view what);

// Runs `body`; a failure escaping it is logged and stops there.
template <class F> void Recovered(std::string_view label, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        ReportPanic(label, e.what());
    } catch (...) {
        ReportPanic(label, "unknown failure");
    }
}

// Starts `fn` as a background task under Recovered(label); returns at once.
void Go(std::string label, std::function<void()> fn);

// ---- identifiers ----
// 20 characters: three groups of 6 from a 55-letter alphabet, joined by "-". Throws when
// the system's random source fails.
std::string RandomHash();
// Cryptographic random bytes; throws on failure.
std::string RandomBytes(size_t n);

// ---- exit ----
// The daemon calls this once it has opened its own control socket: only then may Exit
// remove the pid file and the socket.
void MarkOwnsDaemonFiles();
[[noreturn]] void Exit(int code);

// ---- durations ----
std::string DurationToString(std::chrono::nanoseconds d);
int32_t DurationToMilliseconds(std::chrono::nanoseconds d);

// ---- control sockets ----
// "/run/kiv/kiv.sock", own SocketPath for a non-root uid, then the abstract "\0kiv".
std::vector<std::string> SocketCandidates();
std::vector<std::string> SocketCandidatesFor(uid_t uid, const std::string& socketPath);

// ---- release signatures ----
extern std::vector<std::string> ReleaseKeys;
Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature);
std::string ReleaseKeyFingerprint();

std::string_view trimSpace(std::string_view s);

} // namespace kiv::global
