#!/bin/bash
# What the dashboard costs the daemon: 200 `sleep` workers loaded, 0, 1 and 8 WebSocket
# clients that log in as a browser does (dash_client). The daemon's CPU (task-clock of every
# thread over a window of WINDOW seconds) and the bytes a client receives a second,
# against a bare Beast WebSocket server (dash_baseline) sending the same messages, recorded
# from the daemon in this run, at the same rate. Each figure is the median of ROUNDS
# interleaved rounds; the spread (lowest..highest) shows how far one round can be trusted.
# Targets: 8 clients cost at most 2x one client above idle; a client costs the daemon at most
# 2x what it costs the bare server.
# Run inside scripts/sandbox.sh:  bench/dashboard.sh <path to kiv>
set -euo pipefail
KIV=$(readlink -f "${1:?usage: dashboard.sh <kiv binary>}")
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(readlink -f "$(dirname "$KIV")/../bench")
CLIENT="$BIN/dash_client"
BASELINE="$BIN/dash_baseline"
WINDOW=${WINDOW:-15}
ROUNDS=${ROUNDS:-5}
WORKERS=${WORKERS:-200}
PORT=${PORT:-16789}
PASSWORD=bench-dashboard-pw
for b in "$CLIENT" "$BASELINE"; do
    [ -x "$b" ] || { echo "dashboard: $b is not built (KIV_BENCH)" >&2; exit 1; }
done

# The daemon's settings go in /etc/kiv/kiv.conf, which only the sandbox's overlay may take.
[ "${KIV_IN_SANDBOX:-}" = 1 ] || { echo "dashboard: run it inside scripts/sandbox.sh" >&2; exit 1; }
[ ! -e /etc/kiv/kiv.conf ] || { echo "dashboard: /etc/kiv/kiv.conf exists already" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kiv-bench-dashboard.XXXXXX)
export HOME="$WORK/home"
mkdir -p "$HOME" /etc/kiv
# shellcheck source=bench/helpers.sh
source "$HERE/helpers.sh"
cleanup() {
    [ -n "${BASE_PID:-}" ] && kill "$BASE_PID" 2>/dev/null || true
    exec 5>&- 6<&- 2>/dev/null || true
    "$KIV" exit daemon >/dev/null 2>&1 || true
    rm -f /etc/kiv/kiv.conf
    rm -rf "$WORK"
}
trap cleanup EXIT

# The dashboard comes from the root configuration; no probe, so only the clients cost.
cat >/etc/kiv/kiv.conf <<C
daemon {
    gui_port $PORT;
    gui_password "$PASSWORD";
    gui_probe_targets "";
}
C
printf 'daemon {\n    start_concurrency 0;\n}\n' >"$WORK/load.conf"
for i in $(seq "$WORKERS"); do
    printf 'worker {\n    name w%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    log %s/w%d.log;\n    user root;\n    startup_grace 0;\n}\n' \
        "$i" "$WORK" "$WORK" "$i"
done >>"$WORK/load.conf"
"$KIV" exit daemon >/dev/null 2>&1 || true
"$KIV" load "$WORK/load.conf" >/dev/null
DAEMON=$(cat /run/kiv/kiv.pid)
until [ "$(pgrep -P "$DAEMON" | wc -l)" -ge "$WORKERS" ]; do sleep 0.1; done
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 300); do port_open "$PORT" && break; sleep 0.1; done
port_open "$PORT" || { echo "dashboard did not start on port $PORT" >&2; exit 1; }
# The collector's series fill up before anything is recorded or measured.
sleep 25

# What one client receives: the init message and ten ticks, for the baseline to send.
"$CLIENT" "$PORT" "$PASSWORD" 1 record "$WORK/messages" 11
"$BASELINE" "$WORK/messages" >"$WORK/base.port" &
BASE_PID=$!
for _ in $(seq 100); do [ -s "$WORK/base.port" ] && break; sleep 0.05; done
read -r BASE_PORT <"$WORK/base.port"

mkfifo "$WORK/cl.in" "$WORK/cl.out"
# One window: the CPU of `pid` while `n` clients of `port` are connected (0: none), in % of
# one processor (to CPU), and the bytes each client received a second (to BYTES).
window() { # pid port password n
    local pid=$1 port=$2 pw=$3 n=$4 c0 c1 t0 t1 b0=0 b1=0 ready m clpid
    if [ "$n" -gt 0 ]; then
        "$CLIENT" "$port" "$pw" "$n" <"$WORK/cl.in" >"$WORK/cl.out" &
        clpid=$!
        exec 5>"$WORK/cl.in" 6<"$WORK/cl.out"
        read -r ready <&6
        [ "$ready" = ready ] || { echo "dash_client did not get ready" >&2; exit 1; }
        sleep 2 # past the init message
        echo mark >&5
        read -r b0 m <&6
    fi
    t0=$(now_us)
    ms=$(cpu_ms_over "$pid" "$WINDOW")
    t1=$(now_us)
    if [ "$n" -gt 0 ]; then
        echo mark >&5
        read -r b1 m <&6
        exec 5>&- 6<&-
        wait "$clpid"
    fi
    CPU=$(awk -v ms="$ms" -v us=$((t1 - t0)) 'BEGIN { printf "%.4f", ms / (us / 1e3) * 100 }')
    BYTES=$(awk -v b=$((b1 - b0)) -v n="$n" -v us=$((t1 - t0)) \
        'BEGIN { printf "%.0f", (n > 0 ? b / n / (us / 1e6) : 0) }')
}

