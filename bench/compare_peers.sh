#!/bin/bash
# kiv against two peers measured in the same run, pm2 (npm) and supervisord (Debian), each
# figure a median of interleaved rounds and printed as a ratio against what it is compared with:
#  - with 10 and with 200 `sleep` workers in each daemon at once: the status command
#    (`kiv list`, `pm2 jlist`, `supervisorctl status`), the daemon's resident size, its threads
#    and its CPU while idle;
#  - at 200 workers, `kiv --version` and `kiv list` against `/bin/true` and against
#    roundtrip_client, a plain C client doing the one socket round trip of `version` or
#    `list`; loader_baseline, an empty program loading the same shared libraries, shows the
#    dynamic loader's share;
#  - restart: a child killed with SIGKILL until its successor runs, each system told by its
#    own configuration file to restart at once (supervisord has no delay to set);
#  - loading 200 workers into a daemon that is already up, until the load command has returned
#    and the status command reports all 200 running: kiv with the default start concurrency and
#    with `start_concurrency 0` (both `startup_grace 0`, which waits the 2000 ms default),
#    `pm2 start` of an ecosystem file, and `supervisorctl update` of 200 new programs with
#    `startsecs=0` (supervisord's own start-up wait; pm2 has none unless told to wait_ready);
#    and kiv with `startup_grace 1`, its least start-up wait, so every system waits about none.
# Everything listens on unix sockets. Run it inside scripts/sandbox.sh (it starts daemons and
# writes under /run and /tmp) after bench/install_peers.sh, which needs the network.
#   bench/compare_peers.sh <path to kiv>
# ROUNDS (load and restart rounds, 3), STATUS_ROUNDS (11) and IDLE_SECONDS (10) size the run.
set -euo pipefail
KIV=$(readlink -f "${1:?usage: compare_peers.sh <kiv binary>}")
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
MINI="$BIN/roundtrip_client"
LOADER="$BIN/loader_baseline"
PM2="$HERE/peers/node_modules/.bin/pm2"
ROUNDS=${ROUNDS:-3}
STATUS_ROUNDS=${STATUS_ROUNDS:-11}
IDLE_SECONDS=${IDLE_SECONDS:-10}
SOCK=/run/kiv/kiv.sock

if [ ! -x "$PM2" ] || ! command -v supervisord >/dev/null; then
    echo "compare_peers: pm2 or supervisord is missing — run bench/install_peers.sh first" >&2
    exit 1
fi
for b in "$MINI" "$LOADER"; do
    [ -x "$b" ] || { echo "compare_peers: $b is not built (KIV_BENCH)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kiv-bench-peers.XXXXXX)
export HOME="$WORK/home" PM2_HOME="$WORK/pm2"
mkdir -p "$HOME" "$WORK/sup.d"
# shellcheck source=bench/helpers.sh
source "$HERE/helpers.sh"
SUPCONF="$WORK/supervisord.conf"
SUPCTL=(supervisorctl -c "$SUPCONF")

cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    "$PM2" kill >/dev/null 2>&1 || true
    sup_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---- kiv ----
kiv_pid() { cat /run/kiv/kiv.pid; }
kiv_running() { "$KIV" list 2>/dev/null | grep -c '● running' || true; }
kiv_fresh() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    for _ in $(seq 200); do [ -S "$SOCK" ] || break; sleep 0.05; done
    "$KIV" version >/dev/null # starts the daemon
}
# n sleep workers (and with "restart" a worker told to restart a killed child at once); with
# a start concurrency the file's daemon section sets it.
# GRACE sets the workers' startup_grace (0, the default, waits 2000 ms; 1 is the least wait).
kiv_conf() { # n concurrency|"" file [restart]
    {
        [ -z "$2" ] || printf 'daemon {\n    start_concurrency %s;\n}\n' "$2"
        for i in $(seq "$1"); do
            printf 'worker {\n    name w%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    log %s/kiv-w%d.log;\n    user root;\n    startup_grace %s;\n}\n' \
                "$i" "$WORK" "$WORK" "$i" "${GRACE:-0}"
        done
        [ -z "${4:-}" ] || printf 'worker {\n    name rst;\n    exec /bin/sleep;\n    params 100001;\n    path %s;\n    log %s/kiv-rst.log;\n    user root;\n    restart_err true;\n    err_grace 1;\n    restart_delay 0;\n}\n' \
            "$WORK" "$WORK"
    } >"$3"
}

