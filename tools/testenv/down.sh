#!/bin/bash
# Stops the processes that up.sh (or a single start-*.sh) recorded in STATE_DIR/pids, and
# only those: a pid whose process start time differs is a later, unrelated process.
# Works after a partial start and when nothing is running; safe to run twice.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
trap - ERR

STATE=$(state_dir "${1:-}")
PIDS_FILE=$STATE/pids

ours=()
if [[ -f $PIDS_FILE ]]; then
  while read -r pid start name; do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    if [[ -n $start && $(proc_start_time "$pid") == "$start" ]]; then
      ours+=("$pid")
    fi
  done < "$PIDS_FILE"
fi

still_ours() {
  local pid alive=()
  for pid in "${ours[@]}"; do
    # Zombies of already-reaped children show no start time: they are gone.
    [[ -d /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null) != Z ]] && alive+=("$pid")
  done
  ours=("${alive[@]+"${alive[@]}"}")
  ((${#ours[@]} > 0))
}

if ((${#ours[@]} > 0)); then
  kill -TERM "${ours[@]}" 2> /dev/null
  for _ in $(seq 100); do
    still_ours || break
    sleep 0.1
  done
  if still_ours; then
    log "killing processes that ignored SIGTERM: ${ours[*]}"
    kill -KILL "${ours[@]}" 2> /dev/null
    sleep 0.2
  fi
fi
rm -f "$PIDS_FILE"

if [[ -s $STATE/rundir ]]; then
  rundir=$(cat "$STATE/rundir")
  # Only a folder this tooling made itself.
  [[ $rundir == /tmp/velatra-testenv.* ]] && rm -rf "$rundir"
  rm -f "$STATE/rundir"
fi
log "stopped"
