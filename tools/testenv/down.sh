#!/bin/bash
# Stops the processes that up.sh (or a start-*.sh) recorded in STATE_DIR/pids.*, and only
# those: a pid whose process start time differs belongs to a later, unrelated process.
# Works after a partial start and when nothing runs; safe to run twice.
# Usage: down.sh STATE_DIR [SERVER...]   (no SERVER: every server)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trap - ERR

STATE=$(state_dir "${1:-}")
shift
if (($# > 0)); then
  pid_files=()
  for server in "$@"; do pid_files+=("$STATE/pids.$server"); done
else
  pid_files=("$STATE"/pids.*)
fi

ours=()
for file in "${pid_files[@]}"; do
  [[ -f $file ]] || continue
  while read -r pid start name; do
    [[ $pid =~ ^[0-9]+$ && -n $start ]] || continue
    [[ $(proc_start_time "$pid") == "$start" ]] && ours+=("$pid")
  done < "$file"
done

# Drops from `ours` the processes that are gone (or only wait to be reaped).
prune_exited() {
  local pid alive=()
  for pid in "${ours[@]}"; do
    [[ -d /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null) != Z ]] && alive+=("$pid")
  done
  ours=("${alive[@]+"${alive[@]}"}")
}

if ((${#ours[@]} > 0)); then
  kill -TERM "${ours[@]}" 2> /dev/null
  for _ in $(seq 100); do
    prune_exited
    ((${#ours[@]} == 0)) && break
    sleep 0.1
  done
  if ((${#ours[@]} > 0)); then
    log "killing processes that ignored SIGTERM for 10 s: ${ours[*]}"
    kill -KILL "${ours[@]}" 2> /dev/null
  fi
fi
rm -f "${pid_files[@]}"

# The runtime folder (sockets, mail store) goes with the last server.
if ! compgen -G "$STATE/pids.*" > /dev/null && [[ -s $STATE/rundir ]]; then
  rundir=$(cat "$STATE/rundir")
  # Only a folder this tooling made itself.
  [[ $rundir == /tmp/velatra-run.* ]] && rm -rf "$rundir"
  rm -f "$STATE/rundir"
fi
