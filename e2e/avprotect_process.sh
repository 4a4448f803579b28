#!/usr/bin/env bash
# Process-level check of the protection switches through the real binary: real-time protection
# switched on, the behaviour monitor's automatic quarantine on and its network watcher off, the
# threat-intelligence upload switch off; after a restart all three read back as set.
# Usage: e2e/avprotect_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch avprotect "${1:?binary}"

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

start
want POST /av/realtime '{"on":true}' realtime true
want POST /av/realtime '{}' error "bad json"
want POST /av/behavior '{"autoQuarantine":true,"net":false}' autoQuarantine true
want POST /av/behavior '{"enabled":"off"}' error "请求体不是合法 JSON"
want POST /av/ti '{"enabled":false}' localEnabled false
stop

start
want GET /av/realtime "" realtime true
want GET /av/behavior "" autoQuarantine true
want GET /av/behavior "" netWatch false
want GET /av/behavior "" enabled true
want GET /av/ti "" localEnabled false
stop
echo "avprotect process check: ok"
