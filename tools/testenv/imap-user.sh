#!/bin/bash
# Adds (or re-keys) a mailbox user on the running test dovecot, so a test can have a mailbox
# of its own. The server finds the user on its next login; the mailbox is made on first use.
# Usage: VELATRA_TEST_DOVECOT_CONF=... tools/testenv/imap-user.sh NAME PASS
set -euo pipefail

NAME=${1:-}
PASS=${2:-}
CONF=${VELATRA_TEST_DOVECOT_CONF:-}
if [[ -z $NAME || -z $PASS || -z $CONF ]]; then
  echo "usage: VELATRA_TEST_DOVECOT_CONF=CONF $0 NAME PASS" >&2
  exit 2
fi
# The name becomes a passwd-file field and a folder name.
if [[ ! $NAME =~ ^[A-Za-z0-9][A-Za-z0-9._@+-]{0,63}$ ]]; then
  echo "imap-user: invalid user name $(printf %q "$NAME")" >&2
  exit 2
fi
if [[ $PASS == *$'\n'* ]]; then
  echo "imap-user: the password must be one line" >&2
  exit 2
fi

DIR=$(dirname "$CONF")
USERS=$DIR/users
read -r MAIL_UID MAIL_GID MAIL_ROOT < "$DIR/mail-owner"
# Stored hashed, never in clear, even for a test server.
HASH=$(printf '%s\n' "$PASS" | openssl passwd -6 -stdin)
LINE="$NAME:{SHA512-CRYPT}$HASH:$MAIL_UID:$MAIL_GID::$MAIL_ROOT/$NAME"

# Tests running in parallel add users at the same time: one writer at a time, and the
# file is replaced whole so the server never reads a half-written line.
exec 9>> "$USERS.lock"
flock 9
{
  awk -F: -v name="$NAME" '$1 != name' "$USERS"
  echo "$LINE"
} > "$USERS.new"
mv "$USERS.new" "$USERS"
