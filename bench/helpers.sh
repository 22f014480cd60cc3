# Shell helpers the peer benchmarks share; source it after setting WORK (a scratch folder).
# Times come from $EPOCHREALTIME, so taking one forks nothing.

now_us() { echo "${EPOCHREALTIME/./}"; }
now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
median() { sort -n | awk '{a[NR]=$1} END { if (NR == 0) print 0; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The anonymous part of it: what the process itself allocated, without the pages of its code
# and libraries, which do not grow with its workload but whose resident share moves with the
# page cache by a few hundred KiB from one run to the next.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Milliseconds of CPU the process uses, every thread counted (also one that starts or ends
# meanwhile), while `sleep seconds` runs. Counted by the scheduler, not in 10 ms clock
# ticks, so a cost of a few milliseconds a window still shows.
cpu_ms_over() { # pid seconds
    perf stat -x, -e task-clock -p "$1" -- sleep "$2" 2>&1 >/dev/null |
        awk -F, '$3 == "task-clock" { v = $1 } END { print (v ~ /^[0-9.]+$/ ? v : 0) }'
}

# Thread count once it holds still over half a second (lane threads that went idle have left),
# or the last count after 30 s.
settled_threads() { # pid
    local a b
    for _ in $(seq 60); do
        a=$(threads "$1"); sleep 0.5; b=$(threads "$1")
        [ "$a" = "$b" ] && break
    done
    echo "$b"
}

# Runs each named command (a shell function or program, output discarded) once per round, in
# turn, after one warm-up run of each; the microseconds of every run go to $WORK/us.<name>,
# read back with `median_of <name>`. Interleaving spreads the machine's noise over all of them.
interleave_us() { # rounds name...
    local rounds=$1 name t0
    shift
    for name; do "$name" >/dev/null 2>&1 || true; : >"$WORK/us.$name"; done
    for _ in $(seq "$rounds"); do
        for name; do
            t0=${EPOCHREALTIME/./}
            "$name" >/dev/null 2>&1 || true
            echo $(( ${EPOCHREALTIME/./} - t0 )) >>"$WORK/us.$name"
        done
    done
}
median_of() { median <"$WORK/us.$1"; }
