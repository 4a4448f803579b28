#!/usr/bin/env bash
# Process-level check of the store through the real binary: the catalogue, a direct install whose
# installer comes from a loopback server (python's http.server) and stops after the download
# (verification mode), the downloaded bytes judged by sha256sum, and the official page handed to
# the desktop's opener.
# Usage: e2e/store_process.sh path/to/veltrane   (a build with VELTRANE_TEST_ENDPOINTS)
set -euo pipefail
bin=$(cd "$(dirname "${1:?binary}")" && pwd)/$(basename "$1")
port=8787
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d "$(dirname "$bin")/store-XXXXXX")
pid= vendor=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$vendor" ] && kill "$vendor" 2>/dev/null; rm -rf "$dir"' EXIT
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
api=http://127.0.0.1:$port/api

mkdir -p "$dir/vendor/wechat"
head -c 300000 /dev/urandom >"$dir/vendor/wechat/WeChatSetup.exe"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir/vendor" >"$dir/vendor.out" 2>&1 & vendor=$!
vport=
for _ in $(seq 100); do
  vport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$dir/vendor.out" | head -n1)
  [ -n "$vport" ] && break
  sleep 0.1
done
[ -n "$vport" ] || { echo "vendor server did not start"; cat "$dir/vendor.out"; exit 1; }

VELTRANE_TEST_STORE_ORIGIN=http://127.0.0.1:$vport VELTRANE_STORE_NOLAUNCH=1 "$bin" >>"$dir/server.out" 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])[sys.argv[2]]; print(v if not isinstance(v,bool) else str(v).lower())' "$1" "$2"; }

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
curl -s -o /dev/null -X POST "$api/quit" || true
wait "$pid" || true
pid=
echo "store process check: ok"
