#!/usr/bin/env bash
# Starts kiv on the demo configuration in examples/ and shows what runs.
set -euo pipefail
bin=$(readlink -f "${1:-build/release/src/kiv}")
here=$(cd "$(dirname "$0")/.." && pwd)
# The worker runs and logs in a scratch directory, never in the repository.
run=$(mktemp -d /tmp/kiv-demo.XXXXXX)
cp "$here/examples/clock.sh" "$run/"
conf=$run/demo.conf
sed -e "s|@DIR@|$run|g" -e "s|@USER@|$(id -un)|g" "$here/examples/demo.conf" >"$conf"
"$bin" --version
"$bin" load "$conf"
sleep 1
"$bin" list
cat <<MSG

kiv is running the demo worker "demo-clock" (configuration: $conf).
  $bin log demo-clock        its output
  $bin info demo-clock       its settings and children
  $bin stop demo-clock       stop it
  $bin exit daemon           stop everything and the daemon
MSG
