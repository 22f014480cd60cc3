#!/usr/bin/env bash
# Runs a command in a private sandbox: own network (loopback only), own pid space,
# tmpfs over /run, /var/log, /tmp, /home and root's home, a writable overlay over /etc (so tests can add
# users and groups) and a throw-away HOME. Nothing a test does reaches the real machine.
set -euo pipefail
if [ "${KIV_IN_SANDBOX:-}" != 1 ]; then
  exec unshare --net --mount --pid --fork --mount-proc --propagation private \
    env KIV_IN_SANDBOX=1 "$0" "$@"
fi
ip link set lo up
mount -t tmpfs tmpfs /run
scratch=/run/.sandbox
mkdir -p "$scratch/etc-upper" "$scratch/etc-work" "$scratch/home" /run/lock
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
mount -t tmpfs tmpfs /var/log
mount -t tmpfs -o mode=1777 tmpfs /tmp
# Test users get their homes here, never on the machine.
mount -t tmpfs -o mode=0755 tmpfs /home
# Root takes its home from the user database, not HOME: give it a private one too.
root_home=$(getent passwd 0 | cut -d: -f6)
mount -t tmpfs -o mode=0700 tmpfs "${root_home:-/root}"
export HOME="$scratch/home"
unset XDG_RUNTIME_DIR
exec "$@"
