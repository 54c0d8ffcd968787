#!/usr/bin/env bash
# Times our first backup to an S3 server against restic's, run by hand (never by CI): 200 MB in
# 1,000 small files and 20 large ones, once straight to the server and once through a local
# proxy that holds every request back for DELAY_MS milliseconds (as a distant service would).
# Each tool writes into a new bucket of its own. Prints one table: seconds, CPU seconds and
# peak RSS per tool and path, and our speed relative to restic's.
#
#   . /tmp/velatra-testenv/env.sh && bench/s3peers.sh
#
# Settings (environment): S3_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (default: the
# test server's VELATRA_TEST_S3_* values), DELAY_MS (20), BENCH_DIR, BUILD_DIR, WORKERS.
# The buckets are removed at the end (KEEP=1 keeps them): a run stores about 800 MB, which soon
# fills a small test server (the test environment's radosgw has 2 GiB, and a full one refuses
# every write, the other tests' too; the server gives the room back at its next garbage collection).
# Needs: apt-get install restic time python3 rclone (bench only).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/bench/lib.sh"
S3_ENDPOINT=${S3_ENDPOINT:-${VELATRA_TEST_S3_ENDPOINT:-}}
export AWS_ACCESS_KEY_ID=${AWS_ACCESS_KEY_ID:-${VELATRA_TEST_S3_ACCESS_KEY:-}}
export AWS_SECRET_ACCESS_KEY=${AWS_SECRET_ACCESS_KEY:-${VELATRA_TEST_S3_SECRET_KEY:-}}
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench-only-password}
DELAY_MS=${DELAY_MS:-20}
BENCH_DIR=${BENCH_DIR:-/var/tmp/velatra-s3peers}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORKERS=${WORKERS:-$(nproc)}
TOOL=$BUILD_DIR/bench/backup_tool

[ -n "$S3_ENDPOINT" ] && [ -n "$AWS_ACCESS_KEY_ID" ] || { echo "s3peers: S3_ENDPOINT and the keys are needed"; exit 1; }
for cmd in restic /usr/bin/time python3 rclone; do
  command -v "$cmd" >/dev/null || { echo "s3peers: $cmd is missing"; exit 1; }
done
[ -x "$TOOL" ] || { echo "s3peers: $TOOL is missing (cmake --build $BUILD_DIR --target backup_tool)"; exit 1; }

DATA=$BENCH_DIR/data
LOGS=$BENCH_DIR/logs
RESULTS=$BENCH_DIR/results.txt
rm -rf "$LOGS" "$BENCH_DIR/work"
mkdir -p "$LOGS"
: >"$RESULTS"
RUN=$(date +%s)

if [ ! -f "$DATA/.velatra-s3peers" ]; then
  rm -rf "$DATA"
  python3 - "$DATA" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240602)
for i in range(1000):
    path = os.path.join(root, 'small', f'd{i % 20:02}', f'f{i:04}.bin')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(rng.randbytes(rng.randint(1 << 10, 40 << 10)))
os.makedirs(os.path.join(root, 'large'), exist_ok=True)
for i in range(20):
    with open(os.path.join(root, 'large', f'l{i:02}.bin'), 'wb') as f:
        f.write(rng.randbytes(9 << 20))
EOF
  touch "$DATA/.velatra-s3peers"
fi
DATA_BYTES=$(du -sb "$DATA" | cut -f1)

# The proxy: every request waits DELAY_MS before it goes on to the server.
PROXY_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$PROXY_PORT" "$S3_ENDPOINT" "$DELAY_MS" <<'EOF' &
import asyncio, sys, urllib.parse
port, target, delay = int(sys.argv[1]), urllib.parse.urlparse(sys.argv[2]), int(sys.argv[3]) / 1000
async def handle(creader, cwriter):
    sreader, swriter = await asyncio.open_connection(target.hostname, target.port)
    fresh = [True]  # the next bytes from the client begin a new request
    async def up():
        while data := await creader.read(1 << 16):
            if fresh[0]:
                fresh[0] = False
                await asyncio.sleep(delay)
            swriter.write(data)
            await swriter.drain()
        swriter.close()
    async def down():
        while data := await sreader.read(1 << 16):
            fresh[0] = True
            cwriter.write(data)
            await cwriter.drain()
        cwriter.close()
    await asyncio.gather(up(), down(), return_exceptions=True)
