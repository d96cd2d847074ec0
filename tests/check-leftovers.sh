#!/bin/sh
# Names every process that a test run left running, and ends it: those whose environment carries the
# run's mark (VELMORA_TEST_RUN=MARK), which every process the run started inherits, servers and
# daemons included. A Wine server's programs end a moment after the server has gone: they are given
# up to 30 s to go by themselves.
#   check-leftovers.sh MARK          (run it without the mark in its own environment)
set -u
mark=VELMORA_TEST_RUN=$1

marked() {
    grep -lxzF "$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

waited=0
pids=$(marked)
while [ -n "$pids" ] && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
    pids=$(marked)
done
[ -z "$pids" ] && exit 0
echo "The tests left these processes running; they are ended now:" >&2
for pid in $pids; do
    echo "  $pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-150)" >&2
done
# shellcheck disable=SC2086 # one word per process
kill -9 $pids 2>/dev/null
exit 1
