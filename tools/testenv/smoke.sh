#!/bin/bash
# Quick proof that the servers from up.sh answer as the tests expect them to.
# Usage: smoke.sh STATE_DIR   (exit status 1 when any check fails)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trap - ERR

STATE=$(state_dir "${1:-}") || exit 2
source "$STATE/env.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# A server that accepts but never answers fails its check instead of stalling the run.
curl() { command curl --max-time 10 "$@"; }

passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@" > "$WORK/out" 2>&1; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name: $(head -c 300 "$WORK/out")"
    failed=$((failed + 1))
  fi
}
# expect PATTERN CMD...: CMD's output contains PATTERN.
expect() {
  local pattern=$1 out
  shift
  out=$("$@" 2>&1)
  grep -q -- "$pattern" <<< "$out" || { echo "$out"; return 1; }
}

if [[ -n ${VELATRA_TEST_S3_ENDPOINT:-} ]]; then
  EP=$VELATRA_TEST_S3_ENDPOINT
  # curl 7.88 signs neither the payload nor an unsorted query: send UNSIGNED-PAYLOAD and
  # at most one query parameter.
  s3() {
    curl -s --aws-sigv4 "aws:amz:$VELATRA_TEST_S3_REGION:s3" \
      --user "$VELATRA_TEST_S3_ACCESS_KEY:$VELATRA_TEST_S3_SECRET_KEY" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
  }
  BUCKET=smoke-lock-$(random_token 4)
  LOCK_RULE='<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>COMPLIANCE</Mode><Days>1</Days></DefaultRetention></Rule></ObjectLockConfiguration>'
  put_object() {
    s3 -D "$WORK/put.headers" -o /dev/null -w '%{http_code}' -X PUT --data-binary 'smoke' \
      "$EP/$BUCKET/locked.txt" | grep -qx 200
  }
  delete_locked_version() {
    local version
    version=$(tr -d '\r' < "$WORK/put.headers" | awk -F': ' 'tolower($1) == "x-amz-version-id" {print $2}')
    [[ -n $version ]] || { echo "no version id"; return 1; }
    s3 -w ' %{http_code}' -X DELETE "$EP/$BUCKET/locked.txt?versionId=$version"
  }
  check "S3 root answers" expect 200 curl -s -o /dev/null -w '%{http_code}' "$EP/"
  check "S3 signed ListBuckets" expect ListAllMyBucketsResult s3 "$EP/"
  check "S3 wrong secret refused" expect SignatureDoesNotMatch \
    curl -s --aws-sigv4 "aws:amz:us-east-1:s3" --user "$VELATRA_TEST_S3_ACCESS_KEY:wrong" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$EP/"
  check "S3 create bucket with Object Lock" expect 200 \
    s3 -o /dev/null -w '%{http_code}' -X PUT -H "x-amz-bucket-object-lock-enabled: true" "$EP/$BUCKET"
  check "S3 lock bucket is versioned" expect '<Status>Enabled</Status>' s3 "$EP/$BUCKET?versioning="
  check "S3 default COMPLIANCE retention set" expect 200 \
    s3 -o /dev/null -w '%{http_code}' -X PUT --data-binary "$LOCK_RULE" \
    -H "Content-MD5: $(printf %s "$LOCK_RULE" | openssl dgst -md5 -binary | base64)" \
    "$EP/$BUCKET?object-lock="
  check "S3 lock configuration reads back" expect '<Mode>COMPLIANCE</Mode>' s3 "$EP/$BUCKET?object-lock="
  check "S3 put object into lock bucket" put_object
  check "S3 delete of a locked version refused" expect 'AccessDenied.* 403' delete_locked_version
fi

if [[ -n ${VELATRA_TEST_IMAP_PORT:-} ]]; then
  H=$VELATRA_TEST_IMAP_HOST
  CONF=$VELATRA_TEST_DOVECOT_CONF
  U=$VELATRA_TEST_IMAP_USER
  # tls_greeting -verify_hostname localhost | -verify_ip 127.0.0.1
  tls_greeting() {
    printf 'a LOGOUT\r\n' | timeout 10 openssl s_client -connect "$H:$VELATRA_TEST_IMAP_TLS_PORT" \
      -CAfile "$VELATRA_TEST_IMAP_CA" -verify_return_error "$@" -quiet
  }
  seed() {
    printf 'From: smoke@example.com\r\nSubject: smoke %s\r\n\r\nbody\r\n' "$2" |
      doveadm -c "$CONF" save -u "$1"
  }
  fetch_subjects() { doveadm -c "$CONF" fetch -u "$1" hdr.subject mailbox INBOX all; }
  imap_search() {
    curl -s --cacert "$VELATRA_TEST_IMAP_CA" --user "$1" "imaps://localhost:$VELATRA_TEST_IMAP_TLS_PORT/INBOX" \
      -X 'UID SEARCH ALL' | tr -d '\r'
  }
  OTHER=smoke$(random_token 3)
  OTHER_PASS=$(random_token 8)
  check "IMAP plain greeting" tcp_greeting "$H" "$VELATRA_TEST_IMAP_PORT" "* OK" 10
  check "IMAP TLS greeting, certificate trusted for localhost" expect '^\* OK' tls_greeting -verify_hostname localhost
  check "IMAP TLS greeting, certificate trusted for 127.0.0.1" expect '^\* OK' tls_greeting -verify_ip 127.0.0.1
  check "IMAP seed with doveadm save" seed "$U" one
  check "IMAP doveadm fetch sees it" expect 'smoke one' fetch_subjects "$U"
  check "IMAP plain LOGIN + LIST" expect 'INBOX' \
    curl -s --user "$U:$VELATRA_TEST_IMAP_PASS" "imap://$H:$VELATRA_TEST_IMAP_PORT/"
  check "IMAP TLS SEARCH" expect '^\* SEARCH 1' imap_search "$U:$VELATRA_TEST_IMAP_PASS"
  check "IMAP wrong password refused" expect 'rc=67' \
    bash -c "curl -s --user '$U:wrong' imap://$H:$VELATRA_TEST_IMAP_PORT/INBOX; echo rc=\$?"
  check "IMAP imap-user.sh adds a user" "$TESTENV_DIR/imap-user.sh" "$OTHER" "$OTHER_PASS"
  check "IMAP new user has its own empty mailbox" expect '^\* SEARCH$' imap_search "$OTHER:$OTHER_PASS"
  check "IMAP seed + fetch for the new user" seed "$OTHER" two
  check "IMAP new user sees only its message" expect '^\* SEARCH 1$' imap_search "$OTHER:$OTHER_PASS"
