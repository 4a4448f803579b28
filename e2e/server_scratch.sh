# Sourced by the process-level tests that drive the real binary on port 8787 in a scratch folder.
# server_scratch NAME BINARY sets bin, port, api and dir (a fresh folder beside the binary, removed
# on exit with the server still running), and points every per-user folder inside it (scratch_env);
# a taken port skips the whole test. start and stop run and quit the server (pid); fail says why and
# shows the end of the server's output. serve_dir FOLDER serves a folder on a free loopback port
# (python's http.server, which ignores ranges), sets served_port, and stops it on exit. Any other
# process a test starts goes into reap, stopped on exit (a suspended one too: it is woken to die).
server_scratch() {
  bin=$(cd "$(dirname "${2:?binary}")" && pwd)/$(basename "$2")
  port=8787
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
  dir=$(mktemp -d "$(dirname "$bin")/$1-XXXXXX")
  pid= reap=
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; for p in $reap; do kill "$p" 2>/dev/null; kill -CONT "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
  source "$(dirname "${BASH_SOURCE[0]}")/scratch_env.sh"
  scratch_env "$dir"
  unset DISPLAY WAYLAND_DISPLAY
  api=http://127.0.0.1:$port/api
}

fail() { echo "FAIL: $*"; [ -f "$dir/server.out" ] && tail -n 20 "$dir/server.out"; exit 1; }
start() {
  "$bin" >>"$dir/server.out" 2>&1 & pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  fail "server did not start"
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
  for _ in $(seq 100); do
    served_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out" | head -n1)
    [ -n "$served_port" ] && return 0
    sleep 0.1
  done
  cat "$out"
  fail "no server for $1"
}
