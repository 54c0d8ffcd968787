#!/bin/bash
# Starts vsftpd on 127.0.0.1 with its own configuration in STATE_DIR/vsftpd: one system account of
# its own (made here, removed by down.sh) logging in with a password through a PAM service of its
# own, passive mode, every login in STATE_DIR/vsftpd/vsftpd.log ("OK LOGIN" / "FAIL LOGIN").
# Writes STATE_DIR/vsftpd/env.sh. Port: VELATRA_TESTENV_VSFTPD_PORT, or a free one. Needs root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

setup_account_server "${1:-}" vsftpd vsftpd
V=$STATE/vsftpd
mkdir "$V/empty"

# Debian's own "vsftpd" service also asks for a login shell; the account has none, and pam_unix
# would pause 2 s after every wrong password.
PAM_SERVICE=velatra-test-vsftpd
cat > "/etc/pam.d/$PAM_SERVICE" << PAM
auth required pam_unix.so nodelay
account required pam_unix.so
PAM

PORT=$(choose_port "${VELATRA_TESTENV_VSFTPD_PORT:-}" "$(free_ports 1)")
cat > "$V/vsftpd.conf" << CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pam_service_name=$PAM_SERVICE
userlist_enable=NO
secure_chroot_dir=$V/empty
pasv_enable=YES
pasv_address=127.0.0.1
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$V/vsftpd.log
# Containers often forbid the sandbox's system calls and namespaces.
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
CONF

launch "$PIDS" vsftpd "$V/vsftpd.out" /usr/sbin/vsftpd "$V/vsftpd.conf"
wait_until 20 "$LAUNCHED_PID" tcp_greeting 127.0.0.1 "$PORT" 220 ||
  fail_with_log "vsftpd did not greet on 127.0.0.1:$PORT" "$V/vsftpd.out" "$V/vsftpd.log"

write_account_env "$V" VSFTPD "$PORT" "$RUN/vsftpd" "$V/vsftpd.log"
log "FTP (vsftpd) on 127.0.0.1:$PORT"