# ---- pm2 ----
pm2_pid() { cat "$PM2_HOME/pm2.pid"; }
pm2_running() { "$PM2" jlist 2>/dev/null | grep -o '"status":"online"' | wc -l; }
pm2_fresh() {
    "$PM2" kill >/dev/null 2>&1 || true
    "$PM2" ping >/dev/null 2>&1 # starts the daemon
}
pm2_conf() { # n file [restart]
    {
        echo "module.exports = { apps: ["
        for i in $(seq "$1"); do
            echo "  { name: 'w$i', script: '/bin/sleep', args: '100000', interpreter: 'none', autorestart: true },"
        done
        [ -z "${3:-}" ] || echo "  { name: 'rst', script: '/bin/sleep', args: '100001', interpreter: 'none', autorestart: true, restart_delay: 0 },"
        echo "] };"
    } >"$2"
}

# ---- supervisord: programs come from $WORK/sup.d, so a daemon that is up can take new ones ----
sup_pid() { cat "$WORK/supervisord.pid"; }
sup_running() { "${SUPCTL[@]}" status 2>/dev/null | grep -c RUNNING || true; }
sup_stop() {
    [ -f "$WORK/supervisord.pid" ] || return 0
    local old
    old=$(cat "$WORK/supervisord.pid")
    kill "$old" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$old" 2>/dev/null || break; sleep 0.05; done
}
sup_fresh() {
    sup_stop
    rm -f "$WORK"/sup.d/*
    cat >"$SUPCONF" <<S
[unix_http_server]
file=$WORK/supervisor.sock
[supervisord]
pidfile=$WORK/supervisord.pid
logfile=$WORK/supervisord.log
childlogdir=$WORK
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[supervisorctl]
serverurl=unix://$WORK/supervisor.sock
[include]
files = $WORK/sup.d/*.conf
S
    supervisord -c "$SUPCONF"
    for _ in $(seq 200); do "${SUPCTL[@]}" pid >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "supervisord did not come up" >&2
    return 1
}
sup_conf() { # n file [restart]
    {
        for i in $(seq "$1"); do
            printf '[program:w%d]\ncommand=/bin/sleep 100000\nautorestart=true\nstartsecs=0\n' "$i"
        done
        [ -z "${3:-}" ] || printf '[program:rst]\ncommand=/bin/sleep 100001\nautorestart=true\nstartsecs=0\n'
    } >"$2"
}

# The daemon's children that run `sleep` (exec done), counted with shell builtins only; the
# one with the argument 100001 (the restart worker's) goes to CHILD.
count_sleepers() { # daemon pid
    local f kids k argv
    SLEEPERS=0 CHILD=""
    for f in /proc/"$1"/task/*/children; do
        read -r -a kids 2>/dev/null <"$f" || true
        for k in "${kids[@]}"; do
            mapfile -d "" -t argv 2>/dev/null <"/proc/$k/cmdline" || continue
            [[ ${argv[0]:-} == */sleep ]] || continue
            SLEEPERS=$((SLEEPERS + 1))
            [ "${argv[1]:-}" = 100001 ] && CHILD=$k
        done
    done
    return 0
}

# Waits until the daemon has `n` sleep children, then polls `<system>_running` until the
# status command reports them all running. Counting children first keeps the status command,
# costly with many workers, from slowing a daemon that is still starting them.
wait_running() { # system n
    local t0 pid
    t0=$(now_ms)
    pid=$("$1_pid")
    for (( ; ; )); do
        count_sleepers "$pid"
        [ "$SLEEPERS" -ge "$2" ] && break
        sleep 0.02
        [ $(( $(now_ms) - t0 )) -gt 120000 ] && { echo "$1: gave up waiting for $2 children" >&2; return 1; }
    done
    until [ "$("$1_running")" -ge "$2" ]; do
        sleep 0.02
        [ $(( $(now_ms) - t0 )) -gt 120000 ] && { echo "$1: gave up waiting for $2 running" >&2; return 1; }
    done
}

