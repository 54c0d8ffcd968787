#!/usr/bin/env bash
# Runs the service and the desktop program beside it; Ctrl-C (or SIGTERM) ends both, the service
# in order (it records a run under way as "cancelled"). When the service ends by itself, the
# window goes with it; the window may be closed and reopened from the tray meanwhile.
#   run_with_window.sh <service> <desktop program> [service arguments...]
set -uo pipefail
service=$1
window=$2
shift 2

"$service" "$@" &
service_pid=$!
"$window" &
window_pid=$!

stop() { kill -TERM "$service_pid" "$window_pid" 2>/dev/null; }
trap stop INT TERM

# A trapped signal ends `wait` early: wait again until the service itself has ended.
while :; do
  wait "$service_pid"
  status=$?
  kill -0 "$service_pid" 2>/dev/null || break
done
kill -TERM "$window_pid" 2>/dev/null
wait "$window_pid" 2>/dev/null
exit "$status"
