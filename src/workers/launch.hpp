// Launching and ending one child: the process-side records a child carries (its timers, its
// process handle, the diagnosis of a failed start), the user and environment a child runs
// with, env files, and the signal helpers the exit and stop code and the stdout watchdog use.
//
// Lanes: a child run's pidfd and its stdout and stderr pipes are waited on by the daemon's
// event loop, no thread of their own. The exit handling runs on the blocking lane, and so do
// the frames a child sends that ask for something that may wait. Once the exit handler has
// reaped the process the readers drain what the pipes hold and stop, without waiting for
// descendants that keep the write ends open; the exit handling goes on only after both have
// stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.hpp"
#include "runtime/runtime.hpp"
#include "safeio/safeio.hpp"
#include "text/result.hpp"
#include "workers/diagnose.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// ---- timers ----

// A one-shot timer of the daemon's loop whose body runs on the blocking lane. Stop decides
// under the timer's lock whether the body may still begin, so once Stop has returned true the
// body never runs. Bodies hold weak references and re-check state: a stopped timer's body may
// already have begun.
struct ChildTimer {
    // Runs `body` (under Recovered(label)) after `delay`; a delay of 0 or less fires at once.
    // With runtime::Lane::BlockingNext an undelayed body armed by a blocking-lane task runs on
    // that task's thread once the task has returned (see there).
    static std::shared_ptr<ChildTimer> After(std::chrono::milliseconds delay, std::string label,
                                             std::function<void()> body,
                                             runtime::Lane lane = runtime::Lane::Blocking);

    // True when the body had not begun and now never will; false when it had begun.
    bool Stop();
    // As Stop, and when the body had begun, waits until it has returned. Never call it from
    // the body, nor while holding a lock the body takes.
    void StopAndWait();

    std::shared_ptr<runtime::Timer> timer;
};

// ---- the running process ----

struct ChildIO; // a run's descriptors on the daemon's loop (launch.cpp)

// One run of a child: the process and the end of its pipe readers.
struct ProcessHandle {
    explicit ProcessHandle(std::shared_ptr<proc::Process> p);

    std::shared_ptr<proc::Process> proc;
    std::weak_ptr<ChildIO> io; // set by the launch while the run's readers live
    uint64_t recorded = 0;     // start ticks in the child record; 0 when not recorded

    int pid() const { return proc ? proc->pid() : 0; }
    // Called by the exit handler after reaping: the readers read what their pipes hold, then
    // stop.
    void EndReading();
};

// What the exit handler leaves for the waiting launch when the child died during start-up.
struct StartupDiag {
    int exitCode = 0;       // 0 for a signal death
    std::string exitSignal; // SignalDecoder text; empty for an exit with a code
    int64_t durMs = 0;      // run time
    std::string stderr;     // copy of startupStderr
};

inline constexpr size_t kStartupStderrMax = 8192;

// ---- users ----

struct UserRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The user a root daemon runs a child as (the worker's user, else the owner of its directory)
// and the two settings it was resolved from.
struct PrewarmedUser {
    std::string user, path;
    Result<UserRecord> record;
};

// The user database by name ("unknown user NAME" when absent) and by uid.
Result<UserRecord> lookupUser(const std::string& name);
Result<UserRecord> lookupUserByUid(uid_t uid);
// The user's group list as numbers (none when it cannot be read).
std::vector<gid_t> userGroups(const std::string& name, gid_t primary);

// The owner of the worker's directory as the user to run as; errors are the texts shown in
// the "no user configured" start failure.
Result<UserRecord> inferWorkerUser(const std::string& path);

// ---- environment ----

// The daemon's own environment.
std::vector<std::string> daemonEnv();

// `env` with the first HOME, USER and LOGNAME entries replaced by the user's home directory
// and name; missing names are appended.
std::vector<std::string> setUserEnv(std::vector<std::string> env, const UserRecord& user);

// The program as a search of the daemon's own PATH finds it; a name containing "/" is
// returned unchanged. Error: "executable file not found in $PATH".
Result<std::string> lookPath(const std::string& program);
// The program as the given environment's PATH finds it (see the launch); nullopt when not
// found.
std::optional<std::string> lookPathInEnv(const std::string& program,
                                         const std::vector<std::string>& env);

// A name that occurs more than once keeps only its last occurrence, in the order of the
// last occurrences.
std::vector<std::string> dedupEnv(std::vector<std::string> env);

// Runs the login script as `user` and returns its standard output. The default runs
// "su -l USER -c SCRIPT" under the deadline; only a user that the user database knows, and
// whose name does not begin with "-", is handed to su.
using LoginShellRunner =
    std::function<Result<std::string>(std::chrono::steady_clock::time_point deadline,
                                      const std::string& user, const std::string& script)>;
// Replaces the runner; null restores the default.
void SetLoginShellRunner(LoginShellRunner fn);
Result<std::string> defaultLoginShellRunner(std::chrono::steady_clock::time_point deadline,
                                            const std::string& user, const std::string& script);

// The login script: the version managers' set-up, a NUL as marker, then "env -0".
std::string loginEnvScript();
// Entries of the script's output: NUL-separated after the marker NUL. What the profiles
// printed before the marker is dropped, and so is an unterminated rest after the last entry.
std::vector<std::string> parseLoginEnv(std::string_view out);
// One run of the login script (10-second deadline).
Result<std::vector<std::string>> runLoginEnv(const std::string& user);
// The cached login environment: rerun after 60 s (10 s after a failure). A copy.
Result<std::vector<std::string>> getUserLoginEnv(const std::string& user);
// Brings the cached login environment up to date without copying it.
void warmUserLoginEnv(const std::string& user);
// Empties the cache (tests).
void resetLoginEnvCache();

// ---- env files ----

struct EnvFileResult {
    std::vector<std::string> entries; // read so far, also alongside an error
    std::string error;                // empty on success
    bool missing = false;             // the file does not exist (error is set too)
};
// The file a child of a worker whose directory is `path` reads for `envFile`: an absolute
// name as written, a relative one joined to `path` when the worker has a directory (else as
// written, so relative to the daemon's working directory).
std::string resolveEnvFile(const std::string& envFile, const std::string& path);
// Reads an env file without following a link at its last component; with `creds` the file is
// opened with that identity (a root daemon reads a worker's file as the worker's user).
EnvFileResult loadEnvFile(const std::string& path,
                          const std::optional<safeio::Credentials>& creds = std::nullopt);

// ---- diagnostics ----

// The probe handed to Diagnose for this worker: runs a program for 3 seconds in the worker's
// directory, as the worker's user when the daemon is root.
ProbeFn probeFor(const std::shared_ptr<Worker>& w);

// ---- signals ----

// "ç202-SIGTERMçR-(ç11-15çR-)" and the other texts of the signal table.
std::string SignalDecoder(int sig);

// Sends `sig` through the process handle: to the process group the child leads unless the
// kill mode is "process", else to the process alone. Nothing once the process has been
// reaped; delivery errors are ignored.
void signalProcess(const std::shared_ptr<ProcessHandle>& h, int sig, std::string_view killMode);

// ---- crash hook seam ----

// Sends the crash notification (debounced, in the background); installed by the crash-hook
// code. Called by the exit handler for a failed exit of a child that was not being stopped,
// when the worker has crash-hook settings.
using CrashHookFireFn =
    std::function<void(const std::shared_ptr<Worker>& w, const ChildPtr& child, int exitCode,
                       std::string_view signal, std::chrono::nanoseconds runTime)>;
void SetCrashHookFire(CrashHookFireFn fn);

} // namespace kiv::workers
