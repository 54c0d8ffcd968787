#!/bin/bash
# Starts dovecot as an ordinary process with its own configuration in STATE_DIR/imap:
# passwd-file users, maildir owned by an unprivileged uid, plain IMAP and implicit TLS on
# 127.0.0.1 with a self-signed certificate for localhost and 127.0.0.1. Writes
# STATE_DIR/imap/env.sh. Ports: VELATRA_TESTENV_IMAP_PORT / VELATRA_TESTENV_IMAP_TLS_PORT,
# or free ones. More users: tools/testenv/imap-user.sh NAME PASS.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STATE=$(state_dir "${1:-}")
PIDS=$STATE/pids.imap
"$TESTENV_DIR/down.sh" "$STATE" imap  # an earlier run in this folder
I=$STATE/imap
RUN=$(runtime_dir "$STATE")
rm -rf "$I" "$RUN/dovecot" "$RUN/mail"
mkdir -p "$I/state" "$RUN/dovecot" "$RUN/mail"

read -r PICKED_PLAIN PICKED_TLS < <(free_ports 2)
PORT=$(choose_port "${VELATRA_TESTENV_IMAP_PORT:-}" "$PICKED_PLAIN")
TLS_PORT=$(choose_port "${VELATRA_TESTENV_IMAP_TLS_PORT:-}" "$PICKED_TLS")
CONF=$I/dovecot.conf
USERS=$I/users
# Dovecot refuses to act on mail as root: the mailboxes belong to "nobody".
MAIL_UID=65534
MAIL_GID=65534
chown "$MAIL_UID:$MAIL_GID" "$RUN/mail"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$I/key.pem" -out "$I/cert.pem" 2> "$I/openssl.err" ||
  fail_with_log "test certificate" "$I/openssl.err"
chmod 600 "$I/key.pem"
: > "$USERS"
echo "$MAIL_UID $MAIL_GID $RUN/mail" > "$I/mail-owner"

cat > "$CONF" << CONF
base_dir = $RUN/dovecot
state_dir = $I/state
log_path = $I/dovecot.log
instance_name = velatra-test-$(basename "$RUN")
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$I/cert.pem
ssl_key = <$I/key.pem
# Tests log in over plain IMAP on loopback too.
disable_plaintext_auth = no
auth_mechanisms = plain login
# The default 2 s pause after a failed login would slow the wrong-password tests.
auth_failure_delay = 0
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = username_format=%u $USERS
}
userdb {
  driver = passwd-file
  args = username_format=%u $USERS
}
# The users file sits in the state folder, which may be private to root.
service auth {
  user = root
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $TLS_PORT
    ssl = yes
  }
}
CONF

USER_NAME=velatra
USER_PASS=$(random_token 12)
VELATRA_TEST_DOVECOT_CONF=$CONF "$TESTENV_DIR/imap-user.sh" "$USER_NAME" "$USER_PASS"

launch "$PIDS" dovecot "$I/dovecot.out" dovecot -F -c "$CONF"
DOVECOT_PID=$LAUNCHED_PID
# After a failed login, dovecot delays every later login from the same address by up to
# 15 s, and every test connects from 127.0.0.1: one wrong-password test would slow all
# the others. The auth process skips that penalty when it finds no penalty socket when it
# starts, which it does on the first login, so the socket goes before anyone connects.
penalty_socket=$RUN/dovecot/anvil-auth-penalty
wait_until 20 "$DOVECOT_PID" test -S "$penalty_socket" ||
  fail_with_log "dovecot did not start" "$I/dovecot.out" "$I/dovecot.log"
rm -f "$penalty_socket"
greets() { tcp_greeting 127.0.0.1 "$1" "* OK"; }
wait_until 20 "$DOVECOT_PID" greets "$PORT" ||
  fail_with_log "dovecot did not greet on 127.0.0.1:$PORT" "$I/dovecot.out" "$I/dovecot.log"
tls_greets() {
  # LOGOUT makes the server close the connection, which ends s_client.
  printf 'a LOGOUT\r\n' | timeout 5 openssl s_client -connect "127.0.0.1:$TLS_PORT" \
    -CAfile "$I/cert.pem" -verify_return_error -verify_ip 127.0.0.1 -quiet 2> /dev/null |
    grep -q '^\* OK'
}
wait_until 20 "$DOVECOT_PID" tls_greets ||
  fail_with_log "dovecot did not greet over TLS on 127.0.0.1:$TLS_PORT" "$I/dovecot.out" "$I/dovecot.log"

cat > "$I/env.sh" << ENV
export VELATRA_TEST_IMAP_HOST=127.0.0.1
export VELATRA_TEST_IMAP_PORT=$PORT
export VELATRA_TEST_IMAP_TLS_PORT=$TLS_PORT
export VELATRA_TEST_IMAP_USER=$USER_NAME
export VELATRA_TEST_IMAP_PASS=$USER_PASS
export VELATRA_TEST_IMAP_CA=$I/cert.pem
export VELATRA_TEST_DOVECOT_CONF=$CONF
ENV
log "IMAP (dovecot) on 127.0.0.1:$PORT, implicit TLS on 127.0.0.1:$TLS_PORT"
