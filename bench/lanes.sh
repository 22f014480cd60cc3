#!/bin/bash
# What the daemon costs as workers grow, against peers measured in the same run:
#  - daemon threads and resident size with 0, 10 and 300 workers of 2 instances (`sleep`),
#    and the resident size each extra idle worker adds, in all and in anonymous memory, loaded
#    all at once and at the daemon's default start concurrency;
#  - the daemon's CPU in 30 s windows, idle, with 300 workers, against bench/proc_floor making
#    the same /proc reads;
#  - 200 workers loaded with start_concurrency 0 and startup_grace 0 until all run, against
#    `pm2 start` of the same 200 until pm2 reports all online (medians of interleaved rounds);
#  - log lines per second from one fast writer, every line intact, against supervisord;
#  - the status command with 200 workers;
#  - the daemon's threads while commands wait (400 restarts queued on 20 workers, 200 log
#    followers, 20 monitors, 150 runs at once), and bob's `kiv list` while alice holds her 32
#    connections with slow commands and root has 300 commands queued, against his idle time.
# Run inside scripts/sandbox.sh with the peers already installed (make bench does both).
#   bench/lanes.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: lanes.sh <kiv binary>}")
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
PM2="$HERE/peers/node_modules/.bin/pm2"
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d /tmp/kiv-bench-lanes.XXXXXX)
export HOME="$WORK/home" PM2_HOME="$WORK/pm2"
mkdir -p "$HOME"

cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    [ -x "$PM2" ] && "$PM2" kill >/dev/null 2>&1 || true
    [ -f "$WORK/supervisord.pid" ] && kill "$(cat "$WORK/supervisord.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/helpers.sh
source "$HERE/helpers.sh"
# shellcheck source=bench/workers_conf.sh
source "$HERE/workers_conf.sh"

echo "== daemon size as workers grow (2 instances each) =="
declare -A T R S A AS
# What each extra idle worker adds, from sizes at 300 and 10 workers: in all, then anonymous.
per_worker_sizes() { # all300 all10 anon300 anon10
    echo "$(per_worker "$1" "$2") KiB, of which anonymous $(per_worker "$3" "$4")"
}
# 300 starts at once each leave the allocator some memory it keeps, so the size is also taken
# after a load at the daemon's default start concurrency, as an operator usually loads. The
# idle section below then finds the daemon of the last load, 65 s after it.
for n in 10 300; do
    START_CONCURRENCY=default measure_workers "$n" 1
    R[$n]=$MEASURED_EARLY A[$n]=$MEASURED_ANON
done
default_per=$(per_worker_sizes "${R[300]}" "${R[10]}" "${A[300]}" "${A[10]}")
for n in 0 10 300; do
    measure_workers "$n"
    T[$n]=$MEASURED_THREADS R[$n]=$MEASURED_EARLY S[$n]=$MEASURED_LATE
    A[$n]=$MEASURED_ANON AS[$n]=$MEASURED_ANON_LATE
    if [ "$n" -gt 0 ]; then
        printf '  %3d workers: %3d threads, %7d KiB resident after 3 s (%d anonymous), %7d KiB after 65 s (%d)\n' \
            "$n" "${T[$n]}" "${R[$n]}" "${A[$n]}" "${S[$n]}" "${AS[$n]}"
    else
        printf '  %3d workers: %3d threads, %7d KiB resident (%d anonymous)\n' "$n" "${T[$n]}" "${R[$n]}" "${A[$n]}"
    fi
done
echo "  resident size per extra idle worker (target at most 20 KiB), loaded all at once:"
echo "    after 3 s: $(per_worker_sizes "${R[300]}" "${R[10]}" "${A[300]}" "${A[10]}")"
echo "    once the 60 s of series are full: $(per_worker_sizes "${S[300]}" "${S[10]}" "${AS[300]}" "${AS[10]}")"
echo "    loaded at the default start concurrency, after 3 s: $default_per"

echo "== idle CPU with 300 workers, 30 s windows (median of $ROUNDS interleaved rounds) =="
pid=$(kiv_pid)
: >"$WORK/idle.kiv"; : >"$WORK/idle.floor"
for _ in $(seq "$ROUNDS"); do
    # Counted by the scheduler: at half a percent, 30 s hold only 15 clock ticks.
    cpu_ms_over "$pid" 30 >>"$WORK/idle.kiv"
    # The floor: the same /proc reads for the same 600 children, once a second, by a bare
    # program.
    "$BIN/proc_floor" 30 $(pgrep -P "$pid") >>"$WORK/idle.floor"
