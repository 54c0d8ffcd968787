#!/usr/bin/env bash
# Real-process tests of velatrad: the program is started on a temporary work folder and driven
# over its socket with curl, as the desktop program would.
#   velatrad_test.sh <case> <path of velatrad>
# Cases: flags, once, api, routing, stop_signal, kill_resume, kill_keeps_placed, bounded_input, socket_squat,
# keychain (inside tools/testenv/with-keyring.sh), full_disk (as root, with a loop device);
# exit status 77: skipped.
set -euo pipefail

CASE=$1
BIN=$2
# A build under a sanitizer runs several times slower: the waits below allow for it (each ends as
# soon as what it waits for happens; the bounds only catch what never comes).
SLOWDOWN=1
if ldd "$BIN" | grep -qE 'lib[at]san'; then SLOWDOWN=10; fi
T=$(mktemp -d /tmp/velatrad-test.XXXXXX)
SOCK=$T/s.sock
WORK=$T/work
PID=
KEYRING=
trap 'stop_service KILL; [ -z "$KEYRING" ] || kill "$KEYRING" 2>/dev/null; rm -rf "$T"' EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$T/stderr.txt" ]; then
    echo "--- service stderr:" >&2
    cat "$T/stderr.txt" >&2
  fi
  exit 1
}

