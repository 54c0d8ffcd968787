#!/usr/bin/env bash
# What a first backup of many small files costs a folder destination, run by hand (never by CI):
# the writes that reach the destination's disk (write requests and MiB at the block layer, when
# the run reports and after the page cache is written back), the system calls per object and
# the seconds. The destination is an ext4 file system of its own on a loop device, so that the
# block-layer figures are ours alone even on a shared machine; needs root (losetup, mount).
#
#   sudo bench/foldercost.sh                 20,000 files of 1-8 KiB
#   sudo FILES=100000 bench/foldercost.sh    more
#
# Settings (environment): FILES, BENCH_DIR (default /var/tmp/velatra-foldercost), BUILD_DIR (a
# build holding bench/backup_tool), WORKERS (default the number of cores), STRACE=0 skips the
# run under strace (slow), KEEP=1 keeps the data set and the file system image.
# Needs: apt-get install strace time.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FILES=${FILES:-20000}
BENCH_DIR=${BENCH_DIR:-/var/tmp/velatra-foldercost}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORKERS=${WORKERS:-$(nproc)}
TOOL=$BUILD_DIR/bench/backup_tool
[ -x "$TOOL" ] || { echo "foldercost: $TOOL is missing (cmake --build $BUILD_DIR --target backup_tool)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "foldercost: needs root for its loop device"; exit 1; }

DATA=$BENCH_DIR/data-$FILES
MNT=$BENCH_DIR/mnt
mkdir -p "$BENCH_DIR" "$MNT"
if [ ! -f "$DATA/.done" ]; then
  rm -rf "$DATA"
  python3 - "$DATA" "$FILES" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(n):
    d = os.path.join(root, f"d{i % 100:02}", f"s{i // 100 % 50:02}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:07}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 8192)))
open(os.path.join(root, ".done"), "w").close()
EOF
fi

IMG=$BENCH_DIR/dest.img
LOOP=
cleanup() {
  mountpoint -q "$MNT" && umount "$MNT"
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  [ "${KEEP:-}" = 1 ] || rm -rf "$IMG" "$BENCH_DIR/work"
}
trap cleanup EXIT
rm -f "$IMG"
truncate -s $((FILES / 1000 * 64 + 1024))M "$IMG"
mkfs.ext4 -q -F "$IMG"
LOOP=$(losetup --find --show "$IMG")
mount "$LOOP" "$MNT"
STAT=/sys/block/$(basename "$LOOP")/stat

# Write requests and 512-byte sectors written to the destination's device so far.
writes() { awk '{ print $5, $7 }' "$STAT"; }

run() {
  rm -rf "$MNT/dest" "$BENCH_DIR/work"
  mkdir "$MNT/dest"
  sync
  "$@" "$TOOL" --root "$DATA" --dest "$MNT/dest" --work "$BENCH_DIR/work" --workers "$WORKERS" >/dev/null
}

read -r w0 s0 < <(writes)
start=$(date +%s.%N)
run /usr/bin/time -f "%e %U %S" -o "$BENCH_DIR/time.txt"
read -r w1 s1 < <(writes)
sync -f "$MNT"
read -r w2 s2 < <(writes)
read -r secs user sys <"$BENCH_DIR/time.txt"
stored=$(find "$MNT/dest" -type f -not -name '*.tmp' -printf '%s\n' | awk '{ s += $1 } END { print s }')
objects=$(find "$MNT/dest" -type f -not -name '*.tmp' | wc -l)
echo "foldercost: $FILES files, $objects objects, $((stored / 1048576)) MiB stored, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "foldercost: ${secs}s (CPU ${user}s user, ${sys}s system)"
awk -v w="$((w1 - w0))" -v s="$((s1 - s0))" -v ww="$((w2 - w0))" -v ss="$((s2 - s0))" -v st="$stored" -v n="$objects" 'BEGIN {
  printf "foldercost: at the report %d write requests, %.0f MiB (%.1fx what is stored, %.1f KiB per object)\n", w, s / 2048, s * 512 / st, s / 2 / n
  printf "foldercost: after write-back %d write requests, %.0f MiB\n", ww, ss / 2048 }'
if [ "${STRACE:-1}" = 1 ]; then
  run strace -f -c -o "$BENCH_DIR/strace.txt"
  awk -v n="$objects" '$NF != "syscall" && $NF != "total" && $NF != "futex" && $4 ~ /^[0-9]+$/ {
    calls[$NF] = $4; all += $4 }
    END {
      printf "foldercost: %.1f system calls per object but futex; per object:", all / n
      for (c in calls) if (calls[c] >= n / 4) printf " %s %.2f", c, calls[c] / n
      print "" }' "$BENCH_DIR/strace.txt"
fi
