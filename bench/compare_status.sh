#!/bin/bash
# Wall time of one status command with 10 and 100 workers, and the idle daemon's resident
# size, for kiv against two peers measured in the same run: `pm2 jlist` (npm pm2) and
# `supervisorctl status` (Debian supervisor). Everything listens on unix sockets or loopback.
# Run it inside scripts/sandbox.sh: it starts daemons and writes under /run and /tmp.
#   bench/compare_status.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: compare_status.sh <kiv binary>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PEERS="$HERE/peers"
ROUNDS=${ROUNDS:-20}

# ---- peers, installed into a folder git ignores ----
if [ ! -x "$PEERS/node_modules/.bin/pm2" ]; then
    mkdir -p "$PEERS"
    npm install --silent --no-audit --no-fund --prefix "$PEERS" pm2 >/dev/null
fi
if ! command -v supervisord >/dev/null; then
    apt-get install -y -qq supervisor >/dev/null
fi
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
    [ -f "$WORK/supervisord.pid" ] && kill "$(cat "$WORK/supervisord.pid")" 2>/dev/null && sleep 1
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