# The system's Python when there is one: version-manager shims start far more slowly.
PY=$(command -v /usr/bin/python3 || command -v python3)
# Prints one value of the JSON on stdin: a Python expression over `d`.
jget() { "$PY" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
urlenc() { "$PY" -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

# api METHOD PATH [BODY]: the answer's body; the status goes to $T/status.
api() {
  local args=(-s -o "$T/body" -w '%{http_code}' --unix-socket "$SOCK" -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "http://velatrad$2" >"$T/status" || fail "curl $1 $2 exit $?"
  cat "$T/body"
}
status_is() { [ "$(cat "$T/status")" = "$1" ] || fail "status $(cat "$T/status") for $2, want $1: $(cat "$T/body")"; }

# write_config EXTRA_JSON_MEMBERS: the configuration file naming the work folder and the socket.
write_config() {
  printf '{"workDir":"%s","socket":"%s","noOsKeychain":true%s}\n' "$WORK" "$SOCK" "${1:-}" >"$T/config.json"
  chmod 600 "$T/config.json"
}

# Machine keys in the configuration: the service starts unlocked without any key derivation.
KEYS=',"machineId":"equipo-prueba","dataKeyHex":"'$(printf '11%.0s' {1..32})'","idKeyHex":"'$(printf '22%.0s' {1..32})'"'

# What the service is started under (env settings); empty: as the test runs.
LAUNCH=()

start_service() {
  "${LAUNCH[@]}" "$BIN" -config "$T/config.json" >>"$T/stdout.txt" 2>>"$T/stderr.txt" &
  PID=$!
  for _ in $(seq 1 $((300 * SLOWDOWN))); do
    if curl -sf -o /dev/null --unix-socket "$SOCK" http://velatrad/v1/setup; then return 0; fi
    kill -0 "$PID" 2>/dev/null || fail "velatrad ended at start"
    sleep 0.1
  done
  fail "velatrad does not answer on $SOCK"
}

# stop_service SIGNAL: sends it and waits; the exit status goes to $T/exit.
stop_service() {
  [ -n "$PID" ] || return 0
  kill -"$1" "$PID" 2>/dev/null || true
  local rc=0
  wait "$PID" || rc=$?
  echo "$rc" >"$T/exit"
  PID=
}

# wait_log SECONDS TEXT: waits until the service's log holds TEXT.
wait_log() {
  local deadline=$((SECONDS + $1 * SLOWDOWN))
  while [ $SECONDS -lt $deadline ]; do
    if grep -qF "$2" "$T/stderr.txt"; then return 0; fi
    sleep 0.1
  done
  fail "the log never said: $2"
}

# wait_for SECONDS PYTHON_CONDITION PATH: polls GET PATH until the condition over `d` holds.
wait_for() {
  local deadline=$((SECONDS + $1 * SLOWDOWN))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(api GET "$3" | jget "bool($2)" 2>/dev/null)" = "True" ]; then return 0; fi
    sleep 0.2
  done
  fail "timed out waiting for $2 on $3: $(api GET "$3")"
}

make_tree() {
  mkdir -p "$1/docs/sub" "$1/vacía" "$1/con espacio"
  printf 'hola\n' >"$1/docs/a.txt"
  head -c 3000000 /dev/urandom >"$1/docs/sub/grande.bin"
  : >"$1/docs/vacio.txt"
  printf 'ñandú\n' >"$1/con espacio/ñ.txt"
}

case_flags() {
  export HOME=$T/home LOCALAPPDATA=$T/local
  mkdir -p "$HOME"
  local out
  out=$("$BIN" -version) || fail "-version exit $?"
  [[ "$out" =~ ^0\.1\.2( \([0-9a-f]{7}( · [0-9]{4}-[0-9]{2}-[0-9]{2})?\))?$ ]] || fail "version text: $out"
  [ ! -e "$LOCALAPPDATA" ] || fail "-version touched the work folder"

  local rc=0
  "$BIN" -h 2>"$T/err" || rc=$?
  [ $rc = 0 ] || fail "-h exit $rc"
  grep -q '^  -once$' "$T/err" || fail "-h usage: $(cat "$T/err")"
  rc=0
  "$BIN" --bogus 2>"$T/err" || rc=$?
  [ $rc = 2 ] || fail "--bogus exit $rc"
  head -n1 "$T/err" | grep -qx 'flag provided but not defined: -bogus' || fail "--bogus: $(cat "$T/err")"

  rc=0
  "$BIN" -config "$T/no-existe.json" 2>"$T/err" || rc=$?
  [ $rc = 1 ] || fail "missing -config file exit $rc"
  echo '{}' >"$T/empty.json"
  rc=0
  "$BIN" -config "$T/empty.json" 2>"$T/err" || rc=$?
  [ $rc = 1 ] || fail "-config without workDir exit $rc"
  grep -q ' daemon: workDir es obligatorio$' "$T/err" || fail "without workDir: $(cat "$T/err")"
  printf '{"workDir":"%s"%s}' "$WORK" "$KEYS" >"$T/open.json"
  chmod 644 "$T/open.json"
  rc=0
  "$BIN" -config "$T/open.json" 2>"$T/err" || rc=$?
  [ $rc = 1 ] || fail "keys readable by others exit $rc"
  grep -q 'tiene las claves del equipo y otros usuarios pueden leerla' "$T/err" || fail "open keys: $(cat "$T/err")"
  [ ! -e "$WORK" ] || fail "a refused start made the work folder"

  # Without -config: the default work folder under LOCALAPPDATA, with its optional config.json.
  mkdir -p "$LOCALAPPDATA/Velatra"
  printf '{"socket":"%s","noOsKeychain":true}' "$SOCK" >"$LOCALAPPDATA/Velatra/config.json"
  "$BIN" 2>>"$T/stderr.txt" &
  PID=$!
  for _ in $(seq 1 $((300 * SLOWDOWN))); do curl -sf -o /dev/null --unix-socket "$SOCK" http://velatrad/v1/setup && break; sleep 0.1; done
  grep -q "sin --config: usando $LOCALAPPDATA/Velatra$" "$T/stderr.txt" || fail "default work folder line"
  [ -f "$LOCALAPPDATA/Velatra/velatrad.lock" ] || fail "no lock in the default work folder"
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit") after SIGTERM"
}

case_once() {
  mkdir -p "$T/src"
  printf 'uno\n' >"$T/src/a.txt"
  local job=',"jobs":{"j":{"root":"'"$T/src"'","destinations":[{"id":"d1","type":"fs","path":"'"$T/dest"'"}],"schedule":{"Every":3600000000000,"JitterMax":1}}}'
  # Locked (no keys, no key file): the pass does nothing.
  write_config "$job"
  local rc=0
  "$BIN" -once -config "$T/config.json" 2>"$T/err" || rc=$?
  [ $rc = 0 ] || fail "-once while locked exit $rc: $(cat "$T/err")"
  [ ! -e "$T/dest" ] || fail "-once while locked ran a job"
  ! grep -q 'en marcha' "$T/err" || fail "-once started the API"

  # Unlocked by the configuration's keys: the due job runs to its end before the program ends.
  write_config "$KEYS$job"
  rc=0
  "$BIN" --once=true -config "$T/config.json" 2>"$T/err" || rc=$?
  [ $rc = 0 ] || fail "-once exit $rc: $(cat "$T/err")"
  grep -q 'daemon: job j ok (1 ficheros' "$T/err" || fail "-once run: $(cat "$T/err")"
  [ -n "$(find "$T/dest" -type f -path '*manifests*' | head -n1)" ] || fail "no point written by -once"
  [ ! -e "$SOCK" ] || fail "-once made the socket"
  ! grep -q 'terminó en error' "$T/err" || fail "-once reported an error for a good run"

  # A run that ends in error (its destination lies below a file) fails the program, for cron;
  # the other due job still runs.
  local broken=',"jobs":{"j":{"root":"'"$T/src"'","destinations":[{"id":"d1","type":"fs","path":"'"$T/dest2"'"}],"schedule":{"Every":3600000000000,"JitterMax":1}},"k":{"root":"'"$T/src"'","destinations":[{"id":"d1","type":"fs","path":"'"$T/src/a.txt/dest"'"}],"schedule":{"Every":3600000000000,"JitterMax":1}}}'
  rm -rf "$WORK"
  write_config "$KEYS$broken"
  rc=0
  "$BIN" -once -config "$T/config.json" 2>"$T/err" || rc=$?
  [ $rc = 1 ] || fail "-once with a failed run exit $rc: $(cat "$T/err")"
  grep -q 'daemon: job k: destino d1: ' "$T/err" || fail "failed run not logged: $(cat "$T/err")"
  grep -q -- '-once: 1 copia terminó en error' "$T/err" || fail "no failure line: $(cat "$T/err")"
  grep -q 'daemon: job j ok (1 ficheros' "$T/err" || fail "the good job did not run: $(cat "$T/err")"
}

case_api() {
  write_config
  make_tree "$T/src"
  start_service
  grep -q 'daemon: sin configurar: esperando el setup de la UI' "$T/stderr.txt" || fail "first-start line"

  [ "$(api GET /v1/setup)" = '{"configured":false,"locked":true}' ] || fail "setup state: $(cat "$T/body")"
  [ "$(api POST /v1/unlock '')" = '{"error":"EOF"}' ] || fail "empty unlock body: $(cat "$T/body")"
  status_is 500 "empty unlock body"
  [ "$(api POST /v1/setup '{"PASSPHRASE":"corta"}' | jget 'd["error"]')" = \
    "keyring: la passphrase debe tener al menos 8 caracteres" ] || fail "short passphrase: $(cat "$T/body")"
  local setup machine recovery
  setup=$(api POST /v1/setup '{"passphrase":"una passphrase larga"}')
  status_is 200 setup
  machine=$(echo "$setup" | jget 'd["machineId"]')
  recovery=$(echo "$setup" | jget 'd["recoveryKey"]')
  [ -n "$recovery" ] || fail "setup: $setup"
  [ "$(api GET /v1/setup)" = '{"configured":true,"locked":false}' ] || fail "after setup: $(cat "$T/body")"
  local st version
  st=$(api GET /v1/status)
  version=$("$BIN" -version | cut -d' ' -f1)
  [ "$(echo "$st" | jget 'd["machineId"], d["locked"], d["configured"], d["running"], d["jobs"], d["version"].split(" ")[0]')" = \
    "$machine False True [] None $version" ] || fail "status: $st"

  # A job id with characters that JSON escapes and that a path must encode.
  local id='a<&>/b c' enc job
  enc=$(urlenc "$id")
  job=$(printf '{"id":"a<&>/b c","config":{"root":"%s","destinations":[{"id":"d1","type":"fs","path":"%s"}]}}' \
    "$T/src" "$T/dest")
  [ "$(api POST /v1/jobs "$job")" = '{"id":"a\u003c\u0026\u003e/b c"}' ] || fail "upsert: $(cat "$T/body")"
  [ "$(api GET "/v1/jobs/$enc" | jget 'd["root"], d["destinations"][0]["path"]')" = "$T/src $T/dest" ] ||
    fail "job read back: $(cat "$T/body")"
  [ "$(api GET /v1/status | jget 'd["jobs"][0]["id"]')" = "$id" ] || fail "job id in status: $(cat "$T/body")"

  [ "$(api POST "/v1/jobs/$enc/run")" = '{"started":"a\u003c\u0026\u003e/b c"}' ] || fail "run: $(cat "$T/body")"
  wait_for 60 'd and d[0]["status"] != "running"' /v1/runs
  [ "$(api GET /v1/runs | jget 'd[0]["jobId"], d[0]["status"], d[0]["detail"]["files"] > 0')" = "$id ok True" ] ||
    fail "run row: $(cat "$T/body")"

  local point
  point=$(api GET "/v1/points?job=$enc" | jget 'd[0]["key"]')
  [ "$(api GET "/v1/points?job=$enc" | jget 'len(d), d[0]["files"] > 0')" = "1 True" ] || fail "points: $(cat "$T/body")"
  [ "$(api GET "/v1/browse?job=$enc&point=$(urlenc "$point")&dir=" | jget '[e["name"] for e in d]')" = \
    "['con espacio', 'docs', 'vacía']" ] || fail "browse: $(cat "$T/body")"
  [ "$(api GET "/v1/browse?job=$enc&point=$(urlenc "$point")&dir=docs" | jget '[(e["name"], e["isDir"]) for e in d]')" = \
    "[('sub', True), ('a.txt', False), ('vacio.txt', False)]" ] || fail "browse docs: $(cat "$T/body")"

  local restore
  restore=$(printf '{"job":"a<&>/b c","point":"%s","folder":"","out":"%s"}' "$point" "$T/out")
  [ "$(api POST /v1/restore "$restore")" = '{"restoring":"a\u003c\u0026\u003e/b c"}' ] || fail "restore: $(cat "$T/body")"
  wait_for 60 "d.get('restores', {}).get('$id', {}).get('status') not in (None, 'running')" /v1/status
  [ "$(api GET /v1/status | jget "d['restores']['$id']['status']")" = ok ] || fail "restore state: $(cat "$T/body")"
  diff -r "$T/src" "$T/out" || fail "the restored tree differs"

  # After a restart the machine is configured and locked; the recovery key unlocks it.
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit") after SIGTERM"
  [ ! -e "$SOCK" ] || fail "the socket stayed after the stop"
  start_service
  grep -q 'daemon: bloqueado: hay keyring, falta el unlock de la UI' "$T/stderr.txt" || fail "locked start line"
  [ "$(api GET /v1/setup)" = '{"configured":true,"locked":true}' ] || fail "after restart: $(cat "$T/body")"
  [ "$(api POST /v1/unlock "{\"secret\":\"$recovery\"}")" = '{"unlocked":true}' ] || fail "unlock: $(cat "$T/body")"
  [ "$(api GET /v1/status | jget 'd["machineId"], d["locked"]')" = "$machine False" ] || fail "unlocked: $(cat "$T/body")"

  # Secrets never reach the log.
  ! grep -q -e 'una passphrase larga' -e "$recovery" "$T/stderr.txt" "$WORK/velatrad.log" || fail "a secret was logged"
  # The lines written while the core is built reach standard error only.
  ! grep -q -e 'daemon: sin configurar' -e 'daemon: bloqueado' "$WORK/velatrad.log" ||
    fail "lines written while the core is built reached the log file"
  stop_service TERM
}

case_routing() {
  write_config "$KEYS"
  start_service
  local out
  out=$(curl -si --unix-socket "$SOCK" http://velatrad/v1/nothing)
  grep -q '^HTTP/1.1 404 ' <<<"$out" && grep -q '^404 page not found$' <<<"$out" || fail "404: $out"
  out=$(curl -si --unix-socket "$SOCK" http://velatrad/v1/jobs/x/delete)
  grep -q '^HTTP/1.1 405 ' <<<"$out" && grep -q $'^Allow: POST\r$' <<<"$out" &&
    grep -q '^Method Not Allowed$' <<<"$out" || fail "405: $out"
  out=$(curl -si --unix-socket "$SOCK" -X DELETE http://velatrad/v1/setup)
  grep -q $'^Allow: GET, HEAD, POST\r$' <<<"$out" || fail "405 on a GET and POST path: $out"
  out=$(curl -si --path-as-is --unix-socket "$SOCK" 'http://velatrad/v1//status?x=1')
  grep -q '^HTTP/1.1 301 ' <<<"$out" && grep -q $'^Location: /v1/status?x=1\r$' <<<"$out" || fail "301: $out"
  out=$(curl -si --unix-socket "$SOCK" -H 'Host:' http://velatrad/v1/status)
  grep -q '^HTTP/1.1 400 ' <<<"$out" || fail "400 without Host: $out"
  out=$(curl -sI --unix-socket "$SOCK" http://velatrad/v1/status)
  grep -q '^HTTP/1.1 200 ' <<<"$out" && grep -q $'^Content-Type: application/json\r$' <<<"$out" || fail "HEAD: $out"
  [ "$(api GET /v1/jobs/nada)" = '{"error":"job \"nada\" no declarado"}' ] || fail "unknown job: $(cat "$T/body")"
  status_is 500 "unknown job"
  [ "$(api POST /v1/jobs/nada/run)" = '{"started":"nada"}' ] || fail "run of an unknown job: $(cat "$T/body")"
  [ "$(api GET '/v1/runs?n=abc')" = 'null' ] || fail "runs: $(cat "$T/body")"

  # A second service on the same work folder is refused with the lock's line.
  local rc=0
  "$BIN" -config "$T/config.json" 2>"$T/second.txt" || rc=$?
  [ $rc = 1 ] || fail "second instance exit $rc"
  grep -qx "velatrad: [0-9/]* [0-9:]* ya hay otro velatrad usando $WORK (candado $WORK/velatrad.lock): dos servicios sobre la misma base de datos se pisarían las copias" \
    "$T/second.txt" || fail "second instance: $(cat "$T/second.txt")"
  [ "$(cat "$WORK/velatrad.lock")" = "$PID" ] || fail "lock file holds $(cat "$WORK/velatrad.lock"), not $PID"

  # The socket is the owner's alone; and a peer of another user that reaches it anyway is closed
  # before it is answered.
  [ "$(stat -c %a "$SOCK")" = 600 ] || fail "socket mode $(stat -c %a "$SOCK")"
  chmod 711 "$T"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups curl -sv --unix-socket "$SOCK" http://velatrad/v1/setup; }
  rc=0
  as_nobody >/dev/null 2>"$T/nobody.txt" || rc=$?
  [ $rc = 7 ] && grep -q 'Permission denied' "$T/nobody.txt" || fail "another user reached a 0600 socket (curl exit $rc)"
  chmod 666 "$SOCK"
  # The connection is made and closed unanswered; how curl names that depends on when it notices.
  rc=0
  out=$(as_nobody 2>"$T/nobody.txt") || rc=$?
  [ $rc != 0 ] && [ -z "$out" ] || fail "another user's request got curl exit $rc: $out"
  ! grep -q -e 'Permission denied' -e '< HTTP/' "$T/nobody.txt" || fail "another user: $(cat "$T/nobody.txt")"
  [ "$(api GET /v1/setup)" = '{"configured":true,"locked":false}' ] || fail "own user after refusal"

  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit")"
  grep -q "en marcha (socket $SOCK)" "$WORK/velatrad.log" || fail "log file lacks the start line"
}

# A job due at once (never ran, no jitter) whose uploads are slowed, so that it is still running
# when the test acts.
scheduled_job_config() {
  local throttle=${1:-}
  write_config "$KEYS"',"jobs":{"lento":{"root":"'"$T/src"'","workers":1,"destinations":[{"id":"d1","type":"fs","path":"'"$T/dest"'"'"$throttle"'}],"schedule":{"Every":3600000000000,"JitterMax":1}}}'
}

big_tree() {
  mkdir -p "$T/src"
  for i in 1 2 3 4 5 6; do head -c 4000000 /dev/urandom >"$T/src/f$i.bin"; done
}

case_stop_signal() {
  big_tree
  scheduled_job_config ',"throttleMbps":1'
  start_service
  wait_for 60 'd and d[0]["status"] == "running"' /v1/runs
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit") after SIGTERM during a run"
  start_service
  [ "$(api GET /v1/runs | jget '[(r["id"], r["status"], r.get("detail", {}).get("error")) for r in d if r["id"] == 1]')" = \
    "[(1, 'cancelled', 'cancelada por el usuario; lo copiado se conserva y la próxima ejecución reanuda donde iba')]" ] ||
    fail "the interrupted run: $(cat "$T/body")"
  stop_service KILL
}

case_kill_resume() {
  big_tree
  scheduled_job_config ',"throttleMbps":1'
  start_service
  wait_for 60 'd["progress"]["lento"]["chunksProcessed"] >= 2' /v1/status
  stop_service KILL
  # Without the brake the resumed run ends soon.
  scheduled_job_config
  : >"$T/stderr.txt"
  start_service
  grep -q 'daemon: 1 runs quedaron a medias en el arranque anterior (se reanudarán por checkpoint)' "$T/stderr.txt" ||
    fail "stale run line missing"
  wait_for 60 '[r for r in d if r["id"] == 2 and r["status"] != "running"]' /v1/runs
  [ "$(api GET /v1/runs | jget '[(r["id"], r["status"], r["detail"].get("resumed", r["detail"].get("error"))) for r in d]')" = \
    "[(2, 'ok', True), (1, 'error', 'el servicio se detuvo con esta copia a medias; la próxima copia la continúa y vuelve a copiar lo que aún no había quedado guardado en el destino')]" ] ||
    fail "runs after the restart: $(cat "$T/body")"
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit")"
}

# The objects of a folder destination that are in place (not staged), each as "inode path".
placed_objects() { find "$T/dest" -path "$T/dest/.velatra-staging" -prune -o -type f -size +1M -printf '%i %p\n' | sort; }

# A run killed after a good part of its upload: the chunks already in place in the folder
# destination stay there and are not sent again by the run that takes over.
case_kill_keeps_placed() {
  mkdir -p "$T/src"
  for i in 1 2 3 4 5 6 7 8; do head -c 16000000 /dev/urandom >"$T/src/f$i.bin"; done
  scheduled_job_config ',"throttleMbps":16'
  start_service
  local deadline=$((SECONDS + 120 * SLOWDOWN))
  until [ -n "$(placed_objects)" ]; do
    [ $SECONDS -lt $deadline ] || fail "no chunk was ever moved into place during the run"
    sleep 0.1
  done
  stop_service KILL
  placed_objects >"$T/placed.txt"
  scheduled_job_config
  : >"$T/stderr.txt"
  start_service
  grep -q 'daemon: 1 runs quedaron a medias en el arranque anterior' "$T/stderr.txt" ||
    fail "the run was not cut short by the kill: the chunks were moved into place only at its end"
  wait_for 60 '[r for r in d if r["id"] == 2 and r["status"] != "running"]' /v1/runs
  [ "$(api GET /v1/runs | jget '[r["status"] for r in d if r["id"] == 2]')" = "['ok']" ] ||
    fail "the run after the kill: $(cat "$T/body")"
  local inode path
  while read -r inode path; do
    [ "$(stat -c %i "$path")" = "$inode" ] || fail "$path was sent again after the kill"
  done <"$T/placed.txt"
  stop_service TERM
}

# The service's peak resident memory so far, in kB.
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }

# post_raw PATH BODY_FILE: sends the body whatever the service does meanwhile (it may answer and
# close before reading it all) and prints the whole answer.
post_raw() {
  "$PY" - "$SOCK" "$1" "$2" <<'PYEOF'
import socket, sys, threading
sock_path, path, body_file = sys.argv[1:4]
body = open(body_file, "rb").read()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sock_path)
head = f"POST {path} HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
def send():
    try:
        s.sendall(head.encode() + body)
    except OSError:
        pass  # the service answered and closed before reading the rest
threading.Thread(target=send, daemon=True).start()
answer = b""
while True:
    try:
        part = s.recv(65536)
    except ConnectionResetError:
        answer += b"\n<reset>"  # closed with part of the body unread: clients may lose the answer
        break
    if not part:
        break
    answer += part
sys.stdout.write(answer.decode(errors="replace"))
PYEOF
}

# Hostile bodies are bounded: deep nesting is refused as it arrives (the service's peak memory
# stays near idle), many members are parsed in linear time, and texts holding a NUL never reach
# the file system.
case_bounded_input() {
  write_config "$KEYS"
  mkdir -p "$T/src"
  start_service
  for _ in 1 2 3; do api GET /v1/status >/dev/null; api POST /v1/unlock '{"secret":"x"}' >/dev/null; done
  local idle peak out
  idle=$(peak_kb)
  # 5,000 levels arrive in one piece, 3 MB while the service answers: a 400 with the depth error
  # either way, and the connection ends without a reset. 8 MB pass the bound of a body: a 413.
  for size in 5000 $((3 << 20)); do
    head -c "$size" /dev/zero | tr '\0' '[' >"$T/deep.json"
    out=$(post_raw /v1/unlock "$T/deep.json")
    grep -q '^HTTP/1.1 400 ' <<<"$out" && grep -qF '{"error":"json: más de 512 niveles de anidamiento"}' <<<"$out" &&
      ! grep -q '<reset>' <<<"$out" || fail "$size bytes of [: $out"
  done
  head -c $((8 << 20)) /dev/zero | tr '\0' '[' >"$T/deep.json"
  out=$(post_raw /v1/unlock "$T/deep.json")
  grep -q '^HTTP/1.1 413 ' <<<"$out" && ! grep -q '<reset>' <<<"$out" || fail "8 MB of [: $out"
  peak=$(peak_kb)
  echo "peak memory: idle $idle kB, after 8 MB of [ $peak kB" >&2
  [ $((peak - idle)) -lt 4096 ] || fail "8 MB of [ raised the peak memory from $idle kB to $peak kB"

  # 2,000 idle connections: the service serves 16 at once, the others wait in the queue, and it
  # answers again as soon as they go (before: a thread for each, 2,004 threads).
  local threads
  threads=$("$PY" - "$SOCK" "$PID" <<'PYEOF'
import socket, sys, time
sock_path, pid = sys.argv[1], sys.argv[2]
conns = []
for _ in range(2000):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(sock_path)
    except BlockingIOError:
        pass
    conns.append(s)
def threads():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
print(threads())
PYEOF
)
  [ "$threads" -lt 40 ] || fail "2,000 idle connections left the service with $threads threads"
  api GET /v1/status >/dev/null
  status_is 200 "status after the idle connections"

  # A body of 100,000 members is answered in linear time (before, it took 11 s of CPU: each member
  # was looked for among all before it). The bound is on the service's own CPU time, which a loaded
  # machine does not lengthen as it does the time on a clock.
  local ticks_per_s before after
  ticks_per_s=$(getconf CLK_TCK)
  "$PY" -c 'import json; print(json.dumps({f"k{i}": i for i in range(100000)}))' >"$T/wide.json"
  before=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  curl -s -o "$T/body" --unix-socket "$SOCK" -H 'Content-Type: application/json' \
    --data-binary @"$T/wide.json" http://velatrad/v1/jobs
  after=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  [ "$(cat "$T/body")" = '{"error":"el job necesita id, root y al menos un destino"}' ] || fail "wide body: $(cat "$T/body")"
  echo "a 100,000-member body took $((after - before)) CPU ticks of $ticks_per_s a second" >&2
  [ $((after - before)) -lt $((2 * ticks_per_s * SLOWDOWN)) ] ||
    fail "a 100,000-member body took $((after - before)) CPU ticks of $ticks_per_s a second"

  # Texts holding a NUL: refused, and nothing is created at the place before the NUL.
  local nul='\u0000'
  [ "$(api POST /v1/destinations/probe '{"type":"fs","path":"'"$T/p${nul}q"'"}' | jget 'd["ok"], "NUL" in d["detail"]')" = \
    "False True" ] || fail "probe with a NUL: $(cat "$T/body")"
  local dest='[{"id":"d1","type":"fs","path":"'"$T/dest"'"}]'
  for job in '{"id":"a'"$nul"'b","config":{"root":"'"$T/src"'","destinations":'"$dest"'}}' \
    '{"id":"j","config":{"root":"'"$T/src${nul}x"'","destinations":'"$dest"'}}' \
    '{"id":"j","config":{"root":"'"$T/src"'","destinations":[{"id":"d1","type":"fs","path":"'"$T/d${nul}x"'"}]}}'; do
    [ "$(api POST /v1/jobs "$job" | jget '"contiene un carácter NUL" in d["error"]')" = True ] ||
      fail "job with a NUL: $(cat "$T/body")"
    status_is 400 "job with a NUL"
  done
  [ "$(api POST /v1/jobs '{"id":"j","config":{"root":"'"$T/src"'","excludes":["*.tmp'"$nul"'x"],"destinations":'"$dest"'}}' |
    jget 'd["error"]')" = 'un patrón de exclusión contiene un carácter NUL: "*.tmp\x00x"' ] ||
    fail "exclusion with a NUL: $(cat "$T/body")"
  status_is 400 "exclusion with a NUL"
  for path in /v1/jobs/a%00b '/v1/browse?job=j&point=p&dir=a%00b'; do
    api GET "$path" >/dev/null
    status_is 400 "a NUL in $path"
  done
  [ "$(api GET /v1/status | jget 'd["jobs"]')" = None ] || fail "a job with a NUL was kept: $(cat "$T/body")"
  [ "$(api POST /v1/jobs '{"id":"j","config":{"root":"'"$T/src"'","destinations":'"$dest"'}}')" = '{"id":"j"}' ] ||
    fail "upsert: $(cat "$T/body")"
  for restore in '{"job":"j","point":"p","out":"'"$T/o${nul}x"'"}' '{"job":"j","point":"p","folder":"a'"$nul"'b","out":"'"$T/out"'"}'; do
    [ "$(api POST /v1/restore "$restore" | jget '"contiene un carácter NUL" in d["error"]')" = True ] ||
      fail "restore with a NUL: $(cat "$T/body")"
    status_is 400 "restore with a NUL"
  done
  for made in "$T/p" "$T/d" "$T/o" "$T/out" "$T/dest"; do [ ! -e "$made" ] || fail "$made was created"; done
  stop_service TERM
}

# A socket path that another program already serves (another user's, when we can be another
# user): the service does not start rather than run without its API, and leaves that socket alone.
case_socket_squat() {
  write_config "$KEYS"
  local as_other=()
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 711 "$T"
    mkdir -m 1777 "$T/shared"
    SOCK=$T/shared/s.sock
    write_config "$KEYS"
  fi
  "${as_other[@]}" "$PY" -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4)
print("ready", flush=True); time.sleep(60)' "$SOCK" >"$T/squatter.out" &
  local squatter=$!
  for _ in $(seq 100); do grep -q ready "$T/squatter.out" 2>/dev/null && break; sleep 0.1; done
  local rc=0
  timeout 30 "$BIN" -config "$T/config.json" >>"$T/stdout.txt" 2>>"$T/stderr.txt" || rc=$?
  kill "$squatter" 2>/dev/null || true
  [ "$rc" = 1 ] || fail "velatrad ended with $rc beside another program's listener, want 1"
  grep -qF "ipc: no se pudo abrir el pipe $SOCK: " "$T/stderr.txt" &&
    grep -qF "(otro programa atiende ya en él); velatrad no arranca sin su socket" "$T/stderr.txt" ||
    fail "no reason given"
  ! grep -q 'en marcha' "$T/stderr.txt" || fail "velatrad said it was running"
  [ -S "$SOCK" ] || fail "the other program's socket was removed"
}

# A computer with a desktop session: the passphrase is asked once, and from then on the service
# unlocks by itself from the session's keychain at every start, so scheduled copies run after a
# reboot. Whatever goes wrong with the keychain leaves it locked with the reason in its log, as
# a computer without one.
case_keychain() {
  if [ "${VELATRA_TEST_KEYRING:-}" != 1 ] || ! command -v secret-tool >/dev/null; then
    echo "SKIP: needs tools/testenv/with-keyring.sh and secret-tool" >&2
    exit 77
  fi
  make_tree "$T/src"
  local keyfile=$WORK/wrapped.json
  local job=',"jobs":{"j":{"root":"'"$T/src"'","destinations":[{"id":"d1","type":"fs","path":"'"$T/dest"'"}],"schedule":{"Every":3600000000000,"JitterMax":1}}}'
  keychain_config() {
    printf '{"workDir":"%s","socket":"%s"%s}\n' "$WORK" "$SOCK" "${1:-}" >"$T/config.json"
    chmod 600 "$T/config.json"
  }
  # restart EXPECTED_LINE: a fresh start, which must log the line (a fixed string).
  restart() {
    cat "$T/stderr.txt" >>"$T/earlier-stderr.txt"
    : >"$T/stderr.txt"
    start_service
    grep -qF -- "$1" "$T/stderr.txt" || fail "start without the line: $1"
  }
  labels() { jget '",".join(w["label"] for w in d["wraps"])' <"$1"; }

  # Set-up stores a secret in the keyring and a keychain wrap under it in the key file.
  keychain_config
  start_service
  api POST /v1/setup '{"passphrase":"una passphrase larga"}' >/dev/null
  status_is 200 setup
  ! grep -q 'llavero del sistema no disponible' "$T/stderr.txt" || fail "keychain at setup: $(cat "$T/stderr.txt")"
  [ "$(labels "$keyfile")" = passphrase,recovery,keychain ] || fail "key file after setup: $(cat "$keyfile")"
  local secret
  secret=$(secret-tool lookup keyfile "$keyfile") || fail "no keyring item for $keyfile"
  stop_service TERM

  # A restart ("a reboot"): unlocked by itself, and the scheduled job runs with nobody there.
  keychain_config "$job"
  restart "daemon: desbloqueado con el llavero del sistema"
  [ "$(api GET /v1/setup)" = '{"configured":true,"locked":false}' ] || fail "after restart: $(cat "$T/body")"
  wait_for 60 'd and d[0]["status"] == "ok"' "/v1/runs?n=1"
  local copy
  copy=$(find "$T/dest" -path '*/keyring/wrapped.json')
  [ "$(labels "$copy")" = recovery ] || fail "destination copy: $(cat "$copy")"
  stop_service TERM

  # The item removed in the keyring manager: locked, with the reason; the passphrase unlocks and
  # puts a new secret in the keyring, which the next start uses.
  secret-tool clear keyfile "$keyfile"
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: keyring: el llavero del sistema no guarda la clave de este equipo"
  [ "$(api GET /v1/setup)" = '{"configured":true,"locked":true}' ] || fail "without the item: $(cat "$T/body")"
  api POST /v1/unlock '{"secret":"una passphrase larga"}' >/dev/null
  status_is 200 unlock
  local second
  second=$(secret-tool lookup keyfile "$keyfile") || fail "unlock stored no new item"
  [ "$second" != "$secret" ] || fail "the same secret again"
  local secrets=("$secret" "$second")
  stop_service TERM
  restart "daemon: desbloqueado con el llavero del sistema"

  # A passphrase change keeps the new passphrase (the keychain wrap is written after it, from the
  # changed file) and the keychain still opens the next start.
  api POST /v1/change-passphrase '{"new":"otra passphrase larga"}' >/dev/null
  status_is 200 change-passphrase
  [ "$(labels "$keyfile")" = recovery,passphrase,keychain ] || fail "key file after the change: $(cat "$keyfile")"
  second=$(secret-tool lookup keyfile "$keyfile") || fail "no keyring item after the change"
  secrets+=("$second")
  stop_service TERM
  secret-tool clear keyfile "$keyfile"
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: "
  api POST /v1/unlock '{"secret":"una passphrase larga"}' >/dev/null
  status_is 500 "the old passphrase"
  api POST /v1/unlock '{"secret":"otra passphrase larga"}' >/dev/null
  status_is 200 "the new passphrase"
  second=$(secret-tool lookup keyfile "$keyfile") || fail "unlock stored no new item"
  secrets+=("$second")
  stop_service TERM
  restart "daemon: desbloqueado con el llavero del sistema"
  stop_service TERM

  # noOsKeychain: the keychain is never asked.
  keychain_config ',"noOsKeychain":true'
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI"
  ! grep -q 'llavero' "$T/stderr.txt" || fail "noOsKeychain asked the keychain: $(cat "$T/stderr.txt")"
  stop_service TERM

  # No desktop session (no session bus): exactly as on a computer without a keychain.
  keychain_config
  LAUNCH=(env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR)
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: keyring: el llavero del sistema no está disponible en este SO)"
  stop_service TERM

  # A session bus without a Secret Service.
  printf '<busconfig><type>session</type><listen>unix:tmpdir=%s</listen><auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' "$T" >"$T/bare-bus.conf"
  dbus-daemon --config-file="$T/bare-bus.conf" --fork --print-address=3 --print-pid=4 3>"$T/bus.address" 4>"$T/bus.pid"
  LAUNCH=(env DBUS_SESSION_BUS_ADDRESS="$(cat "$T/bus.address")")
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: keyring: llavero del sistema: servicio de secretos: "
  stop_service TERM
  kill "$(cat "$T/bus.pid")"
  LAUNCH=()

  # The session's keyring still locked at start (a log-in that has not unlocked it yet): the item
  # is found but never unlocked, which would ask the user. Once the keyring is unlocked, the next
  # scheduling pass (every 30 seconds) unlocks the service.
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  restart "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: keyring: llavero del sistema: el llavero de la sesión está bloqueado)"
  gnome-keyring-daemon --replace --foreground --unlock --components=secrets \
    < <(printf '%s' "$VELATRA_TEST_KEYRING_PASSWORD") >/dev/null 2>&1 &
  KEYRING=$!
  wait_for 45 'not d["locked"]' /v1/setup
  grep -qF "daemon: desbloqueado con el llavero del sistema" "$T/stderr.txt" || fail "no unlock line after the keyring opened"
  stop_service TERM

  # The secret is in the keyring only: not in any log or file of the work folder.
  for s in "${secrets[@]}"; do
    ! grep -rqF -- "$s" "$WORK" "$T/earlier-stderr.txt" "$T/stderr.txt" "$T/stdout.txt" "$T/dest" ||
      fail "the keychain secret leaked"
  done
}

# The work folder on a small file system that fills up (1 KiB blocks, no blocks kept for root):
# a run then fails and says so in the history and the status; a start on the still-full disk,
# after a crash, starts and says why (SQLite's wal-index used to kill it with SIGBUS); and once
# room is freed, runs work again.
case_full_disk() {
  if [ "$(id -u)" != 0 ] || ! command -v mkfs.ext4 >/dev/null; then
    echo "skipped: needs root and mkfs.ext4 to mount a small file system" >&2
    exit 77
  fi
  local mnt=$T/mnt
  mkdir -p "$mnt"
  truncate -s 16M "$T/fs.img"
  mkfs.ext4 -q -F -m 0 -b 1024 "$T/fs.img" || fail "mkfs.ext4"
  if ! mount -o loop "$T/fs.img" "$mnt" 2>"$T/mount.err"; then
    echo "skipped: cannot mount a loop device here: $(cat "$T/mount.err")" >&2
    exit 77
  fi
  trap 'stop_service KILL; umount "$T/mnt" 2>/dev/null || true; rm -rf "$T"' EXIT
  WORK=$mnt/work
  write_config "$KEYS"
  mkdir -p "$T/src" "$T/dest"
  echo uno >"$T/src/a.txt"
  start_service
  api POST /v1/jobs '{"id":"j","config":{"root":"'"$T/src"'","destinations":[{"id":"d","type":"fs","path":"'"$T/dest"'"}]}}' >/dev/null
  status_is 200 "upsert"
  run_and_wait() {
    api POST /v1/jobs/j/run >/dev/null
    wait_for 60 "d is not None and d[0][\"id\"] >= $1 and d[0][\"status\"] != \"running\"" "/v1/runs?n=1"
  }
  fill() {  # every block of the file system, to the last one
    dd if=/dev/zero of="$mnt/filler.$1" bs=64k 2>/dev/null || true
    dd if=/dev/zero of="$mnt/filler.$1.tail" bs=1k 2>/dev/null || true
  }
  run_and_wait 1
  [ "$(api GET '/v1/runs?n=1' | jget 'd[0]["status"]')" = ok ] || fail "first run: $(cat "$T/body")"

  fill a
  echo dos >"$T/src/b.txt"
  run_and_wait 2
  api GET '/v1/runs?n=1' | jget 'd[0]["status"], d[0]["detail"]["error"]' >"$T/last"
  grep -q "^error la carpeta de trabajo $WORK se ha quedado sin espacio" "$T/last" ||
    fail "the failed run is not in the history: $(cat "$T/last")"
  [ "$(api GET /v1/status | jget '"sin espacio" in d.get("problem", "")')" = True ] ||
    fail "the status shows no problem: $(cat "$T/body")"

  # A crash, and a start with the disk full to its last block.
  fill b
  stop_service KILL
  start_service
  [ "$(api GET /v1/status | jget '"sin espacio" in d.get("problem", "")')" = True ] ||
    fail "the status after the start shows no problem: $(cat "$T/body")"
  grep -q "la carpeta de trabajo $WORK se ha quedado sin espacio" "$T/stderr.txt" || fail "the log says nothing"

  # While its databases cannot open, nothing runs and every answer that needs them says why.
  api POST /v1/jobs/j/run >/dev/null
  wait_log 10 "daemon: job j: la carpeta de trabajo $WORK se ha quedado sin espacio"
  api GET '/v1/runs?n=1' >/dev/null
  status_is 500 "the history on a full disk"
  grep -q "se ha quedado sin espacio" "$T/body" || fail "the history's error: $(cat "$T/body")"

  rm -f "$mnt"/filler.*
  run_and_wait 3
  [ "$(api GET '/v1/runs?n=3' | jget '[r["status"] for r in d]')" = "['ok', 'error', 'ok']" ] ||
    fail "runs once room is freed: $(cat "$T/body")"
  [ "$(api GET /v1/status | jget '"problem" in d')" = False ] || fail "the problem stays: $(cat "$T/body")"
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit")"

  # A first start on a full disk. A work folder that cannot even be made: no lock, so no
  # service, and the reason.
  fill c
  WORK=$mnt/missing
  write_config "$KEYS"
  local rc=0
  "$BIN" -config "$T/config.json" 2>"$T/err" || rc=$?
  [ $rc = 1 ] || fail "a work folder that cannot be made: exit $rc: $(cat "$T/err")"
  grep -q "la carpeta de trabajo $WORK no se pudo crear: .*no space left on device" "$T/err" ||
    fail "a work folder that cannot be made: $(cat "$T/err")"
  # An empty work folder: the service starts and says why; once room is freed it writes the
  # configuration's job and runs it.
  rm -f "$mnt"/filler.c*
  mkdir "$mnt/fresh"
  fill c
  WORK=$mnt/fresh
  write_config "$KEYS"',"jobs":{"j":{"root":"'"$T/src"'","destinations":[{"id":"d","type":"fs","path":"'"$T/dest2"'"}]}}'
  : >"$T/stderr.txt"
  start_service
  [ "$(api GET /v1/status | jget '"sin espacio" in d.get("problem", "") and d["jobs"] is None')" = True ] ||
    fail "the status of a first start shows no problem: $(cat "$T/body")"
  grep -q "la carpeta de trabajo $WORK se ha quedado sin espacio" "$T/stderr.txt" || fail "the first start's log"
  rm -f "$mnt"/filler.*
  run_and_wait 1
  [ "$(api GET '/v1/runs?n=1' | jget 'd[0]["status"]')" = ok ] || fail "first run once room is freed: $(cat "$T/body")"
  [ "$(api GET /v1/status | jget '"problem" not in d and [j["id"] for j in d["jobs"]] == ["j"]')" = True ] ||
    fail "the status once room is freed: $(cat "$T/body")"
  stop_service TERM
  [ "$(cat "$T/exit")" = 0 ] || fail "exit of the first start $(cat "$T/exit")"
  umount "$mnt"
}

"case_$CASE"
echo "ok: $CASE"
