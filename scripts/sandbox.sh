#!/usr/bin/env bash
# Runs a command in a private sandbox: own network (loopback only), own pid space,
# tmpfs over /run, /var/log, /tmp, /home and root's home, a writable overlay over /etc (so
# tests can add users and groups), writable overlays over /usr/bin and /usr/sbin (where the
# program is installed) and a throw-away HOME. Nothing a test does reaches the
# real machine. The working tree stays visible even when it lies below one of those, and it
# is the only place on the root file system a test may write: the rest of / is read-only, so
# a stray write fails loudly instead of leaving files on the machine.
set -euo pipefail
if [ "${KIV_IN_SANDBOX:-}" != 1 ]; then
  # Where this host has a writable cgroup v2 hierarchy, the sandbox runs in a cgroup of its
  # own, seen from inside as the hierarchy's root (a cgroup namespace): whatever the tests
  # make there is below it, and it is killed and removed afterwards.
  cg_mount=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") { print $5; exit } break } }' /proc/self/mountinfo)
  cg_own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  cg_own=${cg_own%/}
  cg=""
  if [ -n "$cg_mount" ] && [ -w "$cg_mount$cg_own/cgroup.procs" ] &&
    mkdir "$cg_mount$cg_own/kiv-sandbox.$$" 2>/dev/null; then
    cg="$cg_mount$cg_own/kiv-sandbox.$$"
    echo $$ >"$cg/cgroup.procs"
  fi
  rc=0
  unshare --net --mount --pid --fork --mount-proc --propagation private ${cg:+--cgroup} \
    env KIV_IN_SANDBOX=1 KIV_SANDBOX_CGROUP="${cg:+$cg_mount}" "$0" "$@" || rc=$?
  if [ -n "$cg" ]; then
    echo $$ >"$cg_mount$cg_own/cgroup.procs"
    [ -e "$cg/cgroup.kill" ] && echo 1 >"$cg/cgroup.kill"
    for _ in $(seq 50); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cg" ] || break
      sleep 0.1
    done
  fi
  exit $rc
fi
ip link set lo up
# A cgroup v2 mount of the sandbox's own namespace, rooted at its cgroup.
if [ -n "${KIV_SANDBOX_CGROUP:-}" ]; then
  umount -l "$KIV_SANDBOX_CGROUP"
  mount -t cgroup2 cgroup2 "$KIV_SANDBOX_CGROUP"
fi
unset KIV_SANDBOX_CGROUP
work=$(pwd -P)
# The project's tree (sources, builds, this script) stays visible too: a test runs from its
# build folder, and what it runs (the program, fixtures) lies elsewhere in the tree.
tree=$(cd "$(dirname "$0")/.." && pwd -P)
mount -t tmpfs tmpfs /run
scratch=/run/.sandbox
mkdir -p "$scratch/etc-upper" "$scratch/etc-work" "$scratch/home" "$scratch/keep" "$scratch/tree" /run/lock
mount --bind "$work" "$scratch/keep"
mount --bind "$tree" "$scratch/tree"

# Puts the kept folders back where they were (the tree first: the working folder may lie in it).
restore() {
  mkdir -p "$tree" && mount --bind "$scratch/tree" "$tree"
  mkdir -p "$work" && mount --bind "$scratch/keep" "$work"
}

# Mounts an empty tmpfs over DIR, putting the kept folders back if one lay below DIR.
private_dir() {
  local dir=$1 mode=$2
  mount -t tmpfs -o "mode=$mode" tmpfs "$dir"
  case "$work/" in "$dir"/*) restore; return ;; esac
  case "$tree/" in "$dir"/*) restore ;; esac
}

# /etc/kiv starts absent whatever lies below: a whiteout in the upper layer hides the host's,
# and, in a sandbox nested in another, what the outer one's tests write there meanwhile.
mknod "$scratch/etc-upper/kiv" c 0 0
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
# Installing and uninstalling the program writes /usr/sbin/kiv and /usr/bin/kiv.
for dir in /usr/bin /usr/sbin; do
  name=${dir//\//-}
  mkdir -p "$scratch/upper$name" "$scratch/work$name"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/upper$name,workdir=$scratch/work$name" "$dir"
done
private_dir /var/log 0755
private_dir /tmp 1777
private_dir /home 0755
root_home=$(getent passwd 0 | cut -d: -f6)
private_dir "${root_home:-/root}" 0700
# The root file system turns read-only; the kept folders are put back on top, writable.
mount -o remount,bind,ro /
restore
export HOME="$scratch/home"
unset XDG_RUNTIME_DIR
cd "$work"
exec "$@"
