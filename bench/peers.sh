#!/usr/bin/env bash
# Times our backup against restic and borg on one data set, run by hand (never by CI): a first
# run, an unchanged re-run, a run after 1% of the files changed and a restore of the last point,
# each tool with its repository on the same disk. Prints one table: seconds, MB/s of the data
# set, CPU seconds (user + system: what a loaded machine makes scarce), peak RSS and the size of
# the repository for each tool and phase, and the ratios to restic.
#
# Ours runs twice, each with a repository of its own: as the bench tools (rows "velatra") and as
# users run it, the service (rows "velatrad"): `velatrad -once` with a configuration that holds a
# job to a folder destination, due at every pass, for each backup phase, and a restore asked of
# a running service over its socket (POST /v1/restore, then GET /v1/status until it ends; the
# seconds are the restore's, the CPU and peak RSS the service's whole life, start included),
# its job then without a schedule so that no backup run shares the machine with the restore.
#
#   bench/peers.sh                       2 GiB synthetic data set under /var/tmp/velatra-peers
#   SIZE_MIB=512 bench/peers.sh          a smaller one
#   TREE=real bench/peers.sh             a real tree of many small files: a copy, made once, of
#                                        /usr/share and /usr/lib/x86_64-linux-gnu
#   TREE=/some/folder bench/peers.sh     that folder as it is (only read, but for changed1pct)
#   OURS=service bench/peers.sh          ours through the service only (tool: the bench tools only)
#
# Settings (environment): TREE (synthetic, real or a folder), SIZE_MIB, BENCH_DIR, BUILD_DIR (a
# RelWithDebInfo build holding bench/backup_tool, bench/restore_tool and velatrad), WORKERS (the
# bench tool's upload workers, default the number of cores; the service uses a job's default),
# OURS (both, tool or service), PEERS=0 leaves restic and borg out, KEEP=1 keeps the data set
# and repositories, DROP_CACHES=1 empties the page cache before every phase (root).
# RESTIC_PASSWORD and BORG_PASSPHRASE are taken from the environment (bench-only defaults).
# Needs: apt-get install restic borgbackup time (bench only, not a build or test dependency).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/bench/lib.sh"
SIZE_MIB=${SIZE_MIB:-2048}
BENCH_DIR=${BENCH_DIR:-/var/tmp/velatra-peers}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORKERS=${WORKERS:-$(nproc)}
TREE=${TREE:-synthetic}
OURS=${OURS:-both}
PEERS=${PEERS:-1}
TOOL=$BUILD_DIR/bench/backup_tool
RESTORE_TOOL=$BUILD_DIR/bench/restore_tool
SERVICE=$BUILD_DIR/agent/cmd/velatrad/velatrad
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench-only-password}
export BORG_PASSPHRASE=${BORG_PASSPHRASE:-bench-only-password}
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=no BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

needed=(/usr/bin/time python3)
[ "$PEERS" = 1 ] && needed+=(restic borg)
for cmd in "${needed[@]}"; do
  command -v "$cmd" >/dev/null || { echo "peers: $cmd is missing (apt-get install restic borgbackup time)"; exit 1; }
done
case $OURS in
  both) ours=(tool service) ;;
  tool | service) ours=("$OURS") ;;
  *) echo "peers: OURS is both, tool or service, not $OURS"; exit 1 ;;
esac
for t in "$TOOL" "$RESTORE_TOOL" "$SERVICE"; do
  [ -x "$t" ] || { echo "peers: $t is missing (cmake --build $BUILD_DIR --target backup_tool restore_tool velatrad)"; exit 1; }
