#!/usr/bin/env bash
# The real program's window on a virtual X display, in a scratch home: its size, place, frame,
# title and minimum size as the X server sees them, the stale browser-cache file swept before it,
# a screenshot that shows the page, the window routes hiding and showing it, the browser suite's look
# checks on every tab and tool inside the window (e2e/visual_audit.js); then, with no display
# at all, the fallback to the default browser. With another program on the address and no copy of
# this one to hand over to, the program opens its own window on the address (on the display) or
# the default browser (without one), never exits with nothing to show.
# Usage: e2e/window_xvfb.sh path/to/veltrane   (a build with VELTRANE_TEST_ENDPOINTS)
set -euo pipefail
[ -x "${1:?binary}" ] || { echo "FAIL: no program at $1"; exit 1; }
bin=$(realpath "$1")
source "$(dirname "$0")/scratch_env.sh"
need Xvfb xauth mcookie xwininfo xprop import convert curl
dir=$(scratch_dir window)
pid= display_pid= fpid= lpid= wpid=
trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid" "$fpid" "$lpid" "$wpid"; stop_display; on_failure_show_logs $rc "$dir"; remove_dir "$dir"' EXIT
# The default browser is a recorder: nothing real opens.
scratch_env "$dir"
unset WAYLAND_DISPLAY
# GTK and WebKit keep their caches to the end of the process: not this program's leaks.
export ASAN_OPTIONS=detect_leaks=0
fail() { echo "FAIL: $*"; exit 1; }
fail_on_error

# Another program on a loopback port of its own: it serves one red page and records each request
# as "METHOD path" in foreign.log; sets fport and fpid.
start_foreign() {
  python3 - "$dir/foreign.log" >"$dir/foreign.port" 2>"$dir/foreign.err" <<'PY' &
import http.server, sys
log = open(sys.argv[1], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, code, body):
        log.write(f"{self.command} {self.path}\n")
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(200, b'<!doctype html><title>other</title><body style="margin:0;background:#cc0033">other</body>')
    def do_POST(self):
        self.answer(404, b"no")
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_port, flush=True)
s.serve_forever()
PY
  fpid=$!
  fport=$(first_line "$dir/foreign.port") || fail "the other program did not listen: $(cat "$dir/foreign.err" 2>/dev/null)"
}

# --- On a display -------------------------------------------------------------------------------
# A stale and a fresh file in the browser cache: the sweep before the window takes the stale one.
cache="$VELTRANE_HOME/WebView2/EBWebView/Default/Cache"
mkdir -p "$cache"; echo old >"$cache/old.bin"; touch -d '10 days ago' "$cache/old.bin"; echo new >"$cache/new.bin"
start_display "$dir" || fail "no virtual display"
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/display.out" 2>&1 & pid=$!
listen_addr "$dir/display.out" "$pid" || fail "the program did not start on the display"
id=
for _ in $(seq 600); do
  id=$(window_sized 1120x800)
  [ -n "$id" ] && break
  sleep 0.2