# Loads n workers into a daemon that is up and waits until all run (restart: plus the
# restart worker).
kiv_load() { # n concurrency [restart]
    kiv_conf "$1" "$2" "$WORK/kiv.conf" "${3:-}"
    "$KIV" load "$WORK/kiv.conf" >"$WORK/kiv-load.out"
    wait_running kiv $(( $1 + ${3:+1} + 0 ))
}
pm2_load() { # n [restart]
    pm2_conf "$1" "$WORK/ecosystem.config.js" "${2:-}"
    "$PM2" start "$WORK/ecosystem.config.js" >/dev/null
    wait_running pm2 $(( $1 + ${2:+1} + 0 ))
}
sup_load() { # n [restart]
    sup_conf "$1" "$WORK/sup.d/w.conf" "${2:-}"
    "${SUPCTL[@]}" update >/dev/null
    wait_running sup $(( $1 + ${2:+1} + 0 ))
}

# ---- restart: SIGKILL the child running `sleep 100001` until another one has exec'd ----
restart_ms() { # daemon pid
    local old t0
    count_sleepers "$1"
    old=$CHILD
    [ -n "$old" ] || { echo "no restart child" >&2; return 1; }
    t0=${EPOCHREALTIME/./}
    kill -9 "$old"
    for (( ; ; )); do
        count_sleepers "$1"
        [ -n "$CHILD" ] && [ "$CHILD" != "$old" ] && break
        [ $(( ${EPOCHREALTIME/./} - t0 )) -gt 30000000 ] && { echo "no successor in 30 s" >&2; return 1; }
    done
    awk -v d=$(( ${EPOCHREALTIME/./} - t0 )) 'BEGIN { printf "%.1f\n", d / 1000 }'
}

# ---- the commands the status rounds time ----
c_true() { /bin/true; }
c_loader() { "$LOADER"; }
c_mini() { "$MINI" "$SOCK" list; }
c_mini_version() { "$MINI" "$SOCK" version; }
c_kiv_version() { "$KIV" --version; }
c_kiv_list() { "$KIV" list; }
c_pm2() { "$PM2" jlist; }
c_sup() { "${SUPCTL[@]}" status; }

minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "le") ? v <= t : v >= t; print (ok ? "met" : "MISSED") }'; }

started=$(now_ms)
hz=$(getconf CLK_TCK)
concurrency=$(( $(nproc) * 2 )); [ "$concurrency" -lt 4 ] && concurrency=4
echo "kiv $("$KIV" --version 2>/dev/null | head -1 | tr -s ' ') | pm2 $("$PM2" --version 2>/dev/null | tail -1) | supervisord $(supervisord --version)"
echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
kiv_fresh; pm2_fresh; sup_fresh

