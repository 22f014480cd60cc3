#!/bin/bash
# The listeners against nginx's stream proxy, measured in the same run:
#  - raw TCP echo throughput (MB/s, medians of interleaved rounds) through a kiv "tcp"
#    listener and through nginx `stream` to the same backend process (bench/front_backend: a
#    kiv child that echoes its sessions' data, and a plain echo server on a port);
#  - the daemon's resident size per idle TCP session over SESSIONS sessions (target 24 KiB),
#    per pending HTTP request head (24 KiB) and per idle TLS session (96 KiB), each beside
#    nginx's for the same kind of connection (a stream proxy, an http server reading heads, a
#    stream proxy under TLS). An nginx proxy holds two descriptors per session;
#  - HTTP requests/s (wrk, medians of interleaved rounds) through kiv "http" listeners with
#    1, 4 and 8 children and through nginx's http proxy to 1, 4 and 8 upstream backends (the
#    same program serving HTTP, upstream keep-alive, no access log), plain and TLS, with
#    `Connection: close` and keep-alive (kiv answers every request with Connection: close);
#  - the WebSocket echo round trip (median) through both, and the daemon's resident size per
#    idle WebSocket session (target 24 KiB, 96 KiB under TLS) beside nginx's.
# Run inside scripts/sandbox.sh with nginx and libnginx-mod-stream installed (make bench).
#   bench/front_peers.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: front_peers.sh <kiv binary>}")
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
ROUNDS=${ROUNDS:-5}
MIB=${MIB:-256}
SESSIONS=${SESSIONS:-10000}
PARTS=${PARTS:-throughput,memory,http,ws} # any of them
HTTP_ROUNDS=${HTTP_ROUNDS:-3}
WRK_SECONDS=${WRK_SECONDS:-3}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-32}
WS_TRIPS=${WS_TRIPS:-2000}
# nginx gets as many worker processes as the daemon has I/O threads (between 2 and 4).
NGINX_WORKERS=${NGINX_WORKERS:-$(n=$(nproc); echo $((n < 2 ? 2 : n > 4 ? 4 : n)))}
NGINX=${NGINX:-/usr/sbin/nginx}
# The protocol versions kiv's listeners accept. nginx 1.22 leaves TLS 1.3 out by default,
# and a TLS 1.2 resumption needs no key exchange: against that, kiv's TLS 1.3 handshakes
# would be measured against cheaper ones.
NGINX_TLS_PROTOCOLS="TLSv1.2 TLSv1.3"
MODULE=${MODULE:-/usr/lib/nginx/modules/ngx_stream_module.so}
P_KIV=19001 P_NGINX=19002 P_BACKEND=19100
P_KIV_TLS=19003 P_NGINX_TLS=19004 P_NGINX_HTTP=19005 P_TLS_BACKEND=19101 P_HEADS_BACKEND=19102
# Listeners for the heads: a listener shortens the head deadline above 256 pending heads and
# refuses them above 2048, so SESSIONS heads are spread below the first bound.
HEAD_LISTENERS=$(((SESSIONS + 249) / 250))
P_HEADS_FIRST=19200
# http rows: kiv at P_HTTP+n (plain) and P_HTTPS+n (TLS) with n children, nginx at
# P_NGINX_H+n and P_NGINX_HS+n to n of the backends serving from P_SERVE+1 on.
P_HTTP=19300 P_HTTPS=19310 P_NGINX_H=19400 P_NGINX_HS=19410 P_SERVE=19500
CHILDREN="1 4 8"
WORK=$(mktemp -d /tmp/kiv-bench-front.XXXXXX)
export HOME="$WORK/home"
mkdir -p "$HOME"
ulimit -n "$(ulimit -Hn)" # each side of 10 000 sessions holds as many descriptors

serve_pids=()
cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    [ -f "$WORK/nginx-http.pid" ] && kill "$(cat "$WORK/nginx-http.pid")" 2>/dev/null || true
    for p in "${serve_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END { if (NR == 0) print 0; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Summed over the processes named (an nginx with several workers).
