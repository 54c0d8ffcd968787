# shellcheck shell=bash
# Helpers the peer benchmarks share (sourced, not run).

# timed WHAT LOG CMD...: runs CMD under /usr/bin/time with its output in LOG and sets TIMED_SECS,
# TIMED_KB (peak RSS) and TIMED_CPU (user + system seconds). A failure shows the end of LOG and
# ends the benchmark, named by WHAT ("peers: restic first").
timed() {
  local what=$1 log=$2 times user sys
  shift 2
  times=$(dirname "$log")/time.txt
  if ! /usr/bin/time -f "%e %M %U %S" -o "$times" "$@" >"$log" 2>&1; then
    echo "$what failed, see $log"
    tail -5 "$log"
    exit 1
  fi
  # shellcheck disable=SC2034  # for the benchmark that called
  read -r TIMED_SECS TIMED_KB user sys < <(tail -1 "$times")
  # shellcheck disable=SC2034
  TIMED_CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