done
case $TREE in
  synthetic) DATA=$BENCH_DIR/data ;;
  real) DATA=$BENCH_DIR/real ;;
  /*) DATA=$TREE ;;
  *) echo "peers: TREE is synthetic, real or an absolute folder, not $TREE"; exit 1 ;;
esac
REPOS=$BENCH_DIR/repos
LOGS=$BENCH_DIR/logs
RESULTS=$BENCH_DIR/results.txt
OUT=$BENCH_DIR/restored
SERVICE_WORK=$BENCH_DIR/service-work
rm -rf "$REPOS" "$LOGS" "$BENCH_DIR/work" "$SERVICE_WORK" "$OUT"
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

# Every tool starts a phase with what it reads equally cached: empty caches with DROP_CACHES=1,
# else read once, or the first tool of a phase would read the data set from the disk for the
# others. A restore reads the tool's repository where a backup reads the data set.
warm() {
  local phase=$1 repo=$2 source=$DATA
  [ "$phase" = restore ] && source=$repo
  sync
  if [ "${DROP_CACHES:-}" = 1 ]; then
    echo 3 >/proc/sys/vm/drop_caches || true
  else
    find "$source" -type f -print0 | xargs -0 cat >/dev/null
  fi
}

# Records one phase of one tool: seconds, peak RSS (KiB), CPU seconds and the repository's size.
record() {
  local tool=$1 phase=$2 repo=$3 secs=$4 kb=$5 cpu=$6
  echo "$tool $phase $secs $kb $(du -sb "$repo" | cut -f1) $cpu" >>"$RESULTS"
  echo "peers: $tool $phase: ${secs}s, peak RSS $((kb / 1024)) MiB"
}

# Runs one phase of one tool under /usr/bin/time.
measure() {
  local tool=$1 phase=$2 repo=$3
  shift 3
  warm "$phase" "$repo"
  timed "peers: $tool $phase" "$LOGS/$tool-$phase.log" "$@"
  record "$tool" "$phase" "$repo" "$TIMED_SECS" "$TIMED_KB" "$TIMED_CPU"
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
  mkdir -p "$REPOS/velatra"  # the tool's listings read it before its first object is written
  measure velatra "$phase" "$REPOS/velatra" "$TOOL" --root "$DATA" --dest "$REPOS/velatra" \
    --work "$BENCH_DIR/work" --workers "$WORKERS"
}
# The service's configuration: machine keys of its own (the service starts unlocked), one job
# over the data set to a folder destination, due at every pass (every nanosecond, no jitter).
# The restore's service reads the same job without a schedule: a job due at every pass starts a
# backup run of the whole data set beside the restore as soon as the service starts.
SERVICE_CONFIG=$BENCH_DIR/velatrad.json
SERVICE_RESTORE_CONFIG=$BENCH_DIR/velatrad-restore.json
SERVICE_SOCKET=$BENCH_DIR/velatrad.sock
write_service_config() {
  python3 - "$SERVICE_CONFIG" "$SERVICE_RESTORE_CONFIG" "$SERVICE_WORK" "$SERVICE_SOCKET" "$DATA" "$REPOS/velatrad" <<'EOF'
import json, os, secrets, sys
path, restore_path, work, sock, data, repo = sys.argv[1:]
job = {"root": data, "destinations": [{"id": "d1", "type": "fs", "path": repo}]}
cfg = {"workDir": work, "socket": sock, "noOsKeychain": True, "machineId": "bench-peers",
       "dataKeyHex": secrets.token_hex(32), "idKeyHex": secrets.token_hex(32),
       "jobs": {"bench": dict(job, schedule={"Every": 1, "JitterMax": 1})}}
def write(path, cfg):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg, f)
write(path, cfg)
write(restore_path, dict(cfg, jobs={"bench": job}))
EOF
}

# A restore of the newest point through the API of a running service: prints the restore's
# seconds, then the service's peak RSS (KiB) and CPU seconds once the restore has ended.
service_restore() {
  python3 - "$SERVICE" "$SERVICE_RESTORE_CONFIG" "$SERVICE_SOCKET" "$OUT" "$LOGS/velatrad-restore.log" <<'EOF'
import http.client, json, os, signal, socket, subprocess, sys, time
exe, config, sock, out, log = sys.argv[1:]
class Conn(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(sock)
def api(method, path, body=None):
    c = Conn("velatrad")
    c.request(method, path, body=None if body is None else json.dumps(body),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = json.loads(r.read() or b"null")
    c.close()
    if r.status != 200:
        sys.exit(f"peers: {method} {path}: {r.status} {data}")
    return data
proc = subprocess.Popen([exe, "-config", config], stdout=subprocess.DEVNULL, stderr=open(log, "w"))
for _ in range(600):
    try:
        api("GET", "/v1/setup")
        break
    except OSError:
        if proc.poll() is not None:
            sys.exit("peers: velatrad ended at start")
        time.sleep(0.05)
point = api("GET", "/v1/points?job=bench")[0]["key"]
start = time.monotonic()
api("POST", "/v1/restore", {"job": "bench", "point": point, "folder": "", "out": out})
while True:
    state = api("GET", "/v1/status").get("restores", {}).get("bench", {})
    if state.get("status") not in (None, "running"):
        break
    time.sleep(0.05)
secs = time.monotonic() - start
with open(f"/proc/{proc.pid}/status") as f:
    kb = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
with open(f"/proc/{proc.pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
proc.send_signal(signal.SIGTERM)
proc.wait()
if state["status"] != "ok":
    sys.exit(f"peers: the restore ended {state}")
print(f"{secs:.2f} {kb} {cpu:.2f}")
EOF
}

# The service: each backup phase is one `velatrad -once` pass that runs the job; a restore goes
# through the API of a running service.
run_service() {
  local phase=$1 repo=$REPOS/velatrad
  if [ "$phase" = restore ]; then
    mkdir -p "$OUT"
    warm restore "$repo"
    local figures
    figures=$(service_restore) || { echo "$figures"; exit 1; }
    # shellcheck disable=SC2086
    record velatrad restore "$repo" $figures
    rm -rf "$OUT"
    return
  fi
  [ -f "$SERVICE_CONFIG" ] || write_service_config
  measure velatrad "$phase" "$repo" "$SERVICE" -once -config "$SERVICE_CONFIG"
  grep -q 'daemon: job bench ok' "$LOGS/velatrad-$phase.log" ||
    { echo "peers: velatrad $phase did not end ok, see $LOGS/velatrad-$phase.log"; exit 1; }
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

case $TREE in
  real)
    echo "peers: real tree in $DATA"
    make_real_tree
    ;;
  synthetic)
    echo "peers: data set of $SIZE_MIB MiB in $DATA"
    make_data
    ;;
  *)
    [ -d "$DATA" ] || { echo "peers: $DATA is no folder"; exit 1; }
    echo "peers: the folder $DATA as it is"
    ;;
esac
DATA_BYTES=$(du -sb --exclude='.velatra-peers-*' "$DATA" | cut -f1)
DATA_ENTRIES=$(find "$DATA" | wc -l)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$SERVICE_CONFIG" "$SERVICE_RESTORE_CONFIG" "$SERVICE_SOCKET"
if [ "$PEERS" = 1 ]; then
  restic -r "$REPOS/restic" init -q >/dev/null
  borg init -e repokey "$REPOS/borg" >/dev/null 2>&1
fi

for phase in first unchanged changed1pct restore; do
  if [ "$phase" = changed1pct ]; then change_one_percent; fi
  for o in "${ours[@]}"; do
    if [ "$o" = tool ]; then run_ours "$phase"; else run_service "$phase"; fi
  done
  if [ "$PEERS" = 1 ]; then
    run_restic "$phase"
    run_borg "$phase"
  fi
done

echo
awk -v data="$DATA_BYTES" -v entries="$DATA_ENTRIES" -v tree="$TREE" -v workers="$WORKERS" \
  -v load="$LOAD_BEFORE -> $(cut -d' ' -f1-3 /proc/loadavg)" '
  { tool[NR] = $1; phase[NR] = $2; secs[NR] = $3; rss[NR] = $4; repo[NR] = $5; cpu[NR] = $6
    if ($1 == "restic") { rsecs[$2] = $3; rrss[$2] = $4 } }
  END {
    printf "%s data set, %.0f MB in %d entries, our workers %d, %d cores, load average %s\n", tree, data / 1e6, entries, workers, '"$(nproc)"', load
    printf "%-8s %-11s %9s %9s %8s %9s %9s %12s %10s\n", "tool", "phase", "seconds", "MB/s", "CPU s", "RSS MiB", "repo MiB", "speed/restic", "RSS/restic"
    for (i = 1; i <= NR; i++) {
      s = secs[i] > 0 ? secs[i] : 0.01
      ratios = phase[i] in rsecs ? sprintf("%11.2fx %9.2fx", rsecs[phase[i]] / s, rss[i] / rrss[phase[i]]) : ""
      printf "%-8s %-11s %9.2f %9.1f %8.2f %9.1f %9.1f %s\n", tool[i], phase[i], secs[i], data / 1e6 / s, cpu[i],
        rss[i] / 1024, repo[i] / 1048576, ratios
    }
  }' "$RESULTS" | tee "$BENCH_DIR/table.txt"

if [ "${KEEP:-}" != 1 ]; then rm -rf "$REPOS" "$BENCH_DIR/work" "$SERVICE_WORK" "$SERVICE_CONFIG" "$SERVICE_RESTORE_CONFIG"; fi
