// Cgroup v2 leaves for children: one per running instance wherever the daemon can write a
// cgroup v2 hierarchy, so that everything a child forks stays countable and killable as one,
// and memory limits through the leaf's memory.max. The daemon prepares its own cgroup for this
// once (at its start, or the first time a leaf is needed). Where the hierarchy cannot be
// written, children run without leaves and a stop reaches the child's process group only;
// where the memory controller cannot be had, leaves are still made, and every launch of a
// worker with a limit logs that the limit is not enforced.
//
// Layout below the daemon's cgroup directory (the base):
//   supervisor/                      the daemon itself
//   <name>-<id>-<index>/             one leaf per instance, memory.max = the limit (if any)
// where <name> is sanitizeName(worker name), <id> sanitizeName(worker ID) (the whole ID, so
// two workers whose names sanitise alike never share a leaf) and <index> the child's Index.
//
// When the daemon sits in the hierarchy's root cgroup, the base is a cgroup of its own,
// "kiv.daemon", made below the root, and only the daemon's own process moves into
// kiv.daemon/supervisor: nothing else is ever taken out of the root cgroup. Otherwise (for
// instance a service cgroup with delegation) the base is the daemon's cgroup and the
// processes in it move into supervisor, so that the memory controller can be enabled for
// its children.
//
// Ownership: the daemon holds an exclusive flock on every leaf it made for as long as the
// leaf may hold its processes. The kernel drops the locks when the daemon dies, so a leaf
// nobody holds belongs to an earlier run: the preparation kills what is still in such a
// leaf (cgroup.kill), logs it, and removes the leaf once it is empty. Leaves held by another
// live daemon that shares the base are left alone.
//
// How a launch uses this: before the fork, prepareCgroupLeaf gives the prepared leaf; pass
// leaf.dirFd as the spawn's cgroupDirFd, so the child is created in the leaf (or, where the
// kernel cannot do that, writes "0" to its cgroup.procs to join it before it drops privileges
// and execs) and nothing it forks escapes. Once the process runs,
// commitCgroupLeaf; a launch that fails after the preparation gives the leaf back with
// releaseCgroupLeaf. A failed join must not fail the launch: start again without the fd and log
// cgroupPlacementMessage(name, leaf.limited, "cgroup.procs: " + error). applyCgroupMemoryLimit(pid)
// moves an already started process and is only the fallback where neither way is possible:
// what the process forks before the move stays outside the leaf.
//
// The end of a run: in kill mode "group" the instance lasts until its leaf is empty
// (whenCgroupEmpty). Descendants that outlive the child get SIGTERM and, after kill_timeout,
// the cgroup kill; only then does the exit count (restart policy included), and
// releaseCgroupLeaf(child) removes the leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "safeio/fd.hpp"
#include "text/result.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// Where the cgroup code looks. The daemon uses the defaults; tests point them at a fake tree.
struct CgroupEnv {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string selfCgroup = "/proc/self/cgroup";
    std::string root; // the cgroup v2 mount point; empty: the first cgroup2 entry of mountInfo
    int selfPid = 0;  // the daemon's process id; 0: getpid()
};

// The name of the daemon's own cgroup below the hierarchy's root cgroup.
inline constexpr std::string_view kDaemonCgroupName = "kiv.daemon";

struct Cgroup2Mount {
    std::string point; // where it is mounted
    std::string root;  // the cgroup of the hierarchy shown at `point` ("/" normally)
};
// The first cgroup2 entry of a /proc/<pid>/mountinfo text.
std::optional<Cgroup2Mount> findCgroup2Mount(std::string_view mountinfo);

// The daemon's own cgroup directory, or "" when there is no cgroup v2 hierarchy or the
// daemon's cgroup is not visible in it.
std::string selfCgroupDir(const CgroupEnv& env = {});
// `name` is a word of dir/cgroup.controllers (false when unreadable).
bool controllerAvailable(const std::string& dir, std::string_view name);
// `name` is a word of dir/cgroup.subtree_control (false when unreadable).
bool subtreeHas(const std::string& dir, std::string_view name);
// The words of dir/cgroup.procs (none when unreadable).
std::vector<std::string> readProcs(const std::string& dir);
// Writes every process id of from/cgroup.procs to to/cgroup.procs, one write each; errors
// are ignored.
void evacuateProcs(const std::string& from, const std::string& to);
// ASCII letters and digits stay; every other character (UTF-8; an undecodable byte counts as
// one) becomes "_".
std::string sanitizeName(std::string_view s);
// "<sanitizeName(name)>-<sanitizeName(id)>-<index>".
std::string cgroupLeafName(std::string_view name, std::string_view id, int index);

enum CgroupState : int { CgroupNotPrepared = 0, CgroupReady = 1, CgroupUnavailable = 2 };

struct CgroupBase {
    int state = CgroupNotPrepared;
    std::string base; // valid when ready
    // Why memory limits are not enforced: valid when unavailable (children then get no
    // leaves at all), or when ready without the memory controller.
    std::string reason;
    bool memory = false; // ready, and the leaves get the memory controller
};
// The one-time preparation of the daemon's cgroup (see the layout above). Call it through
// Cgroups::ensure, which runs it once.
CgroupBase ensureCgroupBase(const CgroupEnv& env = {});

// A prepared leaf: held by this daemon, memory.max written when there is a limit, ready for
// the process to join.
struct CgroupLeaf {
    std::string path;
    Fd dirFd; // the leaf directory (O_RDONLY|O_DIRECTORY), for clone3(CLONE_INTO_CGROUP)
    bool limited = false; // memory.max holds the worker's limit
};
// Opens the directory of an existing leaf; the error names the step.
Result<CgroupLeaf> openCgroupLeaf(const std::string& path);

