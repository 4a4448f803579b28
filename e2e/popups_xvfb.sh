#!/usr/bin/env bash
# The pop-up blocker on a virtual X display, in a scratch home: an undecorated window of a child of
# this script is listed by the real program and closes through its route; so do real programs'
# pop-ups, an Xt one (xmessage: its title in COMPOUND_TEXT, no pid on the window) and a chromium
# app window (scored as web content, as on Windows); with automatic closing on, the watch closes one
# by itself and writes one line for it to the process log.
# Usage: e2e/popups_xvfb.sh path/to/veltrane [path/to/x11_window]
#   (a build with VELTRANE_TEST_ENDPOINTS; the window maker defaults to the one built beside it)
set -euo pipefail
[ -x "${1:?binary}" ] || { echo "FAIL: no program at $1"; exit 1; }
bin=$(realpath "$1")
maker=${2:-$(dirname "$bin")/platform/x11/x11_window}
[ -x "$maker" ] || { echo "FAIL: no window maker at $maker (built without X11?)"; exit 1; }
maker=$(realpath "$maker")
source "$(dirname "$0")/scratch_env.sh"
need Xvfb xauth mcookie python3 curl xmessage xwininfo chromium
dir=$(scratch_dir popups)
pid= wpid= xpid= cpid= hpid= display_pid=
trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid" "$wpid" "$xpid" "$cpid" "$hpid"; stop_display; on_failure_show_logs $rc "$dir"; remove_dir "$dir"' EXIT
scratch_env "$dir"
unset WAYLAND_DISPLAY
# GTK and WebKit keep their caches to the end of the process: not this program's leaks.
export ASAN_OPTIONS=detect_leaks=0
fail() { echo "FAIL: $*"; exit 1; }
fail_on_error