async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', port)
    async with server:
        await server.serve_forever()
asyncio.run(main())
EOF
PROXY_PID=$!
BUCKETS=()
# Empties and removes every bucket of this run (rclone refuses to start with AWS_CA_BUNDLE set,
# which a plain http endpoint does not need).
remove_buckets() {
  [ "${KEEP:-}" = 1 ] && return 0
  local b
  for b in "${BUCKETS[@]}"; do
    env -u AWS_CA_BUNDLE RCLONE_S3_PROVIDER=Ceph RCLONE_S3_ENDPOINT="$S3_ENDPOINT" \
      RCLONE_S3_ACCESS_KEY_ID="$AWS_ACCESS_KEY_ID" RCLONE_S3_SECRET_ACCESS_KEY="$AWS_SECRET_ACCESS_KEY" \
      rclone purge ":s3:$b" >>"$LOGS/cleanup.log" 2>&1 || echo "s3peers: bucket $b not removed, see $LOGS/cleanup.log"
  done
}
trap 'kill $PROXY_PID 2>/dev/null || true; remove_buckets' EXIT
sleep 1

measure() {
  local tool=$1 path=$2
  shift 2
  find "$DATA" -type f -print0 | xargs -0 cat >/dev/null
  timed "s3peers: $tool $path" "$LOGS/$tool-$path.log" "$@"
  echo "$tool $path $TIMED_SECS $TIMED_KB $TIMED_CPU" >>"$RESULTS"
  echo "s3peers: $tool $path: ${TIMED_SECS}s"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for path in direct proxy; do
  endpoint=$S3_ENDPOINT
  [ "$path" = proxy ] && endpoint=http://127.0.0.1:$PROXY_PORT
  mkdir -p "$BENCH_DIR/work/$path"
  BUCKETS+=("velatra-bench-$RUN-$path" "restic-bench-$RUN-$path")
  measure velatra "$path" "$TOOL" --root "$DATA" --dest "s3:$endpoint/velatra-bench-$RUN-$path" \
    --work "$BENCH_DIR/work/$path" --workers "$WORKERS"
  restic -r "s3:$endpoint/restic-bench-$RUN-$path" init -q >/dev/null
  measure restic "$path" restic -r "s3:$endpoint/restic-bench-$RUN-$path" backup -q "$DATA"
done

echo
awk -v data="$DATA_BYTES" -v delay="$DELAY_MS" -v load="$LOAD_BEFORE -> $(cut -d' ' -f1-3 /proc/loadavg)" '
  { tool[NR] = $1; path[NR] = $2; secs[NR] = $3; rss[NR] = $4; cpu[NR] = $5
    if ($1 == "restic") rsecs[$2] = $3 }
  END {
    printf "first backup of %.0f MB to S3, proxy delay %d ms, %d cores, load average %s\n", data / 1e6, delay, '"$(nproc)"', load
    printf "%-8s %-7s %9s %9s %8s %9s %12s\n", "tool", "path", "seconds", "MB/s", "CPU s", "RSS MiB", "speed/restic"
    for (i = 1; i <= NR; i++)
      printf "%-8s %-7s %9.2f %9.1f %8.2f %9.1f %11.2fx\n", tool[i], path[i], secs[i], data / 1e6 / secs[i], cpu[i],
        rss[i] / 1024, rsecs[path[i]] / secs[i]
  }' "$RESULTS" | tee "$BENCH_DIR/table.txt"
