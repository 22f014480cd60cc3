#!/bin/bash
# The listeners against nginx's stream proxy, measured in the same run:
#  - raw TCP echo throughput (MB/s, medians of interleaved rounds) through a kiv "tcp"
#    listener and through nginx `stream` to the same backend process (bench/front_backend: a
#    kiv child that echoes its sessions' data, and a plain echo server on a port);
#  - the daemon's resident size per idle TCP session over SESSIONS sessions (target 24 KiB),
#    per pending HTTP request head (24 KiB) and per idle TLS session (96 KiB), each beside
#    nginx's for the same kind of connection (a stream proxy, an http server reading heads, a
#    stream proxy under TLS). An nginx proxy holds two descriptors per session.
# Run inside scripts/sandbox.sh with nginx and libnginx-mod-stream installed (make bench).
#   bench/front_peers.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: front_peers.sh <kiv binary>}")
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
ROUNDS=${ROUNDS:-5}
MIB=${MIB:-256}
SESSIONS=${SESSIONS:-10000}
PARTS=${PARTS:-throughput,memory} # either or both
NGINX=${NGINX:-/usr/sbin/nginx}
MODULE=${MODULE:-/usr/lib/nginx/modules/ngx_stream_module.so}
P_KIV=19001 P_NGINX=19002 P_BACKEND=19100
P_KIV_TLS=19003 P_NGINX_TLS=19004 P_NGINX_HTTP=19005 P_TLS_BACKEND=19101 P_HEADS_BACKEND=19102
# Listeners for the heads: a listener shortens the head deadline above 256 pending heads and
# refuses them above 2048, so SESSIONS heads are spread below the first bound.
HEAD_LISTENERS=$(((SESSIONS + 249) / 250))
P_HEADS_FIRST=19200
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
cd "$WORK" # the workers' directory, where their logs go
head_servers=()
head_ports=""
for i in $(seq 0 $((HEAD_LISTENERS - 1))); do
    head_servers+=(-server "http://127.0.0.1:$((P_HEADS_FIRST + i))")
    head_ports+="${head_ports:+,}$((P_HEADS_FIRST + i))"
done
# Each memory figure is taken from freshly started processes, so that memory freed by an
# earlier row does not hide what the next one takes.
start_kiv() {
    "$KIV" run "$BIN/front_backend" "$P_BACKEND" -name be -server "tcp://127.0.0.1:$P_KIV" >/dev/null
    wait_for answers "$P_KIV"
    wait_for answers "$P_BACKEND"
    # The TLS worker generates its certificate pair; nginx serves the same one.
    "$KIV" run "$BIN/front_backend" "$P_TLS_BACKEND" -name tls -server "tcp://127.0.0.1:$P_KIV_TLS" \
        --tls -tls_cert "$WORK/tls.crt" -tls_key "$WORK/tls.key" >/dev/null
    "$KIV" run "$BIN/front_backend" "$P_HEADS_BACKEND" -name heads "${head_servers[@]}" >/dev/null
    wait_for answers "$P_KIV_TLS"
    wait_for answers "$((P_HEADS_FIRST + HEAD_LISTENERS - 1))"
    wait_for test -s "$WORK/tls.key"
}
start_nginx() {
    mkdir -p "$WORK/nginx-tmp"
    "$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
    wait_for answers "$P_NGINX"
}
restart_both() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    kill "$(cat "$WORK/nginx.pid")"
    wait_for test ! -e "$WORK/nginx.pid"
    start_kiv
    start_nginx
}
start_kiv
cat >"$WORK/nginx.conf" <<CONF
load_module $MODULE;
worker_processes 1;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 30000; }
stream {
    server { listen 127.0.0.1:$P_NGINX; proxy_pass 127.0.0.1:$P_BACKEND; }
    server {
        listen 127.0.0.1:$P_NGINX_TLS ssl;
        ssl_certificate $WORK/tls.crt;
        ssl_certificate_key $WORK/tls.key;
        proxy_pass 127.0.0.1:$P_TLS_BACKEND;
    }
}
http {
    access_log off;
    client_header_timeout 60s;
    client_body_temp_path $WORK/nginx-tmp/body;
    proxy_temp_path $WORK/nginx-tmp/proxy;
    fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
    scgi_temp_path $WORK/nginx-tmp/scgi;
    server { listen 127.0.0.1:$P_NGINX_HTTP; return 204; }
}
CONF

start_nginx

# ---- throughput ----
if [[ $PARTS == *throughput* ]]; then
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
fi

# ---- memory per idle session ----
# KiB of resident size per session the process `pid` holds, over SESSIONS idle clients of
# `ports` made in client mode `mode`; counted by the descriptors it gained (`per` for each
# session), once they stop growing.
per_session() { # mode ports pid per
    local mode=$1 ports=$2 pid=$3 per=$4 before fds0 after fds1 last=-1
    before=$(rss_kib "$pid")
    fds0=$(fds "$pid")
    mkfifo "$WORK/hold"
    "$BIN/front_client" "$mode" "$ports" "$SESSIONS" <"$WORK/hold" >"$WORK/idle.out" &
    local client=$!
    exec 4>"$WORK/hold"
    # TLS handshakes one after another take a while: up to two minutes.
    for _ in $(seq 1200); do grep -q ready "$WORK/idle.out" && break; sleep 0.1; done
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
    awk -v a="$after" -v b="$before" -v n="$(((fds1 - fds0) / per))" \
        'BEGIN { if (n > 0) printf "%.1f (%d sessions)", (a - b) / n, n; else print "n/a" }'
}
memory_row() { # label target client-mode kiv-ports nginx-port nginx-descriptors-per-session
    restart_both
    local kiv_kib nginx_kib
    kiv_kib=$(per_session "$3" "$4" "$(cat /run/kiv/kiv.pid)" 1)
    nginx_kib=$(per_session "$3" "$5" "$(pgrep -P "$(cat "$WORK/nginx.pid")" | head -1)" "$6")
    echo "$1 ($SESSIONS): kiv daemon ${kiv_kib} KiB each (target <= $2), nginx worker ${nginx_kib} KiB each"
}
[[ $PARTS == *memory* ]] || exit 0
memory_row "idle tcp sessions" 24 idle "$P_KIV" "$P_NGINX" 2
memory_row "pending http heads" 24 heads "$head_ports" "$P_NGINX_HTTP" 1
memory_row "idle tls sessions" 96 tls "$P_KIV_TLS" "$P_NGINX_TLS" 2