start_display "$dir" || fail "no virtual display"
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/server.out" 2>&1 & pid=$!
"$maker" "$DISPLAY" "领取红包" 400 300 undecorated >"$dir/window.out" & wpid=$!
listen_addr "$dir/server.out" "$pid" || fail "the program did not start"
# The first scan waits for the program's own window (its page asks for the window's state): a scan
# while GTK is still opening the display can deadlock the program (its own connection setup is not
# answered while GTK holds the server, and GTK then waits for Xlib's lock that setup holds).
for _ in $(seq 1200); do grep -q "/api/win/state" "$dir"/t/*.log 2>/dev/null && break; sleep 0.1; done
grep -q "/api/win/state" "$dir"/t/*.log 2>/dev/null || fail "the program's window did not come up"
id=$(first_line "$dir/window.out" 600) || fail "no window"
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
wpid=
[ "$(tail -n1 "$dir/window.out")" = closed ] || fail "the window was not asked to close"
# The display hands the freed id to the next window made (here often one of our own window's
# helpers): the handle of the last scan no longer names the window that was listed.
again=$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"hwnds\":[$id]}" "$base/api/popups/close")
[ "$again" = '{"closed":0}' ] || fail "a gone window: $again"

# Real programs' pop-ups: xmessage, and a chromium app window on a page served on loopback, with a
# profile of its own in the scratch folder.
mkdir -p "$dir/www"
printf '<!doctype html><meta charset="utf-8"><title>限时领取红包</title><body>红包</body>' >"$dir/www/index.html"
python3 -u -m http.server -b 127.0.0.1 -d "$dir/www" 0 >"$dir/www.out" 2>&1 & hpid=$!
for _ in $(seq 300); do grep -q '^Serving HTTP' "$dir/www.out" 2>/dev/null && break; sleep 0.1; done
hport=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$dir/www.out")
[ -n "$hport" ] || fail "the page's server did not listen: $(cat "$dir/www.out")"
LC_ALL=C.UTF-8 xmessage -title 限时领取红包 看看 >"$dir/xmessage.out" 2>&1 & xpid=$!
chromium --no-sandbox --disable-gpu --no-first-run --no-default-browser-check --disable-background-networking \
  --disable-component-update --disable-sync --disable-quic --password-store=basic --user-data-dir="$dir/chromium" \
  --window-size=400,300 --app="http://127.0.0.1:$hport/" >"$dir/chromium.out" 2>&1 & cpid=$!
check_real() {
  python3 - "$1" <<'PY'
import json, sys
items = json.loads(sys.argv[1])["items"]
def one(process):
    rows = [i for i in items if i["process"] == process and i["title"] == "限时领取红包"]
    assert len(rows) == 1, (process, items)
    return rows[0]
xm, ch = one("xmessage"), one("chromium")
assert xm["class"] == "Xmessage" and xm["reasons"][0] == "标题含「红包」" and xm["score"] >= 55, xm
assert ch["class"] == "Chrome_WidgetWin_1" and (ch["width"], ch["height"]) == (400, 300), ch
assert ch["reasons"] == ["标题含「红包」", "网页控件承载（常见于资讯类推广）", "窗口很小"] and ch["score"] == 85, ch
print(xm["hwnd"], ch["hwnd"])
PY
}
ids=
for _ in $(seq 600); do
  scan=$(curl -s "$base/api/popups/scan")
  ids=$(check_real "$scan" 2>"$dir/check.err") && break
  kill -0 "$xpid" 2>/dev/null || fail "xmessage ended: $(cat "$dir/xmessage.out")"
  kill -0 "$cpid" 2>/dev/null || fail "chromium ended: $(tail -n 5 "$dir/chromium.out")"
  sleep 0.2
done
[ -n "$ids" ] || fail "the real programs' pop-ups: $(tail -n 3 "$dir/check.err")"
read -r xid cid <<<"$ids"
# Both closes go to the owners found for them: xmessage ends on its close message.
closed=$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"hwnds\":[$xid,$cid]}" "$base/api/popups/close")
[ "$closed" = '{"closed":2}' ] || fail "close the real programs' pop-ups: $closed"
wait "$xpid" || true
xpid=
gone=
for _ in $(seq 600); do
  xwininfo -id "$cid" >/dev/null 2>&1 || { gone=1; break; }
  sleep 0.1
done
[ -n "$gone" ] || fail "the chromium window did not close"
kill_ours TERM "$cpid" "$hpid"
wait "$cpid" "$hpid" 2>/dev/null || true
cpid= hpid=
# With automatic closing on, the watch closes what scores 80 or more by itself and leaves one line
# for it in the process log, which the program holds open from its start.
auto=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"auto":true}' "$base/api/popups/auto")
[ "$auto" = '{"auto":true}' ] || fail "auto on: $auto"
"$maker" "$DISPLAY" "领取红包 自动" 300 200 undecorated >"$dir/auto.out" & wpid=$!
# The watch wakes every 8 s.
for _ in $(seq 300); do [ "$(tail -n1 "$dir/auto.out" 2>/dev/null)" = closed ] && break; sleep 0.1; done
[ "$(tail -n1 "$dir/auto.out" 2>/dev/null)" = closed ] || fail "the watch did not close the window: $(curl -s "$base/api/popups/scan")"
wait "$wpid" || true
wpid=
# The line follows the close message after the watch's 400 ms pause.
for _ in $(seq 300); do grep -q 'popups: 自动关掉' "$dir"/t/*.log && break; sleep 0.1; done
lines=$(cat "$dir"/t/*.log | grep -c 'popups: 自动关掉 \[x11_window\] 领取红包 自动$' || true)
[ "$lines" = 1 ] || fail "$lines lines for the automatic close in the process log: $(grep popups "$dir"/t/*.log)"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} popups: 自动关掉 \[x11_window\] 领取红包 自动$' "$dir"/t/*.log \
  || fail "the line's form: $(grep popups "$dir"/t/*.log)"
curl -s -X POST "$base/api/quit" >/dev/null
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit $rc after /api/quit"
echo "pop-ups on a display: ok"
