#!/usr/bin/env bash
# The real program's window on a virtual X display, in a scratch home: its size, place, frame,
# title and minimum size as the X server sees them, the stale browser-cache file swept before it,
# a screenshot that shows the page, the window routes hiding and showing it; then, with no display
# at all, the fallback to the default browser.
# Usage: e2e/window_xvfb.sh path/to/veltrane
set -euo pipefail
bin=${1:?binary}
port=8787
base=http://127.0.0.1:$port
for tool in xvfb-run xauth xwininfo xprop import convert; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is missing"; exit 0; }
done
if curl -s -o /dev/null --max-time 1 "$base/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The default browser is a recorder: nothing real opens.
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
# GTK and WebKit keep their caches to the end of the process: not this program's leaks.
export ASAN_OPTIONS=detect_leaks=0
fail() { echo "FAIL: $*"; exit 1; }

# --- On a display -------------------------------------------------------------------------------
cat >"$dir/on_display.sh" <<'INNER'
set -euo pipefail
bin=$1 dir=$2 base=$3
fail() { echo "FAIL: $*"; kill "$pid" 2>/dev/null; exit 1; }
"$bin" >"$dir/display.out" 2>&1 & pid=$!
id=
for _ in $(seq 150); do
  id=$(xwininfo -root -tree | awk '/1120x800/ {print $1; exit}')
  [ -n "$id" ] && break
  sleep 0.2
done
[ -n "$id" ] || fail "no 1120x800 window appeared"
cache="$VELTRANE_HOME/WebView2/EBWebView/Default/Cache"
[ ! -e "$cache/old.bin" ] && [ -e "$cache/new.bin" ] || fail "browser cache after the window: $(ls -A "$cache")"
info=$(xwininfo -id "$id")
# Centred on the 1600x1000 screen.
grep -q "Absolute upper-left X:  240" <<<"$info" || fail "not centred across: $info"
grep -q "Absolute upper-left Y:  100" <<<"$info" || fail "not centred down: $info"
props=$(xprop -id "$id" _NET_WM_NAME _MOTIF_WM_HINTS WM_NORMAL_HINTS)
grep -q '_NET_WM_NAME(UTF8_STRING) = "Qarvel电脑管家"' <<<"$props" || fail "title: $props"
grep -q '_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0' <<<"$props" || fail "decorated: $props"
grep -q 'program specified minimum size: 920 by 640' <<<"$props" || fail "minimum size: $props"
# The page has drawn once it asked for the window's state; give it a moment to paint.
for _ in $(seq 100); do grep -q "/api/win/state" "$dir"/t/*.log 2>/dev/null && break; sleep 0.2; done
# On a slow machine the web process may paint late: look again for up to 60 s.
colours=0
for _ in $(seq 60); do
  sleep 1
  import -window root "$dir/shot.png"
  colours=$(convert "$dir/shot.png" -crop 1120x800+240+100 -format %k info:)
  [ "$colours" -gt 50 ] && break
done
echo "page colours: $colours"
[ "$colours" -gt 50 ] || fail "the window shows a blank view ($colours colours)"

[ "$(curl -s "$base/api/win/close")" = '{"ok":true}' ] || fail "close"
xwininfo -id "$id" | grep -q "IsUnMapped" || fail "close did not hide the window"
[ "$(curl -s "$base/api/win/show")" = '{"ok":true}' ] || fail "show"
xwininfo -id "$id" | grep -q "IsViewable" || fail "show did not bring the window back"
[ "$(curl -s "$base/api/win/maximize")" = '{"maximized":true}' ] || fail "maximize"
[ "$(curl -s "$base/api/win/state")" = '{"maximized":true}' ] || fail "state after maximize"
[ "$(curl -s "$base/api/win/maximize")" = '{"maximized":false}' ] || fail "restore"

curl -s -X POST "$base/api/quit" >/dev/null
rc=0; wait "$pid" || rc=$?
[ "$rc" = 0 ] || fail "exit $rc after /api/quit"
INNER
# A stale and a fresh file in the browser cache: the sweep before the window takes the stale one.
cache="$VELTRANE_HOME/WebView2/EBWebView/Default/Cache"
mkdir -p "$cache"; echo old >"$cache/old.bin"; touch -d '10 days ago' "$cache/old.bin"; echo new >"$cache/new.bin"
xvfb-run -a -s '-screen 0 1600x1000x24' bash "$dir/on_display.sh" "$bin" "$dir" "$base" || {
  cat "$dir/display.out"; fail "on a display"; }
[ ! -e "$dir/opened" ] || fail "the browser opened although the window did: $(cat "$dir/opened")"

# --- Without a display --------------------------------------------------------------------------
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >"$dir/headless.out" 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done
for _ in $(seq 50); do [ -e "$dir/opened" ] && break; sleep 0.1; done
grep -q "WebView2 初始化失败，改用浏览器打开" "$dir"/t/*.log || { kill "$pid"; fail "no fallback line in the log"; }
[ "$(cat "$dir/opened" 2>/dev/null)" = "$base" ] || { kill "$pid"; fail "browser got: $(cat "$dir/opened" 2>/dev/null)"; }
[ "$(curl -s "$base/api/win/state")" = '{"maximized":false}' ] || { kill "$pid"; fail "state without a window"; }
curl -s -X POST "$base/api/quit" >/dev/null
rc=0; wait "$pid" || rc=$?
[ "$rc" = 0 ] || fail "headless exit $rc"
echo ok
