#!/usr/bin/env bash
# Starts a kiv daemon on the demo configuration in examples/ (a worker and the dashboard) and
# shows what runs and where the dashboard is. Nothing it starts talks beyond this host.
set -euo pipefail
bin=$(readlink -f "${1:-build/release/src/kiv}")
here=$(cd "$(dirname "$0")/.." && pwd)
uid=$(id -u)

# The demo needs a daemon of its own: one already running keeps the settings it has, and its
# dashboard's latency probe may reach public hosts.
if [ "$uid" = 0 ]; then
    sock=/run/kiv/kiv.sock
elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    sock=$XDG_RUNTIME_DIR/kiv/kiv.sock
else
    sock=/tmp/kiv-$uid/kiv.sock
fi
if ss -Hxl | awk -v s="$sock" '$5 == s { found = 1 } END { exit !found }'; then
    echo "A kiv daemon is already running ($sock). The demo starts its own: stop that one"
    echo "first with  $bin exit daemon"
    exit 1
fi
# The system-wide file is merged over the demo's own settings.
if [ -r /etc/kiv/kiv.conf ] && grep -q 'gui_' /etc/kiv/kiv.conf; then
    echo "/etc/kiv/kiv.conf sets dashboard keys, which would override the demo's; not starting"
    exit 1
fi
port=6789
while [ -n "$(ss -Htln "sport = :$port")" ]; do port=$((port + 1)); done

# The worker runs and logs in a scratch directory, never in the repository. No demo daemon of
# this user runs (checked above), so folders of earlier demos are left-overs: they go first.
find /tmp -maxdepth 1 -name 'kiv-demo.*' -type d -user "$uid" -exec rm -rf {} + 2>/dev/null || true
run=$(mktemp -d /tmp/kiv-demo.XXXXXX)
chmod 755 "$run"
cp "$here/examples/clock.sh" "$run/"
mkdir -p "$run/dot-kiv"
conf=$run/dot-kiv/config.conf
sed -e "s|@DIR@|$run|g" -e "s|@USER@|$(id -un)|g" -e "s|@PORT@|$port|g" \
    "$here/examples/demo.conf" >"$conf"

# The daemon reads its root configuration from ~/.kiv/config.conf. An ordinary user's daemon
# takes the home from HOME; root's comes from the user database, so for root the demo's
# directory is mounted over that folder in a mount namespace of the daemon's own, and the
# machine's files stay untouched.
"$bin" --version
if [ "$uid" = 0 ]; then
    home=$(getent passwd 0 | cut -d: -f6)
    mkdir -p "${home:-/root}/.kiv"
    unshare --mount --propagation private \
        sh -c 'mount --bind "$1" "$2" && exec "$3" version >/dev/null' sh \
        "$run/dot-kiv" "${home:-/root}/.kiv" "$bin"
else
    mkdir -p "$run/home"
    ln -s "$run/dot-kiv" "$run/home/.kiv"
    HOME=$run/home "$bin" version >/dev/null
fi
# The scratch directory lives as long as the demo's daemon: a watcher in a session of its own
# removes it once the daemon has ended, however it ended. The daemon is known by its pid and
# start time (a pid is reused), and one that has ended but is not yet reaped counts as ended.
watch_daemon() {
    field() { awk -v n="$2" '{ sub(/.*\) /, ""); split($0, f, " "); print f[n] }' "/proc/$1/stat" 2>/dev/null; }
    local start
    start=$(field "$1" 20)
    while [ -n "$start" ] && [ "$(field "$1" 20)" = "$start" ] && [ "$(field "$1" 1)" != Z ]; do
        sleep 1
    done
    rm -rf "$2"
}
if [ "$uid" = 0 ]; then pidfile=/run/kiv/kiv.pid; else pidfile=$run/dot-kiv/kiv.pid; fi
if pid=$(cat "$pidfile" 2>/dev/null) && [ -n "$pid" ]; then
    setsid bash -c "$(declare -f watch_daemon); watch_daemon \"\$@\"" watch "$pid" "$run" \
        </dev/null >/dev/null 2>&1 &
fi
# The root configuration is loaded in the background: the dashboard starts before its workers.
for _ in $(seq 100); do
    "$bin" list 2>/dev/null | grep -q demo-clock && break
    sleep 0.1
done
sleep 1
"$bin" list
"$bin" gui
cat <<MSG

kiv is running the demo worker "demo-clock" and the dashboard (configuration: $conf).
  $bin log demo-clock        its output
  $bin info demo-clock       its settings and children
  $bin stop demo-clock       stop it
  $bin exit daemon           stop everything and the daemon
MSG
