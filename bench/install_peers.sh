#!/bin/bash
# Installs the peers the benchmarks compare with, into a folder git ignores (pm2 from npm)
# or from Debian (supervisor, wrk). Runs before the sandbox, which has no network.
set -euo pipefail
PEERS="$(cd "$(dirname "$0")" && pwd)/peers"
apt_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null; }
if [ ! -x "$PEERS/node_modules/.bin/pm2" ]; then
    command -v npm >/dev/null || apt_install nodejs npm
    mkdir -p "$PEERS"
    npm install --silent --no-audit --no-fund --prefix "$PEERS" pm2 >/dev/null
fi
command -v supervisord >/dev/null || apt_install supervisor
command -v wrk >/dev/null || apt_install wrk
