#!/usr/bin/env bash
# Process-level check of the store through the real binary: the catalogue, a direct install whose
# installer comes from a loopback server (python's http.server) and stops after the download
# (verification mode), the downloaded bytes judged by sha256sum, and the official page handed to
# the desktop's opener.
# Usage: e2e/store_process.sh path/to/veltrane   (a build with VELTRANE_TEST_ENDPOINTS)
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch store "${1:?binary}"

mkdir -p "$dir/vendor/wechat"
head -c 300000 /dev/urandom >"$dir/vendor/wechat/WeChatSetup.exe"
serve_dir "$dir/vendor"
vport=$served_port
VELTRANE_TEST_STORE_ORIGIN=http://127.0.0.1:$vport VELTRANE_STORE_NOLAUNCH=1 start

rows=$(curl -s "$api/store" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$rows" = 22 ] || fail "catalogue rows: $rows"
id=$(field "$(curl -s -X POST -d '{"id":"wechat"}' "$api/store/install")" id)
[ "$id" = st1 ] || fail "task id: $id"
for _ in $(seq 1200); do
  t=$(curl -s "$api/store/progress?id=$id")
  [ "$(field "$t" done)" = true ] && break
  sleep 0.1
done
[ "$(field "$t" stage)" = done ] || fail "install: $t"
want=$(sha256sum <"$dir/vendor/wechat/WeChatSetup.exe")
got=$(sha256sum <"$dir/h/downloads/WeChatSetup.exe")
[ "$want" = "$got" ] || fail "downloaded bytes differ"
[ ! -e "$dir/h/downloads/WeChatSetup.exe.part" ] || fail "the .part stayed"

curl -s -o /dev/null -X POST -d '{"id":"vlc"}' "$api/store/open"
for _ in $(seq 300); do grep -qx "http://127.0.0.1:$vport/vlc/" "$dir/opened" 2>/dev/null && break; sleep 0.1; done
grep -qx "http://127.0.0.1:$vport/vlc/" "$dir/opened" || fail "opened: $(cat "$dir/opened" 2>/dev/null)"
code=$(curl -s -o "$dir/icon.txt" -w '%{http_code}' "$api/store/icon")
[ "$code" = 400 ] && [ "$(cat "$dir/icon.txt")" = "缺少 id 或 pkg" ] || fail "icon: $code $(cat "$dir/icon.txt")"
stop
echo "store process check: ok"
