#!/bin/bash
# What watching costs: 200 workers loaded, one `kiv monitor` in a pseudo-terminal for 60 s.
# The CPU of the daemon's monitor thread plus the client, as a ratio to `top -b -d 1` over
# the same 60 s and the same processes (target at most 0.5).
# Run inside scripts/sandbox.sh:  bench/monitor_cpu.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: monitor_cpu.sh <kiv binary>}")
SECS=${SECS:-60}
WORK=$(mktemp -d /tmp/kiv-bench-monitor.XXXXXX)
export HOME="$WORK/home"
mkdir -p "$HOME"
cleanup() {
    [ -n "${MON:-}" ] && kill "$MON" 2>/dev/null || true
    [ -n "${TOP:-}" ] && kill "$TOP" 2>/dev/null || true
    "$KIV" exit daemon >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "$1"; } # utime + stime of a stat file

{
    echo "daemon {"; echo "    start_concurrency 0;"; echo "}"
    for i in $(seq 200); do
        printf 'worker {\n    name w%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    log %s/w%d.log;\n    user root;\n    startup_grace 0;\n}\n' \
            "$i" "$WORK" "$WORK" "$i"
    done
} >"$WORK/load.conf"
"$KIV" exit daemon >/dev/null 2>&1 || true
"$KIV" load "$WORK/load.conf" >/dev/null
pid=$(cat /run/kiv/kiv.pid)
until [ "$(pgrep -P "$pid" | wc -l)" -ge 200 ]; do sleep 0.1; done

# The client in a pseudo-terminal of 120 columns; its screens go nowhere.
script -qfec "stty cols 120 rows 40; exec $KIV monitor" /dev/null >/dev/null 2>&1 &
MON=$!
top -b -d 1 >/dev/null &
TOP=$!
# The monitor thread and the client are found once they run.
for _ in $(seq 100); do
    tid=$(grep -lx kiv-monitor /proc/"$pid"/task/*/comm 2>/dev/null | head -1 | cut -d/ -f5 || true)
    client=$(pgrep -f "^$KIV monitor" | head -1 || true)
    [ -n "$tid" ] && [ -n "$client" ] && break
    sleep 0.1
done
[ -n "$tid" ] && [ -n "$client" ] || { echo "monitor did not start" >&2; exit 1; }

m0=$(( $(ticks /proc/"$pid"/task/"$tid"/stat) + $(ticks /proc/"$client"/stat) ))
t0=$(ticks /proc/"$TOP"/stat)
sleep "$SECS"
m1=$(( $(ticks /proc/"$pid"/task/"$tid"/stat) + $(ticks /proc/"$client"/stat) ))
t1=$(ticks /proc/"$TOP"/stat)

hz=$(getconf CLK_TCK)
echo "== kiv monitor against top -b -d 1, 200 workers, ${SECS} s =="
awk -v m=$((m1 - m0)) -v t=$((t1 - t0)) -v hz="$hz" -v s="$SECS" 'BEGIN {
    printf "  monitor thread + client: %.3f s CPU; top: %.3f s CPU\n", m / hz, t / hz
    if (t > 0) printf "  ratio %.2f (target at most 0.5)\n", m / t; else print "  ratio n/a"
}'
