# Shell helpers for the benchmarks that run kiv with many `sleep` workers; source it after
# helpers.sh, with KIV (the binary) and WORK (a scratch folder) set.

kiv_pid() { cat /run/kiv/kiv.pid; }
children_of() { pgrep -P "$1" | wc -l; }

kiv_fresh() {
    "$KIV" exit daemon >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -S /run/kiv/kiv.sock ] || break; sleep 0.05; done
    "$KIV" version >/dev/null
    "$KIV" list >/dev/null
}

# A configuration of n workers of `instances` sleep children each, loaded with no limit on
# starts at once unless START_CONCURRENCY says otherwise ("default": the daemon's own).
kiv_conf() { # n instances file
    local i sc=${START_CONCURRENCY:-0}
    {
        [ "$sc" = default ] || { echo "daemon {"; echo "    start_concurrency $sc;"; echo "}"; }
        for i in $(seq "$1"); do
            printf 'worker {\n    name w%d;\n    exec /bin/sleep;\n    params 100000;\n    path %s;\n    log %s/w%d.log;\n    user root;\n    instances %d;\n    startup_grace 0;\n}\n' \
                "$i" "$WORK" "$WORK" "$i" "$2"
        done
    } >"$3"
}

wait_children() { # pid count
    local t0; t0=$(now_ms)
    until [ "$(children_of "$1")" -ge "$2" ]; do
        sleep 0.02
        if [ $(( $(now_ms) - t0 )) -gt 300000 ]; then
            echo "gave up waiting for $2 children" >&2
            return 1
        fi
    done
}

# KiB each of the 290 workers between a 10- and a 300-worker daemon adds: (at300 - at10) / 290.
per_worker() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 290 }'; }

# A fresh daemon loads n workers of 2 instances (none for 0) and waits until all run. Sets
# MEASURED_THREADS, MEASURED_EARLY (KiB resident) and MEASURED_ANON (its anonymous part) 3 s
# after the load and, unless `early_only` is 1 or n is 0, MEASURED_LATE and MEASURED_ANON_LATE
# once the collector's 60-second series are full (65 s): the first figure alone leaves out
# most of what the per-second series hold in steady state.
measure_workers() { # n early_only
    local n=$1 pid t0
    kiv_fresh
    pid=$(kiv_pid)
    if [ "$n" -gt 0 ]; then
        kiv_conf "$n" 2 "$WORK/n$n.conf"
        "$KIV" load "$WORK/n$n.conf" >/dev/null
        wait_children "$pid" $(( 2 * n ))
    fi
    t0=$(now_ms)
    sleep 3
    MEASURED_THREADS=$(settled_threads "$pid")
    MEASURED_EARLY=$(rss_kib "$pid")
    MEASURED_ANON=$(anon_kib "$pid")
    MEASURED_LATE=0 MEASURED_ANON_LATE=0
    if [ "$n" -gt 0 ] && [ "${2:-0}" != 1 ]; then
        sleep $(( 65 - ($(now_ms) - t0) / 1000 ))
        MEASURED_LATE=$(rss_kib "$pid")
        MEASURED_ANON_LATE=$(anon_kib "$pid")
    fi
}
