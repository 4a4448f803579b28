#!/usr/bin/env bash
# The skin and log-on routes of the real binary through curl, in a scratch folder: method
# refusals, the picture's size limit with the old picture kept, its headers, and clearing it.
# Usage: e2e/skin_routes.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch skin "${1:?binary}"
start

# expect METHOD PATH WANT-STATUS WANT-BODY [curl args...]
expect() {
  local m=$1 p=$2 st=$3 want=$4; shift 4
  local got code
  got=$(curl -s -X "$m" -w '\n%{http_code}' "$@" "$base$p")
  code=${got##*$'\n'}; got=${got%$'\n'*}; got=${got%$'\n'}
  [ "$code" = "$st" ] && [ "$got" = "$want" ] || fail "$m $p: $code $got (want $st $want)"
}

expect PUT /api/skin 405 '{"error":"GET/POST only"}'
expect PATCH /api/skin/image 405 '{"error":"GET/POST/DELETE only"}'
expect GET /api/skin/image 404 '{"error":"没有背景图"}'
expect POST /api/skin/image 400 '{"error":"图片为空"}' --data-binary ''

printf '\x89PNG\r\n\x1a\n' >"$dir/p.png"; head -c 100 /dev/zero >>"$dir/p.png"
expect POST /api/skin/image 200 '{"bytes":108,"message":"背景图已保存"}' --data-binary @"$dir/p.png" -H 'Content-Type: application/octet-stream'
for n in 12582913 20971520; do
  head -c "$n" /dev/zero >"$dir/big"
  expect POST /api/skin/image 400 '{"error":"图片太大（上限 12MB）"}' --data-binary @"$dir/big" -H 'Content-Type: application/octet-stream'
done
curl -s -D "$dir/headers" -o "$dir/got" "$base/api/skin/image"
cmp -s "$dir/got" "$dir/p.png" || fail "the old picture is not served as it was"
for h in 'Content-Type: image/png' 'Cache-Control: no-cache' 'X-Content-Type-Options: nosniff' \
         "Content-Security-Policy: sandbox; default-src 'none'" 'Content-Length: 108'; do
  grep -qiF "$h" "$dir/headers" || fail "missing header $h: $(cat "$dir/headers")"
done
[ "$(stat -c %a "$dir/h/skin-image.bin")" = 600 ] || fail "skin-image.bin mode"

expect POST /api/skin 200 '{"hasImage":true,"message":"已保存","mode":"image"}' \
  -d '{"mode":"image","color":"#111","from":"#222","to":"#333","accent":"#444"}'
expect DELETE /api/skin/image 200 '{"message":"背景图已清除"}'
expect GET /api/skin/image 404 '{"error":"没有背景图"}'
grep -q '"mode": "default"' "$dir/h/skin.json" || fail "stored mode not reset: $(cat "$dir/h/skin.json")"

expect PUT /api/autostart 200 '{"enabled":false}' -d '{"enabled":true}'
expect POST /api/autostart 200 '{"enabled":false,"message":"已关闭开机自启"}' -d '{"enabled":false}'
expect POST /api/autostart 200 '{"enabled":true,"message":"已设为开机自启，下次登录会自动在后台跑"}' -d '{"enabled":true}'
ls "$XDG_STATE_HOME"/veltrane/registry/HKU.*.reg >/dev/null || fail "the user hive is not in the scratch folder"

stop
echo "skin routes: ok"
