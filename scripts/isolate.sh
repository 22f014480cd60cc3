#!/usr/bin/env bash
# Runs one test in a sandbox of its own (see sandbox.sh), also when the whole run already
# is in one: each test then has its own /run, /etc, /tmp, network and pid space, so tests
# that start a daemon run side by side instead of one at a time.
exec env -u KIV_IN_SANDBOX "$(dirname "$0")/sandbox.sh" "$@"