done
[ -n "$id" ] || fail "no 1120x800 window appeared"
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
for _ in $(seq 600); do grep -q "/api/win/state" "$dir"/t/*.log 2>/dev/null && break; sleep 0.2; done
# On a slow machine the web process may paint late: look again for up to 120 s.
colours=0
for _ in $(seq 120); do
  sleep 1
  import -window root "$dir/shot.png"
  colours=$(convert "$dir/shot.png" -crop 1120x800+240+100 -format %k info:)
  [ "$colours" -gt 50 ] && break
done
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
pid=
[ "$rc" = 0 ] || fail "exit $rc after /api/quit"

# Another program on the address: the hand-over is refused, and the window shows that program's
# page; it ends with the window.
start_foreign
VELTRANE_TEST_ADDR=127.0.0.1:$fport "$bin" >"$dir/foreign-display.out" 2>&1 & pid=$!
id=
for _ in $(seq 600); do
  id=$(window_sized 1120x800)
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || fail "no window over another program: $(tail -n 5 "$dir/foreign-display.out")"
  sleep 0.2
done
[ -n "$id" ] || fail "no 1120x800 window over another program"
grep -q '^POST /api/win/show$' "$dir/foreign.log" || fail "no hand-over asked of the other program: $(cat "$dir/foreign.log")"
for _ in $(seq 600); do grep -q '^GET /$' "$dir/foreign.log" && break; sleep 0.2; done
grep -q '^GET /$' "$dir/foreign.log" || fail "the window did not ask the other program for its page: $(cat "$dir/foreign.log")"
red=
for _ in $(seq 120); do
  sleep 1
  import -window root "$dir/foreign.png"
  red=$(convert "$dir/foreign.png" -format '%[hex:p{800,500}]' info:)
  case $red in CC0033*) break ;; esac
done
case $red in CC0033*) ;; *) fail "the window does not show the other program's page (centre $red)" ;; esac
grep -q "且那里没有运行中的本程序" "$dir"/t/*.log || fail "no line for the other program in the log"
kill_ours TERM "$pid"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit $rc when the window over another program ended"
stop_display
[ ! -e "$dir/opened" ] || fail "the browser opened although the window did: $(cat "$dir/opened")"

# --- Without a display --------------------------------------------------------------------------
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/headless.out" 2>&1 & pid=$!
listen_addr "$dir/headless.out" "$pid" || fail "the program did not start without a display"
for _ in $(seq 300); do [ -e "$dir/opened" ] && break; sleep 0.1; done
grep -q "WebView2 初始化失败，改用浏览器打开" "$dir"/t/*.log || fail "no fallback line in the log"
[ "$(cat "$dir/opened" 2>/dev/null)" = "$base" ] || fail "browser got: $(cat "$dir/opened" 2>/dev/null)"
[ "$(curl -s "$base/api/win/state")" = '{"maximized":false}' ] || fail "state without a window"
curl -s -X POST "$base/api/quit" >/dev/null
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "headless exit $rc"

# Another program on the address and no display: the default browser gets the address, and the
# program, with nothing to serve, ends.
rc=0; VELTRANE_TEST_ADDR=127.0.0.1:$fport timeout 60 "$bin" >"$dir/foreign-headless.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "beside another program without a display: exit $rc: $(tail -n 5 "$dir/foreign-headless.out")"
[ "$(tail -n1 "$dir/opened" 2>/dev/null)" = "http://127.0.0.1:$fport" ] || fail "browser got: $(cat "$dir/opened" 2>/dev/null)"
# --- The page's look in the window --------------------------------------------------------------
# A copy without a display serves the page; a stand-in address passes it on with the visual checks
# added (e2e/visual_proxy.py), and a window opened on that address walks every tab and tool once
# in WebKitGTK and posts what it found.
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/look-server.out" 2>&1 & pid=$!
listen_addr "$dir/look-server.out" "$pid" || fail "the page's server did not start"
python3 "$(dirname "$0")/visual_proxy.py" "$port" "$dir/look.json" >"$dir/look.port" 2>"$dir/look.err" & lpid=$!
lport=$(first_line "$dir/look.port") || fail "the stand-in address did not listen: $(cat "$dir/look.err" 2>/dev/null)"
start_display "$dir" || fail "no virtual display"
mkdir -p "$dir/h2" "$dir/t2"
VELTRANE_HOME=$dir/h2 TMPDIR=$dir/t2 VELTRANE_TEST_ADDR=127.0.0.1:$lport "$bin" >"$dir/look-display.out" 2>&1 & wpid=$!
for _ in $(seq 900); do
  [ -s "$dir/look.json" ] && break
  kill -0 "$wpid" 2>/dev/null || fail "the window for the look checks ended: $(tail -n 5 "$dir/look-display.out")"
  sleep 0.2
done
[ -s "$dir/look.json" ] || fail "the page in the window did not report its look checks: $(cat "$dir/look.err")"
[ "$(cat "$dir/look.json")" = "[]" ] || fail "the page in the window: $(cat "$dir/look.json")"
kill_ours TERM "$wpid"
rc=0; wait "$wpid" || rc=$?
wpid=
[ "$rc" = 0 ] || fail "exit $rc when the look-check window ended"
stop_display
curl -s -X POST "$base/api/quit" >/dev/null
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit $rc of the page's server"
kill_ours TERM "$lpid"; wait "$lpid" 2>/dev/null || true; lpid=

echo "window on a display: ok"
