#!/usr/bin/env bash
# `make run` as a user meets it: the demo script starts the daemon on the demo configuration,
# both instances run, and an instance that is killed comes back.
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
trap '"$bin" exit daemon >/dev/null 2>&1 || true' EXIT
out=$("$here/scripts/demo.sh" "$bin" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# The children of the demo worker, by their command line.
pids() { pgrep -f 'kiv-demo\..*/clock\.sh' | sort; }
waitfor() { # description, condition...
    local what=$1; shift
    for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
    echo "timed out waiting for $what"; exit 1
}
two() { [ "$(pids | wc -l)" -eq 2 ]; }
waitfor "two demo instances" two
victim=$(pids | head -1)
kill -KILL "$victim"
replaced() { two && ! pids | grep -qx "$victim"; }
waitfor "the killed instance to be restarted" replaced
echo "demo: killed instance $victim was restarted"
