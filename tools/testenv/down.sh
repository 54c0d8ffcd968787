#!/bin/bash
# Stops the processes that up.sh (or a start-*.sh) recorded in STATE_DIR/pids.*, and only
# those: a pid whose process start time differs belongs to a later, unrelated process.
# Works after a partial start and when nothing runs; safe to run twice.
# Usage: down.sh STATE_DIR [SERVER...]   (no SERVER: every server)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trap - ERR

STATE=$(state_dir "${1:-}") || exit 2
shift
if (($# > 0)); then
  pid_files=()
  for server in "$@"; do pid_files+=("$STATE/pids.$server"); done
else
  pid_files=("$STATE"/pids.*)
  # A start that failed before it launched anything may still have made its account.
  for file in "$STATE"/users.*; do
    [[ -f $file && ! -f ${file/\/users./\/pids.} ]] && pid_files+=("${file/\/users./\/pids.}")
  done
fi

ours=()
for file in "${pid_files[@]}"; do
  [[ -f $file ]] || continue
  while read -r pid start name; do
    [[ $pid =~ ^[0-9]+$ && -n $start ]] || continue
    [[ $(proc_start_time "$pid") == "$start" ]] && ours+=("$pid")
  done < "$file"
done

exited() { [[ ! -d /proc/$1 || $(awk '{print $3}' "/proc/$1/stat" 2> /dev/null) == Z ]]; }

# One at a time, each server's processes newest first: a daemon stops quickly while the
# ones it talks to still answer (radosgw before the OSD, the OSD before the monitor), and
# slowly once they are gone.
for ((i = ${#ours[@]} - 1; i >= 0; i--)); do
  pid=${ours[i]}
  kill -TERM "$pid" 2> /dev/null
  for _ in $(seq 100); do
    exited "$pid" && break
    sleep 0.05
  done
  if ! exited "$pid"; then
    log "killing process $pid, which ignored SIGTERM for 5 s"
    kill -KILL "$pid" 2> /dev/null
  fi
done
rm -f "${pid_files[@]}"

# The system accounts that test_user made for these servers, and only those.
for file in "${pid_files[@]/\/pids./\/users.}"; do
  [[ -f $file ]] || continue
  while read -r name; do
    [[ $name == velatra-t-* ]] && id "$name" > /dev/null 2>&1 && userdel "$name" 2> /dev/null
  done < "$file"
  rm -f "$file"
done

# The runtime folder (sockets, mail store) goes with the last server.
if ! compgen -G "$STATE/pids.*" > /dev/null && [[ -s $STATE/rundir ]]; then
  rundir=$(cat "$STATE/rundir")
  # Only a folder this tooling made itself.
  [[ $rundir == /tmp/velatra-run.* ]] && rm -rf "$rundir"
  rm -f "$STATE/rundir"
fi
