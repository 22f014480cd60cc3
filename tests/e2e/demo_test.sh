#!/usr/bin/env bash
# `make run` as a user meets it: the demo script starts the daemon on the demo configuration,
# both instances run, an instance that is killed comes back, and the dashboard it names answers
# with its login page, its latency probe aimed at this host only.
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
trap '"$bin" exit daemon >/dev/null 2>&1 || true' EXIT
out=$("$here/scripts/demo.sh" "$bin" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# The children of the demo worker, by their command line.
pids() { pgrep -f 'kiv-demo\..*/clock\.sh' | sort; }
waitfor() { # description, condition...
    local what=$1; shift
    for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
    echo "timed out waiting for $what"; exit 1
}
two() { [ "$(pids | wc -l)" -eq 2 ]; }
waitfor "two demo instances" two
victim=$(pids | head -1)
kill -KILL "$victim"
replaced() { two && ! pids | grep -qx "$victim"; }
waitfor "the killed instance to be restarted" replaced
echo "demo: killed instance $victim was restarted"

# The dashboard: the URL the demo shows serves the login page.
url=$(grep -o 'http://localhost:[0-9]*' <<<"$out" | head -1)
[ -n "$url" ] || { echo "the demo shows no dashboard URL"; exit 1; }
port=${url##*:}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
page=$(timeout 10 cat <&3 || true)
exec 3<&-
grep -q 'KIV — Login' <<<"$page" || { echo "no login page at $url:"; echo "$page"; exit 1; }
conf=$(grep -o 'configuration: [^)]*' <<<"$out" | cut -d' ' -f2)
targets=$(sed -n 's/^ *gui_probe_targets "\(.*\)";/\1/p' "$conf")
[ -n "$targets" ] || { echo "no probe targets in $conf"; exit 1; }
for t in ${targets//,/ }; do
    case ${t#*=} in
    127.*) ;;
    *) echo "probe target $t leaves this host"; exit 1 ;;
    esac
done
echo "demo: dashboard at $url, probing $targets"

# Once the demo's daemon has ended, its scratch folder goes too.
scratch=${conf%/dot-kiv/config.conf}
[ -d "$scratch" ] || { echo "no scratch folder $scratch"; exit 1; }
"$bin" exit daemon >/dev/null
gone() { [ ! -e "$scratch" ]; }
waitfor "the demo's scratch folder to be removed" gone
echo "demo: $scratch removed after the daemon ended"
