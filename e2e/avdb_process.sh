#!/usr/bin/env bash
# Process-level check of the signature-database update through the real binary: a loopback mirror
# (python's http.server, which ignores ranges) serves sigtool-built main.cvd and daily.cvd, the
# update ends in "完成", and after a restart the status shows the same entry count and version.
# Usage: e2e/avdb_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch avdb "${1:?binary}"

# build NAME VERSION LINES...: a container from .hdb lines, as sigtool makes it.
build() {
  local name=$1 version=$2; shift 2
  local src=$dir/src-$name
  mkdir -p "$src" "$dir/mirror/db"
  echo copying >"$src/COPYING"
  printf '%s\n' "$@" >"$src/t.hdb"
  (cd "$src" && printf '%s\nB\n' "$version" | sigtool --build=t.cud --unsigned >/dev/null 2>&1)
  mv "$src/t.cud" "$dir/mirror/db/$name"
}
build main.cvd 61 "$(printf '%032x' 1):10:Win.Test.One" "$(printf '%032x' 2):20:Win.Test.Two"
build daily.cvd 27001 "$(printf '%032x' 2):20:Win.Test.Daily" "$(printf '%032x' 3):30:Win.Test.Three"

serve_dir "$dir/mirror"
mkdir -p "$dir/h/av"
printf '[{"name":"本机镜像","base":"http://127.0.0.1:%s/db","enabled":true}]' "$served_port" >"$dir/h/av/bootstrap_sources.json"

start
reply=$(curl -s -X POST "$api/av/db/update")
[ "$(field "$reply" running)" = true ] || fail "update not started: $reply"
for _ in $(seq 1200); do
  st=$(curl -s "$api/av/db")
  [ "$(field "$st" running)" = false ] && break
  sleep 0.1
done
[ "$(field "$st" stage)" = 完成 ] || fail "update stage: $st"
[ "$(field "$st" source)" = 本机镜像 ] || fail "update source: $st"
[ "$(field "$st" cache)" = false ] || fail "update from the cache: $st"
entries=$(field "$st" bootstrapEntries) version=$(field "$st" version)
[ "$entries" = 3 ] && [ "$version" = 27001 ] || fail "entries $entries version $version: $st"
[ -s "$dir/h/av/cvd/main.cvd" ] && [ -s "$dir/h/av/cvd/daily.cvd" ] || fail "no cached copies"
stop

start
st=$(curl -s "$api/av/db")
[ "$(field "$st" bootstrapEntries)" = "$entries" ] && [ "$(field "$st" version)" = "$version" ] || fail "after restart: $st"
# The engine summary, where this build has it, agrees.
sum=$(curl -s "$api/av/status")
if python3 -c 'import json,sys; json.loads(sys.argv[1])["hashCount"]' "$sum" 2>/dev/null; then
  [ "$(field "$sum" hashCount)" = "$entries" ] && [ "$(field "$sum" dbVersion)" = "$version" ] || fail "engine summary: $sum"
fi
stop
echo "avdb process check: ok"