for n in 10 200; do
    echo
    # the 10-worker set also holds the restart worker
    restart=""; [ "$n" = 10 ] && restart=1
    echo "== $n workers${restart:+ and the restart worker} in each daemon at once =="
    kiv_load "$n" 0 $restart
    pm2_load "$n" $restart
    sup_load "$n" $restart
    kp=$(kiv_pid); pp=$(pm2_pid); sp=$(sup_pid)
    sleep 2
    kt=$(settled_threads "$kp"); pt=$(settled_threads "$pp"); st=$(settled_threads "$sp")
    kr=$(rss_kib "$kp"); pr=$(rss_kib "$pp"); sr=$(rss_kib "$sp")
    k0=$(cpu_ticks "$kp"); p0=$(cpu_ticks "$pp"); s0=$(cpu_ticks "$sp")
    sleep "$IDLE_SECONDS"
    k1=$(cpu_ticks "$kp"); p1=$(cpu_ticks "$pp"); s1=$(cpu_ticks "$sp")
    pct() { awk -v d="$1" -v hz="$hz" -v s="$IDLE_SECONDS" 'BEGIN { printf "%.2f", d / hz / s * 100 }'; }
    kc=$(pct $((k1 - k0))); pc=$(pct $((p1 - p0))); sc=$(pct $((s1 - s0)))

    cmds=(c_kiv_list c_pm2 c_sup)
    [ "$n" = 200 ] && cmds+=(c_true c_loader c_mini c_mini_version c_kiv_version)
    interleave_us "$STATUS_ROUNDS" "${cmds[@]}"
    kl=$(median_of c_kiv_list); pl=$(median_of c_pm2); sl=$(median_of c_sup)

    echo "figure (median of $STATUS_ROUNDS status rounds)   kiv        pm2 (kiv/pm2)         supervisord (kiv/sup)"
    printf '  status command, ms          %8s   %8s (%5sx)      %8s (%5sx)\n' \
        "$(ms "$kl")" "$(ms "$pl")" "$(ratio "$kl" "$pl")" "$(ms "$sl")" "$(ratio "$kl" "$sl")"
    printf '  daemon RSS, KiB             %8d   %8d (%5sx)      %8d (%5sx)\n' \
        "$kr" "$pr" "$(ratio "$kr" "$pr")" "$sr" "$(ratio "$kr" "$sr")"
    printf '  daemon threads              %8d   %8d (%5sx)      %8d (%5sx)\n' \
        "$kt" "$pt" "$(ratio "$kt" "$pt")" "$st" "$(ratio "$kt" "$st")"
    printf '  idle CPU over %2d s, %% core  %8s   %8s (%5sx)      %8s (%5sx)\n' \
        "$IDLE_SECONDS" "$kc" "$pc" "$(ratio "$kc" "$pc")" "$sc" "$(ratio "$kc" "$sc")"

    if [ "$n" = 10 ]; then
        : >"$WORK/r.kiv"; : >"$WORK/r.pm2"; : >"$WORK/r.sup"
        for _ in $(seq $(( ROUNDS * 2 ))); do
            restart_ms "$kp" >>"$WORK/r.kiv"
            restart_ms "$pp" >>"$WORK/r.pm2"
            restart_ms "$sp" >>"$WORK/r.sup"
            sleep 1.1 # pm2 counts a restart within min_uptime (1 s) of the last as unstable
        done
        rk=$(median <"$WORK/r.kiv"); rp=$(median <"$WORK/r.pm2"); rs=$(median <"$WORK/r.sup")
        echo "restart, SIGKILL until the successor runs (median of $(( ROUNDS * 2 )) interleaved rounds):"
        echo "  kiv $rk ms (restart_err true; err_grace 1; restart_delay 0) | pm2 $rp ms (restart_delay: 0; kiv/pm2 $(ratio "$rk" "$rp")x) | supervisord $rs ms (autorestart=true, startsecs=0; kiv/sup $(ratio "$rk" "$rs")x)"
    else
        tr=$(median_of c_true); mr=$(median_of c_mini); mv=$(median_of c_mini_version)
        kv=$(median_of c_kiv_version); lb=$(median_of c_loader)
        echo "clients at 200 workers (median of $STATUS_ROUNDS interleaved rounds, ms):"
        echo "  /bin/true $(ms "$tr") | roundtrip_client list $(ms "$mr") ($(ratio "$mr" "$tr")x true) | roundtrip_client version $(ms "$mv") ($(ratio "$mv" "$tr")x true)"
        echo "  kiv --version $(ms "$kv"): $(ratio "$kv" "$tr")x /bin/true, $(ratio "$kv" "$mv")x roundtrip_client version"
        echo "  loader_baseline (an empty program loading kiv's shared libraries) $(ms "$lb"): $(ratio "$lb" "$tr")x /bin/true;" \
            "of the $(ms "$(minus "$kv" "$mv")") ms kiv --version takes above roundtrip_client version, loading accounts for $(ms "$(minus "$lb" "$tr")") ms"
        r=$(ratio "$kl" "$mr")
        echo "  kiv list $(ms "$kl"): ${r}x roundtrip_client (target at most 2: $(verdict "$r" le 2))"
        r=$(ratio "$pl" "$kl")
        echo "  pm2 jlist $(ms "$pl"): ${r}x kiv list (target at least 30: $(verdict "$r" ge 30))"
        r=$(ratio "$sl" "$kl")
        echo "  supervisorctl status $(ms "$sl"): ${r}x kiv list (target at least 30: $(verdict "$r" ge 30))"
    fi
    kiv_fresh; pm2_fresh; sup_fresh
