#!/bin/bash
# The listeners against nginx's stream proxy, measured in the same run:
#  - raw TCP echo throughput (MB/s, medians of interleaved rounds) through a kiv "tcp"
#    listener and through nginx `stream` to the same backend process (bench/front_backend: a
#    kiv child that echoes its sessions' data, and a plain echo server on a port);
#  - the daemon's resident size per idle TCP session over SESSIONS sessions (target 24 KiB),
#    beside nginx's per proxied connection.
# Run inside scripts/sandbox.sh with nginx and libnginx-mod-stream installed (make bench).
#   bench/front_peers.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: front_peers.sh <kiv binary>}")
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
ROUNDS=${ROUNDS:-5}
MIB=${MIB:-256}
SESSIONS=${SESSIONS:-10000}
NGINX=${NGINX:-/usr/sbin/nginx}
MODULE=${MODULE:-/usr/lib/nginx/modules/ngx_stream_module.so}
P_KIV=19001 P_NGINX=19002 P_BACKEND=19100
WORK=$(mktemp -d /tmp/kiv-bench-front.XXXXXX)
export HOME="$WORK/home"
mkdir -p "$HOME"
ulimit -n "$(ulimit -Hn)" # each side of 10 000 sessions holds as many descriptors

cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END { if (NR == 0) print 0; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() { for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done; echo "timed out: $*" >&2; return 1; }

if [ ! -x "$NGINX" ] || [ ! -f "$MODULE" ]; then
    echo "front_peers: nginx with the stream module is not installed — skipped"
    exit 0
fi

"$KIV" exit daemon >/dev/null 2>&1 || true
cd "$WORK" # the worker's directory, where its log goes
"$KIV" run "$BIN/front_backend" "$P_BACKEND" -name be -server "tcp://127.0.0.1:$P_KIV" >/dev/null
wait_for answers "$P_KIV"
wait_for answers "$P_BACKEND"

cat >"$WORK/nginx.conf" <<CONF
load_module $MODULE;
worker_processes 1;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 30000; }
stream { server { listen 127.0.0.1:$P_NGINX; proxy_pass 127.0.0.1:$P_BACKEND; } }
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
wait_for answers "$P_NGINX"

# ---- throughput ----
: >"$WORK/kiv.mbs"
: >"$WORK/nginx.mbs"
"$BIN/front_client" echo "$P_KIV" 16 >/dev/null # warm-up
"$BIN/front_client" echo "$P_NGINX" 16 >/dev/null
for _ in $(seq "$ROUNDS"); do
    "$BIN/front_client" echo "$P_KIV" "$MIB" >>"$WORK/kiv.mbs"
    "$BIN/front_client" echo "$P_NGINX" "$MIB" >>"$WORK/nginx.mbs"
done
kiv_mbs=$(median <"$WORK/kiv.mbs")
nginx_mbs=$(median <"$WORK/nginx.mbs")
echo "tcp echo ${MIB} MiB, median of $ROUNDS: kiv ${kiv_mbs} MB/s, nginx stream ${nginx_mbs} MB/s, ratio $(ratio "$kiv_mbs" "$nginx_mbs") (target >= 0.7)"

# ---- memory per idle session ----
# KiB of resident size per connection the process `pid` holds, over SESSIONS idle clients of
# `port`; counted by the descriptors it gained, once they stop growing.
per_session() { # port pid
    local port=$1 pid=$2 before fds0 after fds1 last=-1
    before=$(rss_kib "$pid")
    fds0=$(fds "$pid")
    mkfifo "$WORK/hold"
    "$BIN/front_client" idle "$port" "$SESSIONS" <"$WORK/hold" >"$WORK/idle.out" &
    local client=$!
    exec 4>"$WORK/hold"
    wait_for grep -q ready "$WORK/idle.out"
    for _ in $(seq 120); do
        fds1=$(fds "$pid")
        [ "$fds1" -eq "$last" ] && break
        last=$fds1
        sleep 0.5
    done
    after=$(rss_kib "$pid")
    exec 4>&-
    wait "$client" || true
    rm -f "$WORK/hold"
    awk -v a="$after" -v b="$before" -v n="$((fds1 - fds0))" \
        'BEGIN { if (n > 0) printf "%.1f (%d connections)", (a - b) / n, n; else print "n/a" }'
}
kiv_pid=$(cat /run/kiv/kiv.pid)
kiv_kib=$(per_session "$P_KIV" "$kiv_pid")
nginx_worker=$(pgrep -P "$(cat "$WORK/nginx.pid")" | head -1)
nginx_kib=$(per_session "$P_NGINX" "$nginx_worker")
echo "idle tcp sessions ($SESSIONS): kiv daemon ${kiv_kib} KiB each (target <= 24), nginx worker ${nginx_kib} KiB each"
