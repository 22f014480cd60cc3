#!/usr/bin/env bash
# Style and static checks.
#  - clang-format (the checked-in .clang-format) over every tracked C and C++ source;
#  - clang-tidy (the checked-in .clang-tidy) over the .cpp files changed between a base commit
#    and the working tree that the compile database knows.
# The base is $KIV_LINT_BASE when set, else the newest commit at least a day older than HEAD
# (so a run checks the files of the current working day), else the root commit.
# The compile database is $KIV_LINT_BUILD/compile_commands.json (default build/asan).
# Prints every finding and exits non-zero when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
build=${KIV_LINT_BUILD:-build/asan}
jobs=$(nproc)
status=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# Formatting: tracked files only, so build trees and scratch files never count.
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' >"$tmp/sources"
if ! xargs -0 -r clang-format --dry-run -Werror <"$tmp/sources"; then
    echo "lint: clang-format found unformatted sources (clang-format -i FILE fixes them)" >&2
    status=1
fi

if [[ -n ${KIV_LINT_BASE:-} ]]; then
    base=$KIV_LINT_BASE
else
    head_time=$(git show -s --format=%ct HEAD)
    base=$(git rev-list -1 --before="$((head_time - 86400)) +0000" HEAD)
    [[ -n $base ]] || base=$(git rev-list --max-parents=0 HEAD | tail -n 1)
fi

if [[ ! -f $build/compile_commands.json ]]; then
    echo "lint: $build/compile_commands.json is missing (configure $build first)" >&2
    exit 1
fi

# clang-tidy reads the commands with clang's driver: a flag only gcc knows would stop every
# file, so tidy gets a copy of the database without the flags clang refuses.
cp "$build/compile_commands.json" "$tmp/compile_commands.json"
grep -o ' -[fm][^ "]*' "$tmp/compile_commands.json" | sort -u >"$tmp/flags" || true
while read -r flag; do
    if ! clang++ -fsyntax-only "$flag" -x c++ /dev/null 2>/dev/null; then
        literal=$(printf '%s' "$flag" | sed 's/[][\.*^$|]/\\&/g')
        sed -i "s| $literal\([ \"]\)|\1|g" "$tmp/compile_commands.json"
    fi
done <"$tmp/flags"

# Changed = differs from the base in the working tree, or new and not yet added.
{
    git -c core.quotePath=false diff --name-only --diff-filter=d "$base" -- '*.cpp'
    git -c core.quotePath=false ls-files --others --exclude-standard -- '*.cpp'
} | sort -u >"$tmp/changed"
: >"$tmp/tidy"
while read -r file; do
    if grep -qF "\"file\": \"$root/$file\"" "$tmp/compile_commands.json"; then
        printf '%s\0' "$file" >>"$tmp/tidy"
    fi
done <"$tmp/changed"

count=$(tr -cd '\0' <"$tmp/tidy" | wc -c)
echo "lint: clang-tidy on $count changed file(s) since $(git rev-parse --short "$base")"
if ((count > 0)); then
    mkdir "$tmp/out"
    # Each job keeps its output in a file of its own so that parallel reports never interleave.
    export tmp
    if ! xargs -0 -n 1 -P "$jobs" bash -c '
        out=$tmp/out/$(printf "%s" "$1" | tr / _)
        clang-tidy -p "$tmp" --quiet --extra-arg=-Wno-unknown-warning-option "$1" >"$out" 2>&1' \
        _ <"$tmp/tidy"; then
        status=1
    fi
    for out in "$tmp"/out/*; do
        awk '!/^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?generated\.$/' "$out"
    done
fi

if ((status != 0)); then
    echo "lint: failed" >&2
fi
exit "$status"