rss_kib() { local p t=0; for p; do t=$((t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
fds() { local p t=0; for p; do t=$((t + $(ls "/proc/$p/fd" | wc -l))); done; echo "$t"; }
# Runs `front_client MODE PORT AMOUNT` against kiv's port and nginx's in turn, ROUNDS times;
# prints the medians of what the runs printed, kiv's first.
interleaved_client() { # mode kiv-port nginx-port amount
    : >"$WORK/runs.kiv"
    : >"$WORK/runs.nginx"
    for _ in $(seq "$ROUNDS"); do
        "$BIN/front_client" "$1" "$2" "$4" >>"$WORK/runs.kiv"
        "$BIN/front_client" "$1" "$3" "$4" >>"$WORK/runs.nginx"
    done
    echo "$(median <"$WORK/runs.kiv") $(median <"$WORK/runs.nginx")"
}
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
        ssl_protocols $NGINX_TLS_PROTOCOLS;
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
"$BIN/front_client" echo "$P_KIV" 16 >/dev/null # warm-up
"$BIN/front_client" echo "$P_NGINX" 16 >/dev/null
read -r kiv_mbs nginx_mbs < <(interleaved_client echo "$P_KIV" "$P_NGINX" "$MIB")
echo "tcp echo ${MIB} MiB, median of $ROUNDS: kiv ${kiv_mbs} MB/s, nginx stream ${nginx_mbs} MB/s, ratio $(ratio "$kiv_mbs" "$nginx_mbs") (target >= 0.7)"
fi

# ---- memory per idle session ----
# KiB of resident size per session the process `pid` holds, over SESSIONS idle clients of
# `ports` made in client mode `mode`; counted by the descriptors it gained (`per` for each
# session), once they stop growing.
per_session() { # mode ports pids per  (pids: one or several separated by commas)
    local mode=$1 ports=$2 per=$4 before fds0 after fds1 last=-1 pid
    IFS=, read -ra pid <<<"$3"
    before=$(rss_kib "${pid[@]}")
    fds0=$(fds "${pid[@]}")
    mkfifo "$WORK/hold"
    "$BIN/front_client" "$mode" "$ports" "$SESSIONS" <"$WORK/hold" >"$WORK/idle.out" &
    local client=$!
    exec 4>"$WORK/hold"
    # TLS handshakes one after another take a while: up to two minutes.
    for _ in $(seq 1200); do grep -q ready "$WORK/idle.out" && break; sleep 0.1; done
    for _ in $(seq 120); do
        fds1=$(fds "${pid[@]}")
        [ "$fds1" -eq "$last" ] && break
        last=$fds1
        sleep 0.5
    done
    after=$(rss_kib "${pid[@]}")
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
if [[ $PARTS == *memory* ]]; then
memory_row "idle tcp sessions" 24 idle "$P_KIV" "$P_NGINX" 2
memory_row "pending http heads" 24 heads "$head_ports" "$P_NGINX_HTTP" 1
memory_row "idle tls sessions" 96 tls "$P_KIV_TLS" "$P_NGINX_TLS" 2
fi
[[ $PARTS == *http* || $PARTS == *ws* ]] || exit 0

# ---- http and ws: kiv workers of 1, 4 and 8 children against nginx's http proxy ----
answers_200() { # port [https]
    [ "$(curl -sk -o /dev/null -w '%{http_code}' "${2:-http}://127.0.0.1:$1/")" = 200 ]
}
start_http_kiv() {
    local n
    for n in $CHILDREN; do
        "$KIV" run "$BIN/front_backend" 0 -name "h$n" -instances "$n" \
            -server "http://127.0.0.1:$((P_HTTP + n))" >/dev/null
        "$KIV" run "$BIN/front_backend" 0 -name "s$n" -instances "$n" \
            -server "http://127.0.0.1:$((P_HTTPS + n))" \
            --tls -tls_cert "$WORK/s$n.crt" -tls_key "$WORK/s$n.key" >/dev/null
    done
    for n in $CHILDREN; do
        wait_for answers_200 "$((P_HTTP + n))"
        wait_for answers_200 "$((P_HTTPS + n))" https
    done
}
if [ ${#serve_pids[@]} -eq 0 ]; then
    for i in $(seq 8); do
        "$BIN/front_backend" serve "$((P_SERVE + i))" &
        serve_pids+=($!)
    done
fi
upstreams=""
servers=""
for n in $CHILDREN; do
    upstreams+="    upstream be$n {"
    for i in $(seq "$n"); do upstreams+=" server 127.0.0.1:$((P_SERVE + i));"; done
    upstreams+=" keepalive 64; }"$'\n'
    servers+="    server { listen 127.0.0.1:$((P_NGINX_H + n)); location / { proxy_pass http://be$n; } }"$'\n'
    servers+="    server { listen 127.0.0.1:$((P_NGINX_HS + n)) ssl; location / { proxy_pass http://be$n; } }"$'\n'
done
start_http_kiv
# One certificate pair for every TLS server of nginx: the one kiv made for its first worker.
cat >"$WORK/nginx-http.conf" <<CONF
worker_processes $NGINX_WORKERS;
daemon on;
pid $WORK/nginx-http.pid;
error_log $WORK/nginx-http-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 30000; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx-tmp/body;
    proxy_temp_path $WORK/nginx-tmp/proxy;
    fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
    scgi_temp_path $WORK/nginx-tmp/scgi;
    ssl_certificate $WORK/s1.crt;
    ssl_certificate_key $WORK/s1.key;
    ssl_protocols $NGINX_TLS_PROTOCOLS;
    # Upstream keep-alive for requests, the upgrade passed on for WebSocket sessions.
    map \$http_upgrade \$connection_upgrade { default upgrade; '' ''; }
    proxy_http_version 1.1;
    proxy_set_header Upgrade \$http_upgrade;
    proxy_set_header Connection \$connection_upgrade;
$upstreams$servers}
CONF
start_nginx_http() {
    "$NGINX" -p "$WORK" -c "$WORK/nginx-http.conf"
    wait_for answers_200 "$((P_NGINX_H + 1))"
}
start_nginx_http

if [[ $PARTS == *http* ]]; then
# Both sides must negotiate the same TLS version for the tls rows to compare like with like.
tls_version() {
    openssl s_client -brief -connect "127.0.0.1:$1" </dev/null 2>&1 |
        awk -F': ' '/^Protocol version/ {print $2; exit}'
}
echo "tls protocol negotiated: kiv $(tls_version "$((P_HTTPS + 1))"), nginx $(tls_version "$((P_NGINX_HS + 1))")"
# requests/s of one wrk run: target label, close or keep, port, scheme
wrk_rps() {
    local hdr=()
    [ "$1" = close ] && hdr=(-H "Connection: close")
    wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${WRK_SECONDS}s" "${hdr[@]}" "$3://127.0.0.1:$2/" |
        awk '/^Requests\/sec:/ {print $2}'
}
configs=()
for conn in close keep; do
    for scheme in http https; do
        for n in $CHILDREN; do configs+=("$conn:$scheme:$n"); done
    done
done
for c in "${configs[@]}"; do : >"$WORK/rps.kiv.$c"; : >"$WORK/rps.nginx.$c"; done
for round in $(seq 0 "$HTTP_ROUNDS"); do # round 0 warms up
    for c in "${configs[@]}"; do
        IFS=: read -r conn scheme n <<<"$c"
        kiv_port=$((P_HTTP + n)) nginx_port=$((P_NGINX_H + n))
        [ "$scheme" = https ] && kiv_port=$((P_HTTPS + n)) nginx_port=$((P_NGINX_HS + n))
        k=$(wrk_rps "$conn" "$kiv_port" "$scheme")
        g=$(wrk_rps "$conn" "$nginx_port" "$scheme")
        [ "$round" -gt 0 ] && { echo "$k" >>"$WORK/rps.kiv.$c"; echo "$g" >>"$WORK/rps.nginx.$c"; }
    done
done
for c in "${configs[@]}"; do
    IFS=: read -r conn scheme n <<<"$c"
    target="n/a"
    [ "$conn:$scheme" = close:http ] && target=">= 1.0"
    [ "$conn:$scheme" = keep:http ] && target=">= 0.75"
    [ "$conn:$scheme" = close:https ] && target=">= 0.9"
    k=$(median <"$WORK/rps.kiv.$c")
    g=$(median <"$WORK/rps.nginx.$c")
    label=$([ "$conn" = close ] && echo "Connection: close" || echo "keep-alive")
    echo "http $([ "$scheme" = https ] && echo tls || echo plain) $label, $n children, median of $HTTP_ROUNDS: kiv $k req/s, nginx $g req/s, ratio $(ratio "$k" "$g") (target $target)"
done
fi

[[ $PARTS == *ws* ]] || exit 0
read -r kiv_us nginx_us < <(interleaved_client wsecho "$((P_HTTP + 1))" "$((P_NGINX_H + 1))" "$WS_TRIPS")
echo "ws echo round trip, median of $ROUNDS medians of $WS_TRIPS: kiv ${kiv_us} us, nginx ${nginx_us} us, ratio $(ratio "$kiv_us" "$nginx_us") (target <= 1.2)"

ws_memory_row() { # label target client-mode kiv-port nginx-port
    restart_both
    start_http_kiv
    kill "$(cat "$WORK/nginx-http.pid")"
    wait_for test ! -e "$WORK/nginx-http.pid"
    start_nginx_http
    local kiv_kib nginx_kib workers
    kiv_kib=$(per_session "$3" "$4" "$(cat /run/kiv/kiv.pid)" 1)
    workers=$(pgrep -P "$(cat "$WORK/nginx-http.pid")" | paste -sd,)
    nginx_kib=$(per_session "$3" "$5" "$workers" 2)
    echo "$1 ($SESSIONS): kiv daemon ${kiv_kib} KiB each (target <= $2), nginx workers ${nginx_kib} KiB each"
}
ws_memory_row "idle ws sessions" 24 ws "$((P_HTTP + 1))" "$((P_NGINX_H + 1))"
ws_memory_row "idle tls ws sessions" 96 wss "$((P_HTTPS + 1))" "$((P_NGINX_HS + 1))"
