#!/bin/bash
# Starts every loopback test server and writes STATE_DIR/env.sh ("export NAME=value" lines)
# for the tests to source. A server that fails to start is reported with its log tail and
# stopped; the others still run and are in env.sh, and the exit status is 1.
# Stop everything with tools/testenv/down.sh STATE_DIR (also after a failed up.sh).
# Usage: up.sh STATE_DIR   (VELATRA_TESTENV_SERVERS="s3 imap ftp sshd dav vsftpd" picks servers)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trap - ERR

STATE=$(state_dir "${1:-}") || exit 2
SERVERS=${VELATRA_TESTENV_SERVERS:-s3 imap ftp sshd dav vsftpd}

"$TESTENV_DIR/down.sh" "$STATE"  # whatever an earlier run left in this folder
rm -f "$STATE/env.sh" "$STATE/timings"
: > "$STATE/env.sh.new"

failed=()
for server in $SERVERS; do
  if [[ ! -x $TESTENV_DIR/start-$server.sh ]]; then
    log "unknown server '$server' (known: s3 imap ftp sshd dav vsftpd)"
    failed+=("$server")
    continue
  fi
  started=$(date +%s%N)
  if "$TESTENV_DIR/start-$server.sh" "$STATE"; then
    cat "$STATE/$server/env.sh" >> "$STATE/env.sh.new"
    ms=$((($(date +%s%N) - started) / 1000000))
    echo "$server ${ms}ms" >> "$STATE/timings"
  else
    failed+=("$server")
    "$TESTENV_DIR/down.sh" "$STATE" "$server"
  fi
done
mv "$STATE/env.sh.new" "$STATE/env.sh"

log "start times: $(tr '\n' ' ' < "$STATE/timings" 2> /dev/null)"
if ((${#failed[@]} > 0)); then
  log "FAILED to start: ${failed[*]}"
  exit 1
fi
log "all servers up; environment in $STATE/env.sh"
