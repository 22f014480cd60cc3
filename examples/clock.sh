#!/bin/sh
# Demo worker: prints the time every few seconds, and its instance number.
while true; do
    echo "tick from instance ${KIV_INSTANCE:-0}: $(date '+%H:%M:%S')"
    sleep 5
done