fi

if [[ -n ${VELATRA_TEST_FTP_PORT:-} ]]; then
  FTP_URL=ftp://127.0.0.1:$VELATRA_TEST_FTP_PORT
  FTP_CRED=$VELATRA_TEST_FTP_USER:$VELATRA_TEST_FTP_PASS
  echo smoke > "$WORK/ftp.txt"
  check "FTP greeting" tcp_greeting 127.0.0.1 "$VELATRA_TEST_FTP_PORT" 220 10
  check "FTP upload" curl -sf --ftp-create-dirs -T "$WORK/ftp.txt" --user "$FTP_CRED" "$FTP_URL/smoke/ftp.txt"
  check "FTP file lands in the root folder" cmp "$WORK/ftp.txt" "$VELATRA_TEST_FTP_ROOT/smoke/ftp.txt"
  check "FTP listing" expect ftp.txt curl -sf --user "$FTP_CRED" "$FTP_URL/smoke/"
  check "FTP wrong password refused" expect 'rc=67' \
    bash -c "curl -s --user '$VELATRA_TEST_FTP_USER:wrong' $FTP_URL/; echo rc=\$?"
  rm -rf "$VELATRA_TEST_FTP_ROOT/smoke"
fi

if [[ -n ${VELATRA_TEST_SSHD_PORT:-} ]]; then
  SFTP_URL=sftp://127.0.0.1:$VELATRA_TEST_SSHD_PORT$VELATRA_TEST_SSHD_ROOT
  echo smoke > "$WORK/sftp.txt"
  check "sshd greeting" tcp_greeting 127.0.0.1 "$VELATRA_TEST_SSHD_PORT" SSH-2.0- 10
  check "sshd SFTP upload with the password" curl -sf --insecure -T "$WORK/sftp.txt" \
    --user "$VELATRA_TEST_SSHD_USER:$VELATRA_TEST_SSHD_PASS" "$SFTP_URL/smoke.txt"
  check "sshd file lands in the root folder" cmp "$WORK/sftp.txt" "$VELATRA_TEST_SSHD_ROOT/smoke.txt"
  check "sshd logs each refused password" expect 'Failed password' \
    bash -c "curl -s --insecure --user '$VELATRA_TEST_SSHD_USER:wrong' '$SFTP_URL/'; cat '$VELATRA_TEST_SSHD_LOG'"
  rm -f "$VELATRA_TEST_SSHD_ROOT/smoke.txt"
fi

if [[ -n ${VELATRA_TEST_DAV_URL:-} ]]; then
  echo smoke > "$WORK/dav.txt"
  check "WebDAV refuses a request without a password" expect 401 \
    curl -s -o /dev/null -w '%{http_code}' "$VELATRA_TEST_DAV_URL"
  check "WebDAV upload with the password" expect 201 curl -s -o /dev/null -w '%{http_code}' -T "$WORK/dav.txt" \
    --user "$VELATRA_TEST_DAV_USER:$VELATRA_TEST_DAV_PASS" "${VELATRA_TEST_DAV_URL}smoke.txt"
  check "WebDAV file lands in the root folder" cmp "$WORK/dav.txt" "$VELATRA_TEST_DAV_ROOT/smoke.txt"
  rm -f "$VELATRA_TEST_DAV_ROOT/smoke.txt"
fi

if [[ -n ${VELATRA_TEST_VSFTPD_PORT:-} ]]; then
  VSFTPD_URL=ftp://127.0.0.1:$VELATRA_TEST_VSFTPD_PORT
  echo smoke > "$WORK/vsftpd.txt"
  check "vsftpd greeting" tcp_greeting 127.0.0.1 "$VELATRA_TEST_VSFTPD_PORT" 220 10
  check "vsftpd upload with the password" curl -sf -T "$WORK/vsftpd.txt" \
    --user "$VELATRA_TEST_VSFTPD_USER:$VELATRA_TEST_VSFTPD_PASS" "$VSFTPD_URL/smoke.txt"
  check "vsftpd file lands in the home folder" cmp "$WORK/vsftpd.txt" "$VELATRA_TEST_VSFTPD_ROOT/smoke.txt"
  check "vsftpd wrong password refused" expect 'rc=67' \
    bash -c "curl -s --user '$VELATRA_TEST_VSFTPD_USER:wrong' $VSFTPD_URL/; echo rc=\$?"
  rm -f "$VELATRA_TEST_VSFTPD_ROOT/smoke.txt"
fi

echo "$passed passed, $failed failed"
((failed == 0))