done

# ---- loading 200 workers into a daemon that is up ----
N=200
echo
echo "== load $N workers until the command returned and all $N are reported running (median of $ROUNDS interleaved rounds) =="
: >"$WORK/l.kivd"; : >"$WORK/l.kiv0"; : >"$WORK/l.kivg"; : >"$WORK/l.pm2"; : >"$WORK/l.sup"; : >"$WORK/l.true"
"$KIV" exit daemon >/dev/null 2>&1 || true
"$PM2" kill >/dev/null 2>&1 || true
sup_stop
timed_load() { # out-file fresh-function load-function args...
    local out=$1 fresh=$2 t0
    shift 2
    "$fresh"
    t0=$(now_ms)
    "$@"
    echo $(( $(now_ms) - t0 )) >>"$out"
}
for _ in $(seq "$ROUNDS"); do
    timed_load "$WORK/l.kivd" kiv_fresh kiv_load "$N" ""
    "$KIV" exit daemon >/dev/null 2>&1 || true
    timed_load "$WORK/l.kiv0" kiv_fresh kiv_load "$N" 0
    kiv_said=$(tail -1 "$WORK/kiv-load.out" | sed 's/\x1b\[[0-9;]*m//g')
    "$KIV" exit daemon >/dev/null 2>&1 || true
    GRACE=1 timed_load "$WORK/l.kivg" kiv_fresh kiv_load "$N" 0
    "$KIV" exit daemon >/dev/null 2>&1 || true
    timed_load "$WORK/l.pm2" pm2_fresh pm2_load "$N"
    "$PM2" kill >/dev/null 2>&1 || true
    timed_load "$WORK/l.sup" sup_fresh sup_load "$N"
    sup_stop
    t0=$(now_ms)
    for _ in $(seq "$N"); do /bin/true; done
    echo $(( $(now_ms) - t0 )) >>"$WORK/l.true"
done
ld=$(median <"$WORK/l.kivd"); l0=$(median <"$WORK/l.kiv0"); lp=$(median <"$WORK/l.pm2"); ls=$(median <"$WORK/l.sup")
echo "  pm2 start $lp ms | supervisorctl update $ls ms"
echo "  kiv load, default start concurrency ($concurrency): $ld ms ($(ratio "$ld" "$lp")x pm2, $(ratio "$ld" "$ls")x supervisord)"
grace=2000
ok=$(awk -v a="$l0" -v g="$grace" -v p="$lp" -v s="$ls" 'BEGIN { print (a <= g + 500 && a < p && a < s) ? "met" : "MISSED" }')
echo "  kiv load, start_concurrency 0: $l0 ms ($(ratio "$l0" "$lp")x pm2, $(ratio "$l0" "$ls")x supervisord; target at most $((grace + 500)) ms and below both: $ok)"
echo "  kiv's own summary of its last start_concurrency 0 load: $kiv_said"
lg=$(median <"$WORK/l.kivg")
echo "  kiv load, start_concurrency 0 and startup_grace 1 (its least start-up wait, as the peers have none): $lg ms ($(ratio "$lg" "$lp")x pm2, $(ratio "$lg" "$ls")x supervisord)"
echo "  for scale: $N runs of /bin/true one after another from this shell took $(median <"$WORK/l.true") ms"
echo "(the whole run took $(( ($(now_ms) - started) / 1000 )) s)"
