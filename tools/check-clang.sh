#!/usr/bin/env bash
# Fails, naming each place, when code breaks the lock rules written with base/thread_annotations.h
# (a guarded member touched without its mutex, a function called without the mutex it requires) or
# gives a new name against the convention of CONTRIBUTING.md (as .clang-tidy writes it down).
# clang-tidy parses every C++ file once, no code is made, in its own build folder (default
# build-clang): the thread-safety analysis is an error, a name is a warning checked here against
# tools/names-known.txt, the names against the convention that pass (`tools/check-clang.sh
# --update` writes the list again after a rename).
#   tools/check-clang.sh [--update] [file.cpp...]      VEL_JOBS=N limits the parallel checks
# Named files (and the headers they include) are checked alone, a quick look after a change.
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
dir=build-clang
known=tools/names-known.txt
# Clang 14 by name, Debian 12's: another version warns about other things.
for tool in clang++-14 clang-tidy-14; do
  command -v $tool >/dev/null || { echo "check-clang: $tool is missing (tools/apt-test.txt)"; exit 1; }
done
# No compiler launcher: a cache has nothing to keep when no object file is made.
CC=clang-14 CXX=clang++-14 CMAKE_C_COMPILER_LAUNCHER= CMAKE_CXX_COMPILER_LAUNCHER= \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEL_CLANG_CHECKS=ON >/dev/null
# Only object files: libraries and programs would be linked from the empty ones. Every file is
# checked again each time (a header's names are reported by the files that include it).
mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\(.*\.o\): .*/\1/p')
if [ $# -gt 0 ]; then
  [ $update = 0 ] || { echo "check-clang: --update checks the whole tree"; exit 2; }
  wanted=()
  for file in "$@"; do
    for object in "${objects[@]}"; do
      if [[ $object == "$(dirname "$file")"/CMakeFiles/*/"$(basename "$file")".o ]]; then wanted+=("$object"); fi
    done
  done
  [ ${#wanted[@]} -gt 0 ] || { echo "check-clang: no C++ source among $*"; exit 2; }
  objects=("${wanted[@]}")
fi
rm -f "${objects[@]/#/$dir/}"
status=0
ninja -k 0 -C "$dir" ${VEL_JOBS:+-j "$VEL_JOBS"} "${objects[@]}" >"$dir/check.log" 2>&1 || status=$?
log=$(sed 's/\x1b\[[0-9;]*m//g' "$dir/check.log")
if [ $status != 0 ]; then
  { grep -E '(error|note): ' <<<"$log" | grep -v 'readability-identifier-naming' | awk '!seen[$0]++' || true; } |
    sed "s|^$PWD/||; s/^/  /"
  echo "check-clang: the lock rules are broken, or a file does not parse (above; all of it in $dir/check.log)"
  exit 1
fi
# One line per name: file, what it is, the name; no line numbers, so that an edit elsewhere in a
# file leaves the list as it is.
names=$(sed -n "s|^$PWD/\([^:]*\):[0-9]*:[0-9]*: warning: invalid case style for \(.*\) '\(.*\)' \[readability-identifier-naming\]$|\1\|\2\|\3|p" <<<"$log" |
  sort -u)
if [ $update = 1 ]; then
  { echo "# Names against the convention of CONTRIBUTING.md that tools/check-clang.sh lets pass,"
    echo "# as file|what|name; after a rename, tools/check-clang.sh --update writes the list again."
    [ -z "$names" ] || echo "$names"; } >"$known"
  echo "check-clang: $(grep -vc '^#' "$known") names written to $known"
  exit 0
fi
new=$(comm -23 <(sed '/^$/d' <<<"$names") <(grep -v '^#' "$known" | sort -u))
if [ -n "$new" ]; then
  echo "check-clang: names against the convention of CONTRIBUTING.md (file|what|name; .clang-tidy):"
  sed 's/^/  /' <<<"$new"
  exit 1
fi
echo "check-clang: every C++ file keeps its lock rules, and every new name the convention"
