#!/usr/bin/env bash
# Fails, naming each file, when a C++ file of the repository is not laid out as .clang-format says.
# Fix with: clang-format -i FILE (or git clang-format on a change).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing (tools/apt-test.txt)"; exit 1; }
report=$(git ls-files -z '*.cpp' '*.h' | xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run --Werror 2>&1) || true
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ -z "$bad" ] && [ -n "$report" ]; then
  echo "check-format: clang-format failed:"; echo "$report"
  exit 1
fi
if [ -n "$bad" ]; then
  echo "check-format: not formatted (clang-format -i on each):"
  echo "$bad" | sed 's/^/  /'
  exit 1
fi
echo "check-format: every C++ file is formatted"
