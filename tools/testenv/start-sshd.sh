#!/bin/bash
# Starts OpenSSH's sshd on 127.0.0.1 with its own configuration in STATE_DIR/sshd: password logins
# of one system account of its own (made here, removed by down.sh), SFTP only, every login attempt
# in STATE_DIR/sshd/sshd.log. Writes STATE_DIR/sshd/env.sh. Port: VELATRA_TESTENV_SSHD_PORT, or a
# free one. Needs root (sshd reads the password database and drops to the account).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

setup_account_server "${1:-}" sshd sftp
S=$STATE/sshd

PORT=$(choose_port "${VELATRA_TESTENV_SSHD_PORT:-}" "$(free_ports 1)")
ssh-keygen -q -t ed25519 -N '' -f "$S/host_key"
# sshd's privilege separation folder, which Debian makes at boot.
mkdir -p /run/sshd
chmod 755 /run/sshd

cat > "$S/sshd_config" << CONF
ListenAddress 127.0.0.1
Port $PORT
HostKey $S/host_key
PidFile none
# Passwords straight from the password database: no PAM, so no pause after a failed login.
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $USER_NAME
Subsystem sftp internal-sftp
ForceCommand internal-sftp
# Every failed password is one line "Failed password for ...".
LogLevel VERBOSE
CONF

launch "$PIDS" sshd "$S/sshd.out" /usr/sbin/sshd -D -f "$S/sshd_config" -E "$S/sshd.log"
wait_until 20 "$LAUNCHED_PID" tcp_greeting 127.0.0.1 "$PORT" SSH-2.0- ||
  fail_with_log "sshd did not greet on 127.0.0.1:$PORT" "$S/sshd.log" "$S/sshd.out"

write_account_env "$S" SSHD "$PORT" "$RUN/sftp" "$S/sshd.log"
log "sshd (OpenSSH) on 127.0.0.1:$PORT"