done
ms=$(median <"$WORK/idle.kiv"); floor=$(median <"$WORK/idle.floor")
rounds=$(awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 / 30000 * 100 }' "$WORK/idle.kiv")
awk -v ms="$ms" -v r="$rounds" 'BEGIN { printf "  kiv: %.2f %% of one core (target at most 0.5; rounds %s)\n", ms / 30000 * 100, r }'
awk -v ms="$ms" -v f="$floor" 'BEGIN { printf "  the bare /proc reads of that sampling: %.2f %% of one core; kiv is %.2fx that\n", f / 30 * 100, ms / 1000 / f }'

echo "== load 200 workers until all run (median of $ROUNDS interleaved rounds) =="
kiv_conf 200 1 "$WORK/load.conf"
{
    echo "module.exports = { apps: ["
    for i in $(seq 200); do
        echo "  { name: 'w$i', script: '/bin/sleep', args: '100000', interpreter: 'none' },"
    done
    echo "] };"
} >"$WORK/ecosystem.config.js"
: >"$WORK/kl"; : >"$WORK/kr"; : >"$WORK/pl"
for _ in $(seq "$ROUNDS"); do
    kiv_fresh
    pid=$(kiv_pid)
    t0=$(now_ms)
    # Timed to the end point of pm2's figure, all 200 running. The command itself returns only
    # after it has watched the first runs for an early exit (2 s with startup_grace 0), which
    # pm2 start does not do; that time is shown beside.
    "$KIV" load "$WORK/load.conf" >/dev/null &
    loader=$!
    wait_children "$pid" 200
    echo $(( $(now_ms) - t0 )) >>"$WORK/kl"
    wait "$loader"
    echo $(( $(now_ms) - t0 )) >>"$WORK/kr"
    "$KIV" exit daemon >/dev/null 2>&1 || true
    if [ -x "$PM2" ]; then
        "$PM2" kill >/dev/null 2>&1 || true
        "$PM2" ping >/dev/null 2>&1
        t0=$(now_ms)
        "$PM2" start "$WORK/ecosystem.config.js" >/dev/null
        until [ "$("$PM2" jlist 2>/dev/null | grep -o '"status":"online"' | wc -l)" -ge 200 ]; do sleep 0.02; done
        echo $(( $(now_ms) - t0 )) >>"$WORK/pl"
        "$PM2" kill >/dev/null 2>&1 || true
    fi
done
kl=$(median <"$WORK/kl"); kr=$(median <"$WORK/kr"); pl=$(median <"$WORK/pl")
echo "  kiv load $kl ms (the command returns at $kr ms) | pm2 start $pl ms | ratio $(ratio "$kl" "$pl")x (target at most 1.5)"

echo "== log lines per second, one fast writer (median of $ROUNDS interleaved rounds) =="
LINES=${LINES:-200000}
cat >"$WORK/writer.sh" <<W
#!/bin/sh
seq -f 'line %08g of the fast writer, padded to a realistic length' $LINES
exec sleep 100000
W
chmod +x "$WORK/writer.sh"
# Lines per second until the file holds every line; prints 0 when a line is damaged.
count_until() { # file t0
    local t0=$2
    local n
    for (( ; ; )); do
        n=$(grep -c 'of the fast writer, padded to a realistic length$' "$1" 2>/dev/null) || true
        [ "${n:-0}" -ge "$LINES" ] && break
        sleep 0.05
        [ $(( $(now_ms) - t0 )) -gt 120000 ] && break
    done
    local ms=$(( $(now_ms) - t0 ))
    local whole; whole=$(grep -c 'line [0-9]\{8\} of the fast writer, padded to a realistic length$' "$1" || true)
    if [ "$whole" -ne "$LINES" ]; then echo 0; else echo $(( LINES * 1000 / (ms > 0 ? ms : 1) )); fi
}
: >"$WORK/kw"; : >"$WORK/sw"
for r in $(seq "$ROUNDS"); do
    kiv_fresh
    rm -f "$WORK/klog$r.log"
    t0=$(now_ms)
    # `run` answers only after the start-up grace, by which time the lines may all be written:
    # counting starts at once, as it does for supervisord, which returns as soon as it forks.
    (cd "$WORK" && "$KIV" run "$WORK/writer.sh" -name writer -log "$WORK/klog$r.log" >/dev/null) &
    runner=$!
    count_until "$WORK/klog$r.log" "$t0" >>"$WORK/kw"
    wait "$runner"
    "$KIV" exit daemon >/dev/null 2>&1 || true
    if command -v supervisord >/dev/null; then
        cat >"$WORK/sup$r.conf" <<S
