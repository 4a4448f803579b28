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
[ "$rows" = 22 ] || { echo "catalogue rows: $rows"; exit 1; }
id=$(field "$(curl -s -X POST -d '{"id":"wechat"}' "$api/store/install")" id)
[ "$id" = st1 ] || { echo "task id: $id"; exit 1; }
for _ in $(seq 300); do
  t=$(curl -s "$api/store/progress?id=$id")
  [ "$(field "$t" done)" = true ] && break
  sleep 0.1
done
echo "install: $(field "$t" stage), $(field "$t" message)"
[ "$(field "$t" stage)" = done ] || { echo "$t"; exit 1; }
want=$(sha256sum <"$dir/vendor/wechat/WeChatSetup.exe")
got=$(sha256sum <"$dir/h/downloads/WeChatSetup.exe")
[ "$want" = "$got" ] || { echo "downloaded bytes differ"; exit 1; }
[ ! -e "$dir/h/downloads/WeChatSetup.exe.part" ] || { echo "the .part stayed"; exit 1; }

curl -s -o /dev/null -X POST -d '{"id":"vlc"}' "$api/store/open"
grep -qx "http://127.0.0.1:$vport/vlc/" "$dir/opened" || { echo "opened: $(cat "$dir/opened" 2>/dev/null)"; exit 1; }
code=$(curl -s -o "$dir/icon.txt" -w '%{http_code}' "$api/store/icon")
[ "$code" = 400 ] && [ "$(cat "$dir/icon.txt")" = "缺少 id 或 pkg" ] || { echo "icon: $code $(cat "$dir/icon.txt")"; exit 1; }
stop
echo "store process check: ok"
