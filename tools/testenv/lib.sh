# Shared helpers for the test-server scripts (sourced, not run).
# Every process a start script launches is recorded in STATE_DIR/pids.SERVER as
# "PID STARTTIME NAME", right after it is launched, so down.sh can stop exactly those, even
# after a partial start, and never a later process that happens to reuse the pid.

TESTENV_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's interpreter: pyftpdlib is installed for it, whatever python3 comes first on PATH.
PY=/usr/bin/python3

log() { echo "testenv: $*" >&2; }
# An unexpected failing step names itself instead of ending the script silently.
trap 'log "failed: ${BASH_SOURCE[0]}:$LINENO: $BASH_COMMAND"' ERR

# state_dir DIR: the absolute state folder, created if needed.
state_dir() {
  [[ -n ${1:-} ]] || { log "usage: $0 STATE_DIR"; exit 2; }
  mkdir -p "$1"
  (cd "$1" && pwd)
}

# A short folder for Unix sockets and the mail store: socket paths are limited to 107 bytes
# and the state folder may be deep, and the mail owner (an unprivileged uid) must be able to
# reach the mail store, which a private (mode 700) state folder would forbid.
runtime_dir() {
  local state=$1 dir
  if [[ -s $state/rundir && -d $(cat "$state/rundir") ]]; then
    cat "$state/rundir"
    return
  fi
  dir=$(mktemp -d /tmp/velatra-run.XXXXXX)
  chmod 755 "$dir"
  echo "$dir" > "$state/rundir"
  echo "$dir"
}

# free_ports N: N distinct loopback TCP ports that are free right now.
free_ports() {
  "$PY" - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

proc_start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }

# launch PIDS_FILE NAME LOGFILE CMD...: runs CMD in the background, detached from our stdio
# so callers capturing up.sh's output do not wait on it, records its pid in PIDS_FILE and
# sets LAUNCHED_PID.
launch() {
  local pids_file=$1 name=$2 logfile=$3
  shift 3
  "$@" < /dev/null >> "$logfile" 2>&1 &
  LAUNCHED_PID=$!
  echo "$LAUNCHED_PID $(proc_start_time "$LAUNCHED_PID") $name" >> "$pids_file"
}

# fail_with_log MESSAGE LOGFILE...: reports a failed start with the end of each log.
fail_with_log() {
  local msg=$1 f
  shift
  log "FAILED: $msg"
  for f in "$@"; do
    [[ -f $f ]] || continue
    echo "----- last lines of $f" >&2
    tail -n 30 "$f" >&2
  done
  return 1
}

# wait_until SECONDS PID CMD...: polls CMD until it succeeds; gives up early if PID died.
wait_until() {
  local seconds=$1 pid=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    "$@" > /dev/null 2>&1 && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2> /dev/null; then
      log "process $pid exited"
      return 1
    fi
    sleep 0.1
  done
  log "timed out after ${seconds}s"
  return 1
}

# Probes carry their own time limits: a port held by a process that never answers must
# not stall the wait loop, which only checks its deadline between probes.

# tcp_listens HOST PORT: something accepts connections there.
tcp_listens() {
  timeout 3 bash -c 'exec 3<> "/dev/tcp/$0/$1"' "$1" "$2" 2> /dev/null
}

# tcp_greeting HOST PORT PREFIX [SECONDS]: the server's first line, sent within SECONDS
# (default 3), starts with PREFIX.
tcp_greeting() {
  local line
  line=$(timeout "${4:-3}" bash -c 'exec 3<> "/dev/tcp/$0/$1" && IFS= read -r line <&3 && echo "$line"' \
    "$1" "$2" 2> /dev/null) || return 1
  [[ $line == "$3"* ]]
}

# choose_port CONFIGURED PICKED: CONFIGURED (a port the caller asked for) if nothing listens
# there yet, else fails; with CONFIGURED empty, PICKED (from free_ports).
choose_port() {
  if [[ -z $1 ]]; then
    echo "$2"
  elif tcp_listens 127.0.0.1 "$1"; then
    log "port $1 is already in use"
    return 1
  else
    echo "$1"
  fi
}

random_token() { openssl rand -hex "$1"; }

# test_user STATE SERVER HOME: a system account of its own for a server that logs users in through
# the system (sshd, vsftpd), with a random password, no login shell and HOME as its home, recorded
# in STATE/users.SERVER so that down.sh removes it. Prints "NAME PASSWORD".
test_user() {
  local state=$1 server=$2 home=$3 name pass
  name=velatra-t-$(random_token 4)
  pass=$(random_token 12)
  echo "$name" >> "$state/users.$server"
  useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin --user-group "$name"
  echo "$name:$pass" | chpasswd
  chown "$name:" "$home"
  echo "$name $pass"
}

# setup_account_server STATE_DIR SERVER HOME_NAME: the first steps of a server that logs in a
# system account of its own (sshd, vsftpd): without root it is left out (skip_unless_root); else
# an earlier run in this folder is stopped, STATE_DIR/SERVER and the account's home
# RUN/HOME_NAME are made afresh, and so is the account (test_user). The account reaches its files
# through the runtime folder, as the state folder may be private. Sets STATE, PIDS, RUN,
# USER_NAME and USER_PASS.
# shellcheck disable=SC2034  # they are for the start script
setup_account_server() {
  local server=$2 home
  STATE=$(state_dir "$1")
  PIDS=$STATE/pids.$server
  skip_unless_root "$STATE/$server" "$server"
  "$TESTENV_DIR/down.sh" "$STATE" "$server"  # an earlier run in this folder
  RUN=$(runtime_dir "$STATE")
  home=$RUN/$3
  rm -rf "${STATE:?}/$server" "$home"
  mkdir -p "$STATE/$server" "$home"
  read -r USER_NAME USER_PASS < <(test_user "$STATE" "$server" "$home")
}

# write_account_env SERVER_DIR NAME PORT HOME LOG: SERVER_DIR/env.sh of a server set up by
# setup_account_server, as VELATRA_TEST_NAME_PORT, _USER, _PASS, _ROOT (the account's home) and
# _LOG (where the server logs every login).
write_account_env() {
  local prefix=VELATRA_TEST_$2
  cat > "$1/env.sh" << ENV
export ${prefix}_PORT=$3
export ${prefix}_USER=$USER_NAME
export ${prefix}_PASS=$USER_PASS
export ${prefix}_ROOT=$4
export ${prefix}_LOG=$5
ENV
}

# skip_unless_root SERVER_DIR NAME: servers that log in system accounts need root; without it the
# server is left out (an empty env.sh, so its tests skip) instead of failing the whole start.
skip_unless_root() {
  if [[ $(id -u) != 0 ]]; then
    mkdir -p "$1"
    : > "$1/env.sh"
    log "$2 needs root: not started (its tests skip)"
    exit 0
  fi
}