[unix_http_server]
file=$WORK/sup$r.sock
[supervisord]
pidfile=$WORK/supervisord.pid
logfile=$WORK/supervisord$r.log
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[program:writer]
command=$WORK/writer.sh
stdout_logfile=$WORK/slog$r.log
stdout_logfile_maxbytes=0
S
        t0=$(now_ms)
        supervisord -c "$WORK/sup$r.conf"
        count_until "$WORK/slog$r.log" "$t0" >>"$WORK/sw"
        kill "$(cat "$WORK/supervisord.pid")" 2>/dev/null || true
        for _ in $(seq 100); do [ -f "$WORK/supervisord.pid" ] || break; sleep 0.05; done
    fi
done
kw=$(median <"$WORK/kw"); sw=$(median <"$WORK/sw")
echo "  kiv $kw lines/s | supervisord $sw lines/s | ratio $(ratio "$kw" "$sw")x (target at least 1; 0 = damaged lines)"

echo "== status command with 200 workers (median of 20) =="
kiv_fresh
pid=$(kiv_pid)
"$KIV" load "$WORK/load.conf" >/dev/null
wait_children "$pid" 200
: >"$WORK/st"
for _ in $(seq 20); do
    t0=$(date +%s%N); "$KIV" list >/dev/null; t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 )) >>"$WORK/st"
done
echo "  kiv list $(median <"$WORK/st") us"

echo "== threads while commands wait, and one user's list beside others' bursts =="
# Users of the root daemon reach its socket through the group kiv.
getent group kiv >/dev/null || groupadd --system kiv
for u in benchalice benchbob; do
    id "$u" >/dev/null 2>&1 || useradd -m -G kiv "$u"
done
as_user() { # user command...
    local u=$1; shift
    setpriv --reuid="$u" --regid="$(id -g "$u")" --groups="$(id -G "$u" | tr ' ' ,)" \
        env HOME="$(getent passwd "$u" | cut -d: -f6)" "$@"
}
# Microseconds of one `kiv list` as bob, median of 15.
bob_list_us() {
    : >"$WORK/bob"
    for _ in $(seq 15); do
        t0=$(now_us); as_user benchbob "$KIV" list >/dev/null; echo $(( $(now_us) - t0 )) >>"$WORK/bob"
    done
    median <"$WORK/bob"
}
cd "$WORK" # the runs below log beside their working directory
kiv_fresh
pid=$(kiv_pid)
{
    for i in $(seq 20); do
        printf 'worker {\n    name q%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    log %s/q%d.log;\n    user root;\n    startup_grace 1000;\n}\n' \
            "$i" "$WORK" "$WORK" "$i"
    done
} >"$WORK/queued.conf"
"$KIV" load "$WORK/queued.conf" >/dev/null
as_user benchalice "$KIV" run /bin/sleep 100000 -name alicejob -startup_grace 1000 >/dev/null
idle_us=$(bob_list_us)
peak=$(threads "$pid")
sample_threads() { # seconds
    local until=$(( $(now_ms) + $1 * 1000 )) t
    while [ "$(now_ms)" -lt "$until" ]; do
        t=$(threads "$pid"); [ "$t" -gt "$peak" ] && peak=$t
        sleep 0.1
    done
}
bg=()
# alice: her 32 connections, 16 following her log and 16 restarts queued on her one worker.
for _ in $(seq 16); do as_user benchalice "$KIV" log alicejob >/dev/null 2>&1 & bg+=($!); done
for _ in $(seq 16); do as_user benchalice "$KIV" restart alicejob >/dev/null 2>&1 & bg+=($!); done
# root: 300 restarts queued on its 20 workers, 100 more followers, 20 monitors.
for i in $(seq 300); do "$KIV" restart "q$(( i % 20 + 1 ))" >/dev/null 2>&1 & bg+=($!); done
for i in $(seq 100); do "$KIV" log "q$(( i % 20 + 1 ))" >/dev/null 2>&1 & bg+=($!); done
for _ in $(seq 20); do script -qfc "$KIV monitor" /dev/null >/dev/null 2>&1 </dev/null & bg+=($!); done
sample_threads 3
busy_us=$(bob_list_us)
# 150 runs at once on top of it all.
runs=()
for i in $(seq 150); do "$KIV" run /bin/sleep 100000 -name "r$i" -startup_grace 0 >/dev/null 2>&1 & runs+=($!); done
sample_threads 3
for p in "${runs[@]}"; do wait "$p" || true; done
kill "${bg[@]}" 2>/dev/null || true
wait 2>/dev/null || true
echo "  daemon threads at most $peak while it all waited (target at most 32)"
echo "  bob's kiv list: idle $idle_us us, beside alice's and root's commands $busy_us us, ratio $(ratio "$busy_us" "$idle_us")x (target at most 2)"
