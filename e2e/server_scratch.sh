# Sourced by the process-level tests that drive the real binary (a build with VELTRANE_TEST_ENDPOINTS)
# in a scratch folder. server_scratch NAME BINARY sets bin and dir (a fresh folder, removed on exit
# with the server still running), and points every per-user folder inside it (scratch_env). start
# runs the server on a free loopback port of its own and sets pid, port, base and api (a restart
# may get another port); stop quits it. fail says why; the exit trap then shows every log.
# serve_dir FOLDER serves a folder on a free loopback port (python's http.server, which ignores
# ranges), sets served_port, and stops it on exit. Any other process a test starts goes into reap,
# stopped on exit (a suspended one too: it is woken to die). call, body, get, expect, win and poll are
# the API checks' helpers for requests and replies.
source "$(dirname "${BASH_SOURCE[0]}")/scratch_env.sh"

server_scratch() {
  [ -x "${2:?binary}" ] || { echo "FAIL: no program at $2"; exit 1; }
  bin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  dir=$(scratch_dir "$1")
  pid= reap= port= base= api=
  trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid" $reap; kill_ours CONT $reap; on_failure_show_logs $rc "$dir"; remove_dir "$dir"' EXIT
  scratch_env "$dir"
  unset DISPLAY WAYLAND_DISPLAY
  fail_on_error
}

fail() { echo "FAIL: $*"; exit 1; }
start() {
  local from=0
  [ -f "$dir/server.out" ] && from=$(stat -c %s "$dir/server.out")
  VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >>"$dir/server.out" 2>&1 &
  pid=$!
  listen_addr "$dir/server.out" "$pid" "$from" || fail "server did not start"
  api=$base/api
}
stop() {
  curl -s -o /dev/null -X POST "$api/quit" || true
  wait "$pid" || true
  pid=
}
# field JSON KEY: a top-level value of a JSON object (booleans as true/false).
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])[sys.argv[2]]; print(v if not isinstance(v,bool) else str(v).lower())' "$1" "$2"; }

serve_dir() {
  local out
  out=$(mktemp "$dir/served-XXXXXX")
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$1" >"$out" 2>&1 &
  reap="$reap $!"
  served_port=
  for _ in $(seq 300); do
    served_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out" | head -n1)
    [ -n "$served_port" ] && return 0
    sleep 0.1
  done
  cat "$out"
  fail "no server for $1"
}

# Reply helpers of the API checks.
# call METHOD PATH [BODY]: the reply body, whatever its status.
call() { curl -s --max-time 60 -X "$1" "$api$2" ${3:+--data-binary "$3"} || echo "<no reply>"; }
# body KEY VALUE...: a JSON object of texts.
body() { python3 -c 'import json,sys; a=sys.argv[1:]; print(json.dumps(dict(zip(a[::2], a[1::2])), ensure_ascii=False))' "$@"; }
# get REPLY PATH: the value at a dotted path of keys and list indexes ("threats.0.path"), "<none>"
# when the reply is no JSON or lacks it.
get() {
  python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[1])
    for k in sys.argv[2].split("."):
        v = v[int(k)] if isinstance(v, list) else v[k]
    print(str(v).lower() if isinstance(v, bool) else len(v) if isinstance(v, list) else v)
except Exception:
    print("<none>")' "$1" "$2"
}
# expect WHAT GOT WANT REPLY
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'; reply: $4"; }
win() { printf 'C:%s' "${1//\//\\}"; }  # the host root is C:\
# poll PATH KEY WANT [TRIES]: GETs PATH every 0.1 s until its reply's KEY is WANT, at most TRIES
# times (1200); the last reply is left in reply, for the check that follows.
poll() {
  local i
  for ((i = 0; i < ${4:-1200}; i++)); do
    reply=$(call GET "$1")
    [ "$(get "$reply" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
}
