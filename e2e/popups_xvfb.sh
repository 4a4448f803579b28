#!/usr/bin/env bash
# The pop-up blocker on a virtual X display, in a scratch home: an undecorated window of a child of
# this script is listed by the real program and closes through its route.
# Usage: e2e/popups_xvfb.sh path/to/veltrane
set -euo pipefail
bin=${1:?binary}
maker=$(dirname "$bin")/platform/x11/x11_window
port=8787
base=http://127.0.0.1:$port
for tool in xvfb-run xauth python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is missing"; exit 0; }
done
[ -x "$maker" ] || { echo "skip: built without X11"; exit 0; }
if curl -s -o /dev/null --max-time 1 "$base/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
# GTK and WebKit keep their caches to the end of the process: not this program's leaks.
export ASAN_OPTIONS=detect_leaks=0

cat >"$dir/on_display.sh" <<'INNER'
set -euo pipefail
bin=$1 maker=$2 dir=$3 base=$4
fail() { echo "FAIL: $*"; kill "$pid" "$wpid" 2>/dev/null; exit 1; }
pid= wpid=
"$bin" >"$dir/server.out" 2>&1 & pid=$!
"$maker" "$DISPLAY" "领取红包" 400 300 undecorated >"$dir/window.out" & wpid=$!
for _ in $(seq 100); do [ -s "$dir/window.out" ] && curl -s -o /dev/null "$base/" && break; sleep 0.1; done
id=$(head -n1 "$dir/window.out")
[ -n "$id" ] || fail "no window"
scan=$(curl -s "$base/api/popups/scan")
python3 - "$id" "$scan" <<'PY' || fail "scan: $scan"
import json, sys
want, reply = int(sys.argv[1]), json.loads(sys.argv[2])
row = [i for i in reply["items"] if i["hwnd"] == want]
assert len(row) == 1 and row[0]["title"] == "领取红包" and row[0]["score"] >= 55, row
assert row[0]["process"] == "x11_window" and (row[0]["width"], row[0]["height"]) == (400, 300), row
PY
closed=$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"hwnds\":[$id]}" "$base/api/popups/close")
[ "$closed" = '{"closed":1}' ] || fail "close: $closed"
wait "$wpid" || true
[ "$(tail -n1 "$dir/window.out")" = closed ] || fail "the window was not asked to close"
# The display hands the freed id to the next window made (here often one of our own window's
# helpers): the handle of the last scan no longer names the window that was listed.
again=$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"hwnds\":[$id]}" "$base/api/popups/close")
[ "$again" = '{"closed":0}' ] || fail "a gone window: $again"
curl -s -X POST "$base/api/quit" >/dev/null
wait "$pid" || fail "exit after /api/quit"
INNER
xvfb-run -a -s '-screen 0 1600x1000x24' bash "$dir/on_display.sh" "$bin" "$maker" "$dir" "$base" || {
  cat "$dir/server.out"; echo "FAIL: on a display"; exit 1; }
echo ok
