#!/usr/bin/env bash
# Runs a command inside a D-Bus session of its own with a GNOME Keyring Secret Service whose
# login keyring is unlocked with a known password, all under a private home that is removed
# afterwards: tests of the keychain never touch the user's own keyring.
#   with-keyring.sh COMMAND [ARG...]
# Inside, VELATRA_TEST_KEYRING=1 says the keyring is a test one, and VELATRA_TEST_KEYRING_PASSWORD
# holds its password. Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing.
set -euo pipefail

if [ "${1:-}" = "--in-session" ]; then
  shift
  # --unlock creates the login keyring with this password when there is none, and unlocks it.
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    < <(printf '%s' "$VELATRA_TEST_KEYRING_PASSWORD") >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  # The daemon takes a moment to own the Secret Service's name.
  for _ in $(seq 1 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      break
    fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed" >&2
    exit 77
  fi
done

home=$(mktemp -d /tmp/velatra-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run" VELATRA_TEST_KEYRING=1 VELATRA_TEST_KEYRING_PASSWORD="clave-de-prueba-$$"
dbus-run-session -- "$0" --in-session "$@"