// The message logged when a limit is not enforced; `detail` is the reason or the failing
// step with its error.
std::string cgroupNotEnforcedMessage(std::string_view name, std::string_view detail);
// The message logged when a child gets no leaf: cgroupNotEnforcedMessage where the leaf was
// to enforce a limit, else that the child runs without a cgroup of its own.
std::string cgroupPlacementMessage(std::string_view name, bool limited, std::string_view detail);
// The message logged for each leaf of an earlier run that still held processes.
std::string cgroupOrphansMessage(std::string_view leaf, size_t processes);

// The cgroup preparation of one daemon process and the placement of children. Failures are
// logged through LogError, one line per launch, and never stop a launch.
class Cgroups {
public:
    explicit Cgroups(CgroupEnv env = {});
    Cgroups(const Cgroups&) = delete;
    Cgroups& operator=(const Cgroups&) = delete;

    // Runs ensureCgroupBase once (cgroupOnce); a second caller waits for the first run. The
    // outcome holds for the life of the object.
    CgroupBase ensure();
    // The outcome of ensure when it has run, else the state "not prepared"; prepares nothing.
    CgroupBase current() const;

    // Before a launch: the child's leaf, held, with memory.max set when the worker has a
    // limit; nothing when the hierarchy cannot be written (logged only for a limit) or the
    // leaf cannot be made (logged).
    std::optional<CgroupLeaf> prepareLeaf(Children& child);
    // After a launch: moves the running process `pid` into the child's leaf. Nothing for a
    // pid below 1.
    void applyMemoryLimit(Children& child, int pid);
    // Removes the leaf and lets go of it; a leaf that still holds processes stays held.
    // True when the leaf is gone. With `ifClaims`, only while the leaf's claims are still
    // that many (see leafClaims).
    bool releaseLeaf(const std::string& path, std::optional<uint64_t> ifClaims = std::nullopt);
    // How many launches have prepared the leaf at `path` since it was made; 0 when it is not
    // held. A keeper of an empty leaf records it, and releases the leaf only if no launch has
    // taken the leaf since: a launch of another object for the same instance (a worker
    // stopped and started again) may have.
    uint64_t leafClaims(const std::string& path);

    // The text of the leaf's cgroup.events; nothing when it cannot be read. A held leaf keeps
    // the file open and reads it again from its start.
    std::optional<std::string> readEvents(const std::string& leaf);

private:
    // Opens `file` of the leaf at `leaf`: relative to its held directory when this object
    // holds it, else by path. Close-on-exec is added to `flags`.
    Fd openInLeaf(const std::string& leaf, const char* file, int flags);
    // Steps shared by both ways: the held leaf directory with memory.max, or nothing (logged).
    // `limited`: the limit is written, so a later failure means it is not enforced.
    std::optional<std::string> leafFor(Children& child, std::string& name, bool& limited);
    // Takes the flock of the leaf at `path`, made anew when another daemon's sweep removed
    // it meanwhile; nothing to do when this object holds it already.
    Result<void> hold(const std::string& path);

    const CgroupEnv env_;
    std::once_flag cgroupOnce;
    std::atomic<bool> prepared{false};
    int cgroupState = CgroupNotPrepared;
    std::string cgroupBase;
    std::string cgroupReason;
    bool cgroupMemory = false;
    struct Held {
        Fd dir;              // the locked directory
        Fd events;           // its cgroup.events, opened at the first read
        uint64_t claims = 0; // launches that prepared it
    };
    std::mutex heldMu;
    std::map<std::string, Held> held; // by leaf path; under heldMu
};

// The daemon's instance (the real /proc and cgroup mount).
Cgroups& daemonCgroups();
// daemonCgroups().prepareLeaf(child) and applyMemoryLimit(child, pid).
std::optional<CgroupLeaf> prepareCgroupLeaf(Children& child);
void applyCgroupMemoryLimit(Children& child, int pid);
// Records the leaf the child's process runs in (under its childrenMutex), for cgroupKill.
void commitCgroupLeaf(Children& child, const CgroupLeaf& leaf);
// daemonCgroups().releaseLeaf(path, ifClaims) and leafClaims(path).
void releaseCgroupLeaf(const std::string& path, std::optional<uint64_t> ifClaims = std::nullopt);
uint64_t cgroupLeafClaims(const std::string& path);
// Releases the child's cgroupLeaf and, once it is gone, clears it (under childrenMutex).
void releaseCgroupLeaf(Children& child);

// Kills every process in a leaf by writing "1\n" to leaf/cgroup.kill; where the kernel has
// no cgroup.kill (before 5.14), signalCgroup(leaf, SIGKILL) instead. Errors are ignored.
// Nothing for an empty leaf.
void cgroupKill(const std::string& leaf);
// cgroupKill of the child's cgroupLeaf (read under its childrenMutex).
void cgroupKill(Children& child);
// Sends `sig` to every process of leaf/cgroup.procs through its pidfd, each one only when
// its /proc/<pid>/cgroup still names the leaf once the pidfd is open (so a reused pid is
// never reached). Errors are ignored.
void signalCgroup(const std::string& leaf, int sig);
// The leaf holds a process: its cgroup.events says "populated 1" (without that file: its
// cgroup.procs is not empty).
bool cgroupPopulated(const std::string& leaf);
// Runs `then` once the leaf holds no process, or cannot be watched or read any more (it is
// gone): at once on the calling thread when it is empty already, else as a blocking-lane
// task (`label`) started by an inotify watch of leaf/cgroup.events on the I/O lane.
void whenCgroupEmpty(const std::string& leaf, std::function<void()> then, std::string label);

} // namespace kiv::workers
