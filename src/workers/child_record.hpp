// Where a daemon that dies leaves word of the children it ran, for the next one to end them.
// A child in a cgroup leaf needs none (the next daemon's cgroup sweep ends the leaf); one
// without (no writable hierarchy) is tied to the daemon by nothing else, and a daemon killed
// with SIGKILL would leave it running unsupervised beside the next daemon's new copy.
//
// The record is one file in the daemon's RunDir, replaced whole whenever the set of children
// changes; a burst of launches costs a few writes, made one at a time on the blocking lane,
// never by the launch itself. Each line names one process by its pid and its start time, so
// that a pid reused since is never taken for it:
//   kiv children
//   boot <boot id>
//   <pid> <start ticks> <g: its process group too | p: the process alone> <index> <worker name>
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kiv::workers {

// The record of the daemon's own run: RunDir + "/kiv.children".
std::string ChildRecordPath();

// Ends what the record at `path` lists that is still the process an earlier run started (in
// this boot, same pid and start time): SIGKILL through its pidfd, with its process group
// unless its kill mode was "process". Each is logged as the cgroup sweep logs an orphaned
// leaf. Run at start-up before any worker starts; returns how many were ended.
size_t EndSurvivors(const std::string& path);

// From now on the record at `path` follows the running children without a cgroup leaf.
// Before, launches and ends are only counted in memory.
void StartChildRecord(const std::string& path);

// A launch records its running process (not yet reaped: its pid is still its own). Returns
// the start ticks to hand to RecordChildEnded, or 0 when it could not be recorded.
uint64_t RecordChildStarted(pid_t pid, bool group, int index, const std::string& worker);
// The exit handler, once the process is reaped; `startTicks` as RecordChildStarted gave.
void RecordChildEnded(pid_t pid, uint64_t startTicks);

} // namespace kiv::workers
