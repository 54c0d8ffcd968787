#!/usr/bin/env bash
# Times our backup against restic and borg on one data set, run by hand (never by CI): a first
# run, an unchanged re-run, a run after 1% of the files changed and a restore of the last point,
# each tool with its repository on the same disk. Prints one table: seconds, MB/s of the data
# set, CPU seconds (user + system: what a loaded machine makes scarce), peak RSS and the size of
# the repository for each tool and phase, and the ratios to restic.
#
#   bench/peers.sh                       2 GiB synthetic data set under /var/tmp/velatra-peers
#   SIZE_MIB=512 bench/peers.sh          a smaller one
#   TREE=real bench/peers.sh             a real tree of many small files: a copy, made once, of
#                                        /usr/share and /usr/lib/x86_64-linux-gnu
#
# Settings (environment): TREE (synthetic or real), SIZE_MIB, BENCH_DIR, BUILD_DIR (a
# RelWithDebInfo build holding bench/backup_tool and bench/restore_tool), WORKERS (our upload
# workers, default the number of cores), KEEP=1 keeps the data set and repositories,
# DROP_CACHES=1 empties the page cache before every phase (root).
# RESTIC_PASSWORD and BORG_PASSPHRASE are taken from the environment (bench-only defaults).
# Needs: apt-get install restic borgbackup time (bench only, not a build or test dependency).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIZE_MIB=${SIZE_MIB:-2048}
BENCH_DIR=${BENCH_DIR:-/var/tmp/velatra-peers}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORKERS=${WORKERS:-$(nproc)}
TREE=${TREE:-synthetic}
TOOL=$BUILD_DIR/bench/backup_tool
RESTORE_TOOL=$BUILD_DIR/bench/restore_tool
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench-only-password}
export BORG_PASSPHRASE=${BORG_PASSPHRASE:-bench-only-password}
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=no BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

for cmd in restic borg /usr/bin/time python3; do
  command -v "$cmd" >/dev/null || { echo "peers: $cmd is missing (apt-get install restic borgbackup time)"; exit 1; }
done
for t in "$TOOL" "$RESTORE_TOOL"; do
  [ -x "$t" ] || { echo "peers: $t is missing (cmake --build $BUILD_DIR --target backup_tool restore_tool)"; exit 1; }
done
case $TREE in
  synthetic) DATA=$BENCH_DIR/data ;;
  real) DATA=$BENCH_DIR/real ;;
  *) echo "peers: TREE is synthetic or real, not $TREE"; exit 1 ;;
esac
REPOS=$BENCH_DIR/repos
LOGS=$BENCH_DIR/logs
RESULTS=$BENCH_DIR/results.txt
OUT=$BENCH_DIR/restored
rm -rf "$REPOS" "$LOGS" "$BENCH_DIR/work" "$OUT"
mkdir -p "$REPOS" "$LOGS" "$BENCH_DIR/work"
: >"$RESULTS"

# The data set, the same bytes on every machine for a given size: 40% large random files, 30%
# small files of 1 to 64 KiB in a tree of folders (half random, half text), 30% text files of a
# few MiB that compress well.
make_data() {
  local stamp="$DATA/.velatra-peers-$SIZE_MIB"
  [ -f "$stamp" ] && return 0
  rm -rf "$DATA"
  mkdir -p "$DATA"
  python3 - "$DATA" "$SIZE_MIB" <<'EOF'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(20240601)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10))) for _ in range(5000)]
