#!/bin/bash
# Starts a loopback FTP server (pyftpdlib) with one user whose root is STATE_DIR/ftp/root,
# and writes STATE_DIR/ftp/env.sh. Port: VELATRA_TESTENV_FTP_PORT, or a free one.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STATE=$(state_dir "${1:-}")
PIDS=$STATE/pids.ftp
"$TESTENV_DIR/down.sh" "$STATE" ftp  # an earlier run in this folder
F=$STATE/ftp
rm -rf "$F"
mkdir -p "$F/root"

PORT=$(choose_port "${VELATRA_TESTENV_FTP_PORT:-}" "$(free_ports 1)")
USER_NAME=velatra
USER_PASS=$(random_token 12)

VELATRA_FTP_PASS=$USER_PASS launch "$PIDS" ftp "$F/ftp.log" \
  "$PY" "$TESTENV_DIR/ftp_server.py" --port "$PORT" --user "$USER_NAME" --root "$F/root"
wait_until 20 "$LAUNCHED_PID" tcp_greeting 127.0.0.1 "$PORT" 220 ||
  fail_with_log "FTP server did not greet on 127.0.0.1:$PORT" "$F/ftp.log"

cat > "$F/env.sh" << ENV
export VELATRA_TEST_FTP_PORT=$PORT
export VELATRA_TEST_FTP_USER=$USER_NAME
export VELATRA_TEST_FTP_PASS=$USER_PASS
export VELATRA_TEST_FTP_ROOT=$F/root
ENV
log "FTP (pyftpdlib) on 127.0.0.1:$PORT"
