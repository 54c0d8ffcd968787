#!/bin/bash
# Starts apache2 with mod_dav on 127.0.0.1 with its own configuration in STATE_DIR/dav: one WebDAV
# folder behind HTTP basic authentication of one user (random password), every request in
# STATE_DIR/dav/access.log. Writes STATE_DIR/dav/env.sh. Port: VELATRA_TESTENV_DAV_PORT, or a free
# one. Needs root (apache2 drops to www-data for its workers).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STATE=$(state_dir "${1:-}")
PIDS=$STATE/pids.dav
skip_unless_root "$STATE/dav" apache2
"$TESTENV_DIR/down.sh" "$STATE" dav  # an earlier run in this folder
A=$STATE/dav
RUN=$(runtime_dir "$STATE")
MODULES=/usr/lib/apache2/modules
rm -rf "$A" "$RUN/dav"
mkdir -p "$A" "$RUN/dav/root" "$RUN/dav/lock"
# The workers run as www-data and reach their files through the runtime folder.
chown www-data: "$RUN/dav/root" "$RUN/dav/lock"

PORT=$(choose_port "${VELATRA_TESTENV_DAV_PORT:-}" "$(free_ports 1)")
USER_NAME=velatra
USER_PASS=$(random_token 12)
htpasswd -cb "$RUN/dav/htpasswd" "$USER_NAME" "$USER_PASS" 2> /dev/null
chgrp www-data "$RUN/dav/htpasswd"
chmod 640 "$RUN/dav/htpasswd"

cat > "$A/apache2.conf" << CONF
ServerRoot $A
ServerName 127.0.0.1
Listen 127.0.0.1:$PORT
PidFile $A/apache2.pid
Mutex file:$A default
ErrorLog $A/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $MODULES/mod_mpm_event.so
LoadModule authn_core_module $MODULES/mod_authn_core.so
LoadModule authn_file_module $MODULES/mod_authn_file.so
LoadModule authz_core_module $MODULES/mod_authz_core.so
LoadModule authz_user_module $MODULES/mod_authz_user.so
LoadModule auth_basic_module $MODULES/mod_auth_basic.so
LoadModule dav_module $MODULES/mod_dav.so
LoadModule dav_fs_module $MODULES/mod_dav_fs.so
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
LogFormat "%h %u \"%r\" %>s" short
CustomLog $A/access.log short
DocumentRoot $RUN/dav/root
DavLockDB $RUN/dav/lock/DavLock
<Directory />
  Require all denied
</Directory>
<Directory $RUN/dav/root>
  Dav On
  AuthType Basic
  AuthName velatra
  AuthUserFile $RUN/dav/htpasswd
  Require valid-user
</Directory>
CONF

launch "$PIDS" dav "$A/apache2.out" /usr/sbin/apache2 -f "$A/apache2.conf" -DFOREGROUND
dav_refuses_anonymous() {
  [[ $(curl -s --max-time 3 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/") == 401 ]]
}
wait_until 20 "$LAUNCHED_PID" dav_refuses_anonymous ||
  fail_with_log "apache2 did not answer on 127.0.0.1:$PORT" "$A/error.log" "$A/apache2.out"

cat > "$A/env.sh" << ENV
export VELATRA_TEST_DAV_URL=http://127.0.0.1:$PORT/
export VELATRA_TEST_DAV_USER=$USER_NAME
export VELATRA_TEST_DAV_PASS=$USER_PASS
export VELATRA_TEST_DAV_ROOT=$RUN/dav/root
export VELATRA_TEST_DAV_LOG=$A/access.log
ENV
log "WebDAV (apache2, mod_dav) on 127.0.0.1:$PORT"