KINDS="kiv0 kiv1 kiv8 base0 base1 base8"
for k in $KINDS; do : >"$WORK/cpu.$k"; : >"$WORK/bytes.$k"; : >"$WORK/per.$k"; done
: >"$WORK/more.kiv"; : >"$WORK/more.base"
# Every other round takes the windows in reverse order, so that no kind is always the one
# that follows a busy window (or the one that opens the round).
for r in $(seq "$ROUNDS"); do
    order=$KINDS
    [ $((r % 2)) -eq 0 ] && order=$(echo "$KINDS" | tr ' ' '\n' | tac | tr '\n' ' ')
    for k in $order; do
        n=${k: -1}
        case $k in
        kiv*) window "$DAEMON" "$PORT" "$PASSWORD" "$n" ;;
        base*) window "$BASE_PID" "$BASE_PORT" - "$n" ;;
        esac
        echo "$CPU" >>"$WORK/cpu.$k"
        echo "$BYTES" >>"$WORK/bytes.$k"
    done
    # The costs of this round per client, against its own idle figure, and of each client
    # beyond the first.
    for s in kiv base; do
        idle=$(tail -1 "$WORK/cpu.${s}0")
        for n in 1 8; do
            awk -v a="$(tail -1 "$WORK/cpu.$s$n")" -v i="$idle" -v n="$n" \
                'BEGIN { printf "%.4f\n", (a - i) / n }' >>"$WORK/per.$s$n"
        done
        awk -v a="$(tail -1 "$WORK/cpu.${s}8")" -v b="$(tail -1 "$WORK/cpu.${s}1")" \
            'BEGIN { printf "%.4f\n", (a - b) / 7 }' >>"$WORK/more.$s"
    done
    echo "  round $r of $ROUNDS done" >&2
done

spread() { sort -n "$1" | awk '{a[NR]=$1} END { printf "%.3f..%.3f", a[1], a[NR] }'; }
med() { median <"$1"; }
echo "== dashboard: $WORKERS workers, ${WINDOW} s windows, $ROUNDS interleaved rounds =="
echo "  CPU in % of one processor (median, lowest..highest), bytes a client receives a second"
for k in $KINDS; do
    printf '  %-6s cpu %7.3f %%  (%s)   %8s B/s per client\n' "$k" "$(med "$WORK/cpu.$k")" \
        "$(spread "$WORK/cpu.$k")" "$(med "$WORK/bytes.$k")"
done
k1=$(med "$WORK/per.kiv1"); k8=$(med "$WORK/per.kiv8")
b1=$(med "$WORK/per.base1"); b8=$(med "$WORK/per.base8")
echo "  per client above idle: kiv $k1 % with 1, $k8 % with 8; bare server $b1 % with 1, $b8 % with 8"
echo "  (spread kiv 1: $(spread "$WORK/per.kiv1"), kiv 8: $(spread "$WORK/per.kiv8"))"
m1=$(med "$WORK/more.kiv"); m2=$(med "$WORK/more.base")
echo "  each client beyond the first: kiv $m1 % ($(spread "$WORK/more.kiv")), bare server $m2 % ($(spread "$WORK/more.base"))"
cost8=$(awk -v a="$k8" 'BEGIN { print a * 8 }')
row() { # what target measured
    awk -v w="$1" -v t="$2" -v m="$3" 'BEGIN {
        printf "  %-44s %-8s %-8s %s\n", w, "<= " t, (m == "n/a" ? m : sprintf("%.2f", m)),
            (m != "n/a" && m + 0 <= t + 0 ? "met" : "not met") }'
}
echo
printf '  %-44s %-8s %-8s %s\n' "target" "limit" "measured" ""
row "8 clients above idle / 1 client above idle" 2 "$(ratio "$cost8" "$k1")"
row "per client, kiv / bare server (1 client)" 2 "$(ratio "$k1" "$b1")"
row "per client, kiv / bare server (8 clients)" 2 "$(ratio "$k8" "$b8")"
row "each client beyond the first, kiv / bare server" 2 "$(ratio "$m1" "$m2")"
