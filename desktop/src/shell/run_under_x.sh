#!/bin/sh
# Runs a test program on a private X server (Xvfb) with its own D-Bus session bus and an openbox
# window manager, so window tests never touch a developer's desktop and can run side by side.
# Without Xvfb or dbus-run-session the program runs with no display and its window tests skip.
set -u
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;  # listing the tests needs no display
esac
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Under the sanitizers, leave out what GLib, GTK and WebKit do inside themselves.
here=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="suppressions=$here/tsan.supp ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp ${LSAN_OPTIONS:-}"
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  exec "$@"
fi
state=$(mktemp -d "${TMPDIR:-/tmp}/velatra-x.XXXXXX")
# -displayfd lets the server pick a free display itself, unlike a guessed number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/display" 2>"$state/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$state/display" ] && break
  sleep 0.05
done
if [ ! -s "$state/display" ]; then
  kill "$xvfb" 2>/dev/null
  cat "$state/xvfb.log" >&2
  rm -rf "$state"
  echo "run_under_x.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$state/display")"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# Software rendering: Xvfb has no GPU, and snapshots need the plain paint path.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# Settings in memory: nothing starts dconf, nothing touches the user's settings.
export GSETTINGS_BACKEND=memory
# The session runs in a process group of its own, so that whatever the bus started for it
# (services that outlive the bus and would hold the caller's output open) ends with it.
setsid dbus-run-session -- sh -c '
  wm=""
  if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
  fi
  "$@"
  status=$?
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  exit $status
' run_under_x "$@" &
session=$!
wait "$session"
status=$?
kill -TERM -- "-$session" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$state"
exit $status
