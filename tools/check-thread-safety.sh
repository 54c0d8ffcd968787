#!/usr/bin/env bash
# Fails, naming each place, when code breaks the lock rules written with base/thread_annotations.h
# (a guarded member touched without its mutex, a function called without the mutex it requires).
# Every C++ file is checked by clang's thread-safety analysis with the warning an error; the
# files are only parsed, no code is made, in their own build folder (default build-threadsafety).
#   tools/check-thread-safety.sh [build folder]      VEL_JOBS=N limits the parallel checks
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-threadsafety}
# Clang 14 by name, Debian 12's: another version warns about other things.
command -v clang++-14 >/dev/null || { echo "check-thread-safety: clang-14 is missing (tools/apt-test.txt)"; exit 1; }
# No compiler launcher: a cache has nothing to keep when no object file is made.
CC=clang-14 CXX=clang++-14 CMAKE_C_COMPILER_LAUNCHER= CMAKE_CXX_COMPILER_LAUNCHER= \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEL_THREAD_SAFETY=ON >/dev/null
# Only object files: libraries and programs would be linked from the empty ones.
mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\(.*\.o\): .*/\1/p')
# The whole report stays in $dir/check.log; each diagnostic is named once below.
if ! ninja -k 0 -C "$dir" ${VEL_JOBS:+-j "$VEL_JOBS"} "${objects[@]}" >"$dir/check.log" 2>&1; then
  grep -E '(error|note): ' "$dir/check.log" | awk '!seen[$0]++' | sed "s|^$PWD/||; s/^/  /"
  echo "check-thread-safety: the lock rules are broken (above; all of it in $dir/check.log)"
  exit 1
fi
echo "check-thread-safety: every C++ file keeps its lock rules"
