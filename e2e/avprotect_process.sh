#!/usr/bin/env bash
# Process-level check of the protection switches through the real binary: real-time protection
# switched on, the behaviour monitor's automatic quarantine on and its network watcher off, the
# threat-intelligence upload switch off; after a restart all three read back as set.
# Usage: e2e/avprotect_process.sh path/to/veltrane
set -euo pipefail
bin=$(cd "$(dirname "${1:?binary}")" && pwd)/$(basename "$1")
port=8787
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d "$(dirname "$bin")/avprotect-XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
api=http://127.0.0.1:$port/api

fail() { echo "FAIL: $*"; [ -f "$dir/server.out" ] && tail -n 20 "$dir/server.out"; exit 1; }
up() {
  "$bin" >>"$dir/server.out" 2>&1 & pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  fail "server did not start"
}
down() {
  curl -s -o /dev/null -X POST "$api/quit" || true
  wait "$pid" || true
  pid=
}
# want METHOD PATH BODY KEY VALUE: the reply's top-level KEY is VALUE (booleans as true/false).
want() {
  local r
  r=$(curl -s -X "$1" "$api$2" ${3:+--data-binary "$3"} || echo "<no reply>")
  python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[1])[sys.argv[2]]
except Exception:
    v = "<none>"
v = str(v).lower() if isinstance(v, bool) else str(v)
sys.exit(0 if v == sys.argv[3] else 1)' "$r" "$4" "$5" || fail "$1 $2 $3: $4 is not $5: $r"
}

up
want POST /av/realtime '{"on":true}' realtime true
want POST /av/realtime '{}' error "bad json"
want POST /av/behavior '{"autoQuarantine":true,"net":false}' autoQuarantine true
want POST /av/behavior '{"enabled":"off"}' error "请求体不是合法 JSON"
want POST /av/ti '{"enabled":false}' localEnabled false
echo "ok   switches set"
down

up
want GET /av/realtime "" realtime true
want GET /av/behavior "" autoQuarantine true
want GET /av/behavior "" netWatch false
want GET /av/behavior "" enabled true
want GET /av/ti "" localEnabled false
down
echo "avprotect process check: ok"
