// Memory limits through cgroup v2. A child of a worker with a memory limit runs in a leaf
// cgroup of its own whose memory.max is that limit. The daemon prepares its own cgroup for
// this once, the first time a limit is needed; when the host does not allow it, every such
// launch logs that the limit is not enforced and the child runs without it.
//
// Layout below the daemon's cgroup directory (the base):
//   supervisor/                      the daemon itself
//   <name>-<id>-<index>/             one leaf per limited instance, memory.max = the limit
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
// How a launch uses this: before the fork, prepareCgroupLeaf gives the prepared leaf; pass
// leaf.procsFd as the spawn's cgroupProcsFd, so the child writes "0" (itself) to it before it
// drops privileges and execs and nothing it forks escapes the limit (a clone3 launcher can
// pass leaf.dirFd with CLONE_INTO_CGROUP instead). Once the process runs, commitCgroupLeaf.
// A failed join must not fail the launch: start again without the fd and log
// cgroupNotEnforcedMessage(name, "cgroup.procs: " + error). applyCgroupMemoryLimit(pid)
// moves an already started process and is only the fallback where neither way is possible:
// what the process forks before the move stays outside the limit.
#pragma once

#include <cstdint>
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
    std::string base;   // valid when ready
    std::string reason; // valid when unavailable
};
// The one-time preparation of the daemon's cgroup (see the layout above). Call it through
// Cgroups::ensure, which runs it once.
CgroupBase ensureCgroupBase(const CgroupEnv& env = {});

// A prepared leaf: memory.max written, ready for the process to join.
struct CgroupLeaf {
    std::string path;
    Fd dirFd;   // the leaf directory (O_RDONLY|O_DIRECTORY), for clone3(CLONE_INTO_CGROUP)
    Fd procsFd; // path/cgroup.procs opened for writing; the child writes "0" to join
};
// Opens the two descriptors of an existing leaf directory; the error names the step.
Result<CgroupLeaf> openCgroupLeaf(const std::string& path);

// The message logged when a limit is not enforced; `detail` is the reason or the failing
// step with its error.
std::string cgroupNotEnforcedMessage(std::string_view name, std::string_view detail);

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

    // Before a launch: the child's leaf with memory.max set, or nothing when the worker has
    // no limit (silently) or the limit cannot be applied (logged).
    std::optional<CgroupLeaf> prepareLeaf(Children& child);
    // After a launch: moves the running process `pid` into the child's leaf. Nothing for a
    // pid below 1 or a worker without a limit.
    void applyMemoryLimit(Children& child, int pid);

private:
    // Steps shared by both ways: the leaf directory with memory.max, or nothing (logged).
    std::optional<std::string> leafFor(Children& child, std::string& name);

    const CgroupEnv env_;
    std::once_flag cgroupOnce;
    int cgroupState = CgroupNotPrepared;
    std::string cgroupBase;
    std::string cgroupReason;
};

// The daemon's instance (the real /proc and cgroup mount).
Cgroups& daemonCgroups();
// daemonCgroups().prepareLeaf(child) and applyMemoryLimit(child, pid).
std::optional<CgroupLeaf> prepareCgroupLeaf(Children& child);
void applyCgroupMemoryLimit(Children& child, int pid);
// Records the leaf the child's process runs in (under its childrenMutex), for cgroupKill.
void commitCgroupLeaf(Children& child, const CgroupLeaf& leaf);

// Kills every process in a leaf by writing "1\n" to leaf/cgroup.kill; errors are ignored.
// Nothing for an empty leaf.
void cgroupKill(const std::string& leaf);
// cgroupKill of the child's cgroupLeaf (read under its childrenMutex).
void cgroupKill(Children& child);

} // namespace kiv::workers
