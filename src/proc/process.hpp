// Process creation and control. Every child is created on one long-lived spawner thread
// (the parent-death signal belongs to the thread that created it) by a clone that shares the
// daemon's memory until the exec, so a spawn costs the same however large the daemon has
// grown. It is signalled through its pidfd, and a group signal is sent only while the leader
// is not yet reaped, so no signal can reach a process that reused a pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "safeio/fd.hpp"
#include "text/result.hpp"

namespace kiv::proc {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct SpawnSpec {
    std::string program;           // absolute path of the executable
    std::vector<std::string> argv; // argv[0] included
    std::vector<std::string> env;  // "NAME=value", passed as given
    std::string dir;               // working directory; empty keeps the daemon's
    std::optional<Credentials> creds;
    bool newProcessGroup = true;
    int deathSignal = 0; // parent-death signal; 0 for none
    int stdinFd = -1;    // become fds 0, 1, 2 of the child; -1 means /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;
    // The cgroup the child starts in: it is created there (clone3 with CLONE_INTO_CGROUP)
    // from its directory `cgroupDirFd`, or, where the kernel cannot, it writes itself to the
    // open "cgroup.procs" `cgroupProcsFd` before anything else (opened from the directory
    // then, when -1). Either may be -1.
    int cgroupDirFd = -1;
    int cgroupProcsFd = -1;
};

struct ExitStatus {
    int code = 0;      // exit code; 0 when killed by a signal
    int signal = 0;    // terminating signal; 0 for a normal exit
    bool core = false; // the signal dumped core
};

// A started process. Signals go through the pidfd; the group signal only while the leader
// has not been reaped (its pid, and so its group id, cannot be reused before that).
class Process {
public:
    Process(pid_t pid, Fd pidfd, bool ownGroup)
        : pid_(pid), pidfd_(std::move(pidfd)), ownGroup_(ownGroup) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // Sends `sig` to the process itself; an error once it has been reaped.
    Result<void> Signal(int sig);
    // Sends `sig` to the whole process group (the process alone when it has no group of
    // its own); an error once the leader has been reaped.
    Result<void> SignalGroup(int sig);

    // Waits for the exit and reaps the process; later calls return the same status.
    ExitStatus Wait();
    // As Wait, but gives up after `d`.
    std::optional<ExitStatus> WaitFor(std::chrono::milliseconds d);
    bool Reaped() const;

private:
    std::optional<ExitStatus> reap(bool block);

    const pid_t pid_;
    Fd pidfd_;
    const bool ownGroup_;
    mutable std::mutex mu_; // held while reaping and while signalling, so the two never cross
    std::optional<ExitStatus> status_;
};

// Starts a process on a spawner thread (on the calling one, when it is a spawner thread).
// Errors of the child's set-up (credentials, directory, exec) come back as
// "<step>: <system error>".
Result<std::shared_ptr<Process>> Spawn(const SpawnSpec& req);

// Runs `work` on a spawner thread, in turn with the spawns, so that what it spawns costs no
// round to another thread and back. Only for short work that ends in a spawn (a launch), and
// never for work that waits on another spawn or on a thread that may be spawning: a spawner
// thread is then held for as long as it waits. `work` must guard itself.
void RunOnSpawner(std::function<void()> work);
// True on a spawner thread.
bool OnSpawnerThread();
// How many spawner threads there are: half the processors, one to three.
unsigned SpawnerThreads();

// Raises this process's open-files limit to its hard limit: a daemon with hundreds of children
// and connections needs more descriptors than the usual soft limit of 1024. The children
// spawned afterwards get back the limit the process had, as if it had started them itself.
// Does nothing when the soft limit is already the hard one.
void RaiseOpenFilesLimit();

// Makes the spawner threads now rather than at the first spawn: a daemon does so as it
// starts, so that its thread count is the same with no worker as with many.
void PrepareSpawner();

// Creates a pipe whose two ends are close-on-exec; [0] reads, [1] writes.
Result<std::pair<Fd, Fd>> Pipe();

// ---- processes this one did not start ----
// When the process `pid` started, in clock ticks since the boot (/proc/<pid>/stat); nothing
// when it cannot be read. Within one boot a pid and its start time name one process.
std::optional<uint64_t> StartTicks(pid_t pid);
// The id of this boot (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
std::string BootID();
// A pidfd of `pid` only while it is the process that started at `startTicks`: the start time
// is read once the pidfd holds the process, so a reused pid is never taken for it.
Fd OpenIfStartedAt(pid_t pid, uint64_t startTicks);
// Sends `sig` through `pidfd` to the process and, with `group` and while it leads its own
// process group, to that whole group. Delivery errors are ignored.
void SignalHeld(const Fd& pidfd, pid_t pid, int sig, bool group);

} // namespace kiv::proc
