#!/usr/bin/env bash
# run_with_window.sh with two stand-ins that note how they ended: Ctrl-C ends both, and a service
# that ends by itself takes the window with it and hands on its exit status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/velatra-run.XXXXXX)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "run_with_window test: $*" >&2
  exit 1
}

# A stand-in that writes "<name> started", then "<name> stopped" on SIGTERM, or ends with the
# status in $dir/<name>.exit once that file appears.
stand_in() {
  cat >"$dir/$1" <<STUB
#!/usr/bin/env bash
trap 'echo "$1 stopped" >>"$dir/log"; exit 0' TERM
echo "$1 started \$*" >>"$dir/log"
while [ ! -f "$dir/$1.exit" ]; do sleep 0.05; done
exit "\$(cat "$dir/$1.exit")"
STUB
  chmod +x "$dir/$1"
}
stand_in service
stand_in window

# Started as a terminal starts it: with SIGINT at its default (a background job of this script
# would inherit it ignored).
start() {
  : >"$dir/log"
  rm -f "$dir"/*.exit
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
    "$here/run_with_window.sh" "$dir/service" "$dir/window" -config mi.json &
  runner=$!
  for _ in $(seq 100); do
    [ "$(grep -c started "$dir/log")" = 2 ] && return 0
    sleep 0.05
  done
  fail "the two programs did not start: $(cat "$dir/log")"
}

ended_within() {
  for _ in $(seq 100); do
    kill -0 "$runner" 2>/dev/null || return 0
    sleep 0.05
  done
  fail "still running: $(cat "$dir/log")"
}

# Ctrl-C: both are told to stop, the service's arguments were passed on.
start
grep -qx "service started -config mi.json" "$dir/log" || fail "service arguments: $(cat "$dir/log")"
kill -INT "$runner"
ended_within
status=0
wait "$runner" || status=$?
[ "$status" = 0 ] || fail "Ctrl-C ended with status $status"
grep -qx "service stopped" "$dir/log" || fail "the service was not stopped: $(cat "$dir/log")"
grep -qx "window stopped" "$dir/log" || fail "the window was not closed: $(cat "$dir/log")"

# The service ends by itself: the window goes too, and the service's status is the runner's.
start
echo 3 >"$dir/service.exit"
ended_within
status=0
wait "$runner" || status=$?
[ "$status" = 3 ] || fail "a service that ended with 3 gave $status"
grep -qx "window stopped" "$dir/log" || fail "the window outlived the service: $(cat "$dir/log")"
echo "run_with_window test: ok"
