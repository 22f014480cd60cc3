#!/usr/bin/env bash
# Starts kiv on the demo configuration in examples/.
set -euo pipefail
bin=${1:-build/release/kiv}
"$bin" --version
