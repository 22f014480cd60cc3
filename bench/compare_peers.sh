#!/bin/bash
# kiv against two peers measured in the same run, pm2 (npm) and supervisor (Debian):
#  - wall time of one status command with 10 and 100 workers (`kiv list`, `pm2 jlist`,
#    `supervisorctl status`);
#  - the idle daemon's resident size;
#  - time to load and start 200 workers from one file until all run.
# Everything listens on unix sockets or loopback. Run it inside scripts/sandbox.sh: it starts
# daemons and writes under /run and /tmp.
#   bench/compare_peers.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: compare_peers.sh <kiv binary>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PEERS="$HERE/peers"
ROUNDS=${ROUNDS:-20}

# ---- peers: bench/install_peers.sh puts them in place before the sandbox starts ----
"$HERE/install_peers.sh" 2>/dev/null || true
PM2="$PEERS/node_modules/.bin/pm2"

WORK=$(mktemp -d /tmp/kiv-bench-status.XXXXXX)
export HOME="$WORK/home" PM2_HOME="$WORK/pm2"
mkdir -p "$HOME"

# Mean milliseconds of `"$@"` over ROUNDS runs (output discarded).
mean_ms() {
    local t0 t1
    "$@" >/dev/null 2>&1 || true # warm-up
    t0=$(date +%s%N)
    for _ in $(seq "$ROUNDS"); do "$@" >/dev/null 2>&1 || true; done
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / ROUNDS / 1000 ))  # microseconds
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    "$PM2" kill >/dev/null 2>&1 || true
    [ -f "$WORK/supervisord.pid" ] && kill "$(cat "$WORK/supervisord.pid")" 2>/dev/null || true
    sleep 0.5
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---- kiv ----
kiv_setup() { # n
    "$KIV" exit daemon >/dev/null 2>&1 || true
    sleep 0.3
    "$KIV" version >/dev/null # spawns the daemon
    for i in $(seq "$1"); do
        "$KIV" run /bin/sleep 100000 -name "w$i" >/dev/null
    done
}
kiv_pid() { cat /run/kiv/kiv.pid 2>/dev/null || pgrep -f -- "$KIV --daemon" | head -1; }

# ---- pm2 ----
pm2_setup() { # n
    "$PM2" kill >/dev/null 2>&1 || true
    {
        echo "module.exports = { apps: ["
        for i in $(seq "$1"); do
            echo "  { name: 'w$i', script: '/bin/sleep', args: '100000', interpreter: 'none', autorestart: true },"
        done
        echo "] };"
    } >"$WORK/ecosystem.config.js"
    "$PM2" start "$WORK/ecosystem.config.js" >/dev/null
}
pm2_pid() { cat "$PM2_HOME/pm2.pid"; }

# ---- supervisor ----
sup_setup() { # n
    if [ -f "$WORK/supervisord.pid" ]; then
        local old
        old=$(cat "$WORK/supervisord.pid")
        kill "$old" 2>/dev/null || true
        for _ in $(seq 200); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    fi
    {
        echo "[unix_http_server]"
        echo "file=$WORK/supervisor.sock"
        echo "[supervisord]"
        echo "pidfile=$WORK/supervisord.pid"
        echo "logfile=$WORK/supervisord.log"
        echo "childlogdir=$WORK"
        echo "[rpcinterface:supervisor]"
        echo "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface"
        echo "[supervisorctl]"
        echo "serverurl=unix://$WORK/supervisor.sock"
        for i in $(seq "$1"); do
            echo "[program:w$i]"
            echo "command=/bin/sleep 100000"
            echo "autorestart=true"
        done
    } >"$WORK/supervisord.conf"
    supervisord -c "$WORK/supervisord.conf"
    for _ in $(seq 100); do
        supervisorctl -c "$WORK/supervisord.conf" status 2>/dev/null | grep -q RUNNING && break
        sleep 0.1
    done
    sleep 1
}
sup_pid() { cat "$WORK/supervisord.pid"; }

echo "status command, mean of $ROUNDS runs (ratio = kiv / peer; below 1 means kiv is faster)"
for n in 10 100; do
    kiv_setup "$n"
    k=$(mean_ms "$KIV" list)
    pm2_setup "$n"
    p=$(mean_ms "$PM2" jlist)
    sup_setup "$n"
    s=$(mean_ms supervisorctl -c "$WORK/supervisord.conf" status)
    printf '  %3d workers: kiv list %6d us | pm2 jlist %6d us (%sx) | supervisorctl status %6d us (%sx)\n' \
        "$n" "$k" "$p" "$(ratio "$k" "$p")" "$s" "$(ratio "$k" "$s")"
done

# Idle daemons with no workers.
"$KIV" exit daemon >/dev/null 2>&1 || true
sleep 0.3
"$KIV" version >/dev/null
sleep 2
kr=$(rss_kib "$(kiv_pid)")
"$PM2" kill >/dev/null 2>&1 || true
"$PM2" ping >/dev/null 2>&1
sleep 2
pr=$(rss_kib "$(pm2_pid)")
sup_setup 0
sr=$(rss_kib "$(sup_pid)")
printf 'idle daemon RSS: kiv %d KiB | pm2 %d KiB (%sx) | supervisord %d KiB (%sx)\n' \
    "$kr" "$pr" "$(ratio "$kr" "$pr")" "$sr" "$(ratio "$kr" "$sr")"

# ---- load and start 200 workers from one file ----
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
N=200
"$KIV" exit daemon >/dev/null 2>&1 || true
sleep 0.3
"$KIV" version >/dev/null
mkdir -p "$WORK/kivload"
for i in $(seq "$N"); do
    printf 'worker {\n    name w%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    user %s;\n}\n' \
        "$i" "$WORK/kivload" "$(id -un)"
done >"$WORK/many.conf"
t0=$(now_ms)
"$KIV" load "$WORK/many.conf" >/dev/null
kl=$(( $(now_ms) - t0 ))

"$PM2" kill >/dev/null 2>&1 || true
"$PM2" ping >/dev/null 2>&1
{
    echo "module.exports = { apps: ["
    for i in $(seq "$N"); do
        echo "  { name: 'w$i', script: '/bin/sleep', args: '100000', interpreter: 'none' },"
    done
    echo "] };"
} >"$WORK/ecosystem.config.js"
t0=$(now_ms)
"$PM2" start "$WORK/ecosystem.config.js" >/dev/null
pl=$(( $(now_ms) - t0 ))

# supervisord: from the start of the daemon until every program reports RUNNING.
if [ -f "$WORK/supervisord.pid" ]; then
    old=$(cat "$WORK/supervisord.pid"); kill "$old" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
fi
sed -i '/^\[program:/,$d' "$WORK/supervisord.conf"
for i in $(seq "$N"); do
    printf '[program:w%d]\ncommand=/bin/sleep 100000\n' "$i"
done >>"$WORK/supervisord.conf"
t0=$(now_ms)
supervisord -c "$WORK/supervisord.conf"
until [ "$(supervisorctl -c "$WORK/supervisord.conf" status 2>/dev/null | grep -c RUNNING)" -ge "$N" ]; do
    sleep 0.05
    [ $(( $(now_ms) - t0 )) -gt 120000 ] && break
done
sl=$(( $(now_ms) - t0 ))
printf 'load and start %d workers: kiv load %d ms | pm2 start %d ms (%sx) | supervisord %d ms (%sx)\n' \
    "$N" "$kl" "$pl" "$(ratio "$kl" "$pl")" "$sl" "$(ratio "$kl" "$sl")"
