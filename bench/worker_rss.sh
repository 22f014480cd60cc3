#!/bin/bash
# Resident size each extra idle worker adds to the daemon, for one or more builds compared in
# interleaved rounds: as in lanes.sh's first section, a fresh daemon loads 10 and then 300
# workers of 2 `sleep` instances each, and (RSS(300) - RSS(10)) / 290 is read 3 s after the
# load (also of the anonymous part alone) and, unless EARLY_ONLY=1, again after 65 s, once the
# collector's series are full.
# Run inside scripts/sandbox.sh.
#   ROUNDS=3 bench/worker_rss.sh <kiv binary>...
# START_CONCURRENCY (workers_conf.sh) sets the load's limit on starts at once: 0 (none) by default.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: worker_rss.sh <kiv binary>..." >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d /tmp/kiv-bench-rss.XXXXXX)
export HOME="$WORK/home"
mkdir -p "$HOME"
KIVS=()
for k; do KIVS+=("$(readlink -f "$k")"); done
KIV=${KIVS[0]}
cleanup() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=bench/helpers.sh
source "$HERE/helpers.sh"
# shellcheck source=bench/workers_conf.sh
source "$HERE/workers_conf.sh"

for r in $(seq "$ROUNDS"); do
    for i in "${!KIVS[@]}"; do
        KIV=${KIVS[$i]}
        for n in 10 300; do
            measure_workers "$n" "${EARLY_ONLY:-0}"
            echo "$MEASURED_EARLY" >>"$WORK/early.$i.$n"
            echo "$MEASURED_LATE" >>"$WORK/late.$i.$n"
            echo "$MEASURED_ANON" >>"$WORK/anon.$i.$n"
        done
        per=$(per_worker "$(tail -1 "$WORK/early.$i.300")" "$(tail -1 "$WORK/early.$i.10")")
        late=$(per_worker "$(tail -1 "$WORK/late.$i.300")" "$(tail -1 "$WORK/late.$i.10")")
        anon=$(per_worker "$(tail -1 "$WORK/anon.$i.300")" "$(tail -1 "$WORK/anon.$i.10")")
        echo "$per" >>"$WORK/per.$i"; echo "$late" >>"$WORK/perlate.$i"; echo "$anon" >>"$WORK/peranon.$i"
        echo "round $r build $i (${KIVS[$i]}): $per KiB after 3 s (anonymous $anon), $late KiB after 65 s" >&2
    done
done
for i in "${!KIVS[@]}"; do
    printf '%s: %s KiB per extra idle worker after 3 s (anonymous %s), %s KiB after 65 s (median of %d rounds; 300 workers %s / %s KiB)\n' \
        "${KIVS[$i]}" "$(median <"$WORK/per.$i")" "$(median <"$WORK/peranon.$i")" "$(median <"$WORK/perlate.$i")" "$ROUNDS" \
        "$(median <"$WORK/early.$i.300")" "$(median <"$WORK/late.$i.300")"
done