lines = [(' '.join(rng.choice(words) for _ in range(rng.randint(5, 15))) + '\n').encode() for _ in range(50000)]
def text(n):
    out = b''.join(rng.choices(lines, k=n // 40 + 1))
    while len(out) < n:
        out += b''.join(rng.choices(lines, k=1000))
    return out[:n]
def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
big = int(total * 0.4)
for i in range(4):
    with open(os.path.join(root, f'big{i}.bin'), 'wb') as f:
        left = big // 4
        while left > 0:
            n = min(left, 16 << 20)
            f.write(rng.randbytes(n))
            left -= n
small, i = int(total * 0.3), 0
while small > 0:
    n = min(small, rng.randint(1 << 10, 64 << 10))
    data = rng.randbytes(n) if i % 2 else text(n)
    write(f'tree/d{i % 97:02}/s{i // 97 % 13:02}/f{i:06}.dat', data)
    small -= n
    i += 1
docs, i = int(total * 0.3), 0
while docs > 0:
    n = min(docs, rng.randint(1 << 20, 6 << 20))
    write(f'docs/doc{i:04}.txt', text(n))
    docs -= n
    i += 1
EOF
  touch "$stamp"
  sync
}

# The real tree: the system's shared data and its x86-64 libraries, copied once (links kept as
# links) so that the runs never read or change the live folders.
make_real_tree() {
  local stamp="$DATA/.velatra-peers-real"
  [ -f "$stamp" ] && return 0
  rm -rf "$DATA"
  mkdir -p "$DATA"
  cp -a /usr/share "$DATA/share"
  cp -a /usr/lib/x86_64-linux-gnu "$DATA/lib"
  touch "$stamp"
  sync
}

# Changes every 100th file (sorted by path, so the same files every time): small files are
# rewritten at their start, large ones get 64 KiB overwritten in their middle.
change_one_percent() {
  python3 - "$DATA" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
files = sorted(p for p in (os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if not f.startswith('.velatra'))
               if os.path.isfile(p) and not os.path.islink(p))  # a link may point out of the tree
for path in files[::100]:
    size = os.path.getsize(path)
    with open(path, 'r+b') as f:
        n = min(size, 64 << 10)
        f.seek(max(0, size // 2 - n // 2) if size > (1 << 20) else 0)
        f.write(rng.randbytes(n))
    # Dated an hour back rather than ahead: a time in the future keeps a file from being
    # trusted by any later run until that time has passed, which would slow the next bench.
    st = os.stat(path)
    os.utime(path, (st.st_atime, st.st_mtime - 3600))
EOF
  sync
}

# Runs one phase of one tool under /usr/bin/time and records seconds, peak RSS and repo size.
# A restore reads the tool's repository where a backup reads the data set.
measure() {
  local tool=$1 phase=$2 repo=$3
  shift 3
  local source=$DATA
  [ "$phase" = restore ] && source=$repo
  sync
  # Every tool starts with what it reads equally cached: empty caches with DROP_CACHES=1, else
  # read once, or the first tool of a phase would read the data set from the disk for the others.
  if [ "${DROP_CACHES:-}" = 1 ]; then
    echo 3 >/proc/sys/vm/drop_caches || true
  else
    find "$source" -type f -print0 | xargs -0 cat >/dev/null
  fi
  local log="$LOGS/$tool-$phase.log"
  if ! /usr/bin/time -f "%e %M %U %S" -o "$LOGS/time.txt" "$@" >"$log" 2>&1; then
    echo "peers: $tool $phase failed, see $log"
    tail -5 "$log"
    exit 1
  fi
  local secs kb user sys
  read -r secs kb user sys < <(tail -1 "$LOGS/time.txt")
  local bytes
  bytes=$(du -sb "$repo" | cut -f1)
  echo "$tool $phase $secs $kb $bytes $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$RESULTS"
  echo "peers: $tool $phase: ${secs}s, peak RSS $((kb / 1024)) MiB"
}

# A restore writes the last point into an empty folder, removed again afterwards.
run_ours() {
  local phase=$1
  if [ "$phase" = restore ]; then
    mkdir -p "$OUT"
    measure velatra restore "$REPOS/velatra" "$RESTORE_TOOL" --dest "$REPOS/velatra" --out "$OUT" --workers "$WORKERS"
    rm -rf "$OUT"
    return
  fi
  measure velatra "$phase" "$REPOS/velatra" "$TOOL" --root "$DATA" --dest "$REPOS/velatra" \
    --work "$BENCH_DIR/work" --workers "$WORKERS"
}
run_restic() {
  if [ "$1" = restore ]; then
    mkdir -p "$OUT"
    measure restic restore "$REPOS/restic" restic -r "$REPOS/restic" restore -q latest --target "$OUT"
    rm -rf "$OUT"
    return
  fi
  measure restic "$1" "$REPOS/restic" restic -r "$REPOS/restic" backup -q "$DATA"
}
run_borg() {
  if [ "$1" = restore ]; then
    mkdir -p "$OUT"
    measure borg restore "$REPOS/borg" sh -c 'cd "$1" && borg extract "$2"' borg "$OUT" "$REPOS/borg::changed1pct"
    rm -rf "$OUT"
    return
  fi
  measure borg "$1" "$REPOS/borg" borg create "$REPOS/borg::$1" "$DATA"
}

if [ "$TREE" = real ]; then
  echo "peers: real tree in $DATA"
  make_real_tree
else
  echo "peers: data set of $SIZE_MIB MiB in $DATA"
  make_data
fi
DATA_BYTES=$(du -sb --exclude='.velatra-peers-*' "$DATA" | cut -f1)
DATA_ENTRIES=$(find "$DATA" | wc -l)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
restic -r "$REPOS/restic" init -q >/dev/null
borg init -e repokey "$REPOS/borg" >/dev/null 2>&1

for phase in first unchanged changed1pct restore; do
  if [ "$phase" = changed1pct ]; then change_one_percent; fi
  run_ours "$phase"
  run_restic "$phase"
  run_borg "$phase"
done

echo
awk -v data="$DATA_BYTES" -v entries="$DATA_ENTRIES" -v tree="$TREE" -v workers="$WORKERS" \
  -v load="$LOAD_BEFORE -> $(cut -d' ' -f1-3 /proc/loadavg)" '
  { tool[NR] = $1; phase[NR] = $2; secs[NR] = $3; rss[NR] = $4; repo[NR] = $5; cpu[NR] = $6
    if ($1 == "restic") { rsecs[$2] = $3; rrss[$2] = $4 } }
  END {
    printf "%s data set, %.0f MB in %d entries, our workers %d, %d cores, load average %s\n", tree, data / 1e6, entries, workers, '"$(nproc)"', load
    printf "%-8s %-11s %9s %9s %8s %9s %9s %12s %10s\n", "tool", "phase", "seconds", "MB/s", "CPU s", "RSS MiB", "repo MiB", "speed/restic", "RSS/restic"
    for (i = 1; i <= NR; i++)
      printf "%-8s %-11s %9.2f %9.1f %8.2f %9.1f %9.1f %11.2fx %9.2fx\n", tool[i], phase[i], secs[i],
        data / 1e6 / (secs[i] > 0 ? secs[i] : 0.01), cpu[i], rss[i] / 1024, repo[i] / 1048576,
        rsecs[phase[i]] / (secs[i] > 0 ? secs[i] : 0.01), rss[i] / rrss[phase[i]]
  }' "$RESULTS" | tee "$BENCH_DIR/table.txt"

if [ "${KEEP:-}" != 1 ]; then rm -rf "$REPOS" "$BENCH_DIR/work"; fi
