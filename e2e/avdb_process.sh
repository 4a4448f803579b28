#!/usr/bin/env bash
# Process-level check of the signature-database update through the real binary: a loopback mirror
# (python's http.server, which ignores ranges) serves sigtool-built main.cvd and daily.cvd, the
# update ends in "完成", and after a restart the status shows the same entry count and version.
# Usage: e2e/avdb_process.sh path/to/veltrane
set -euo pipefail
bin=$(cd "$(dirname "${1:?binary}")" && pwd)/$(basename "$1")
port=8787
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d "$(dirname "$bin")/avdb-XXXXXX")
pid= mirror=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$mirror" ] && kill "$mirror" 2>/dev/null; rm -rf "$dir"' EXIT
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
api=http://127.0.0.1:$port/api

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

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir/mirror" >"$dir/mirror.out" 2>&1 & mirror=$!
mport=
for _ in $(seq 100); do
  mport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$dir/mirror.out" | head -n1)
  [ -n "$mport" ] && break
  sleep 0.1
done
[ -n "$mport" ] || { echo "mirror did not start"; cat "$dir/mirror.out"; exit 1; }
mkdir -p "$dir/h/av"
printf '[{"name":"本机镜像","base":"http://127.0.0.1:%s/db","enabled":true}]' "$mport" >"$dir/h/av/bootstrap_sources.json"

start() {
  "$bin" >>"$dir/server.out" 2>&1 & pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  echo "server did not start"; cat "$dir/server.out"; return 1
}
stop() {
  curl -s -o /dev/null -X POST "$api/quit" || true
  wait "$pid" || true
  pid=
}
# field JSON KEY: a top-level value of a JSON object.
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])[sys.argv[2]]; print(v if not isinstance(v,bool) else str(v).lower())' "$1" "$2"; }

start
reply=$(curl -s -X POST "$api/av/db/update")
[ "$(field "$reply" running)" = true ] || { echo "update not started: $reply"; exit 1; }
for _ in $(seq 300); do
  st=$(curl -s "$api/av/db")
  [ "$(field "$st" running)" = false ] && break
  sleep 0.1
done
echo "update: stage $(field "$st" stage), source $(field "$st" source), $(field "$st" preFilter)"
[ "$(field "$st" stage)" = 完成 ] || { echo "$st"; exit 1; }
[ "$(field "$st" source)" = 本机镜像 ] || exit 1
[ "$(field "$st" cache)" = false ] || exit 1
entries=$(field "$st" bootstrapEntries) version=$(field "$st" version)
[ "$entries" = 3 ] && [ "$version" = 27001 ] || { echo "entries $entries version $version"; exit 1; }
[ -s "$dir/h/av/cvd/main.cvd" ] && [ -s "$dir/h/av/cvd/daily.cvd" ] || { echo "no cached copies"; exit 1; }
stop

start
st=$(curl -s "$api/av/db")
echo "after restart: $(field "$st" bootstrapEntries) entries, version $(field "$st" version)"
[ "$(field "$st" bootstrapEntries)" = "$entries" ] && [ "$(field "$st" version)" = "$version" ] || { echo "$st"; exit 1; }
# The engine summary, where this build has it, agrees.
sum=$(curl -s "$api/av/status")
if python3 -c 'import json,sys; json.loads(sys.argv[1])["hashCount"]' "$sum" 2>/dev/null; then
  [ "$(field "$sum" hashCount)" = "$entries" ] && [ "$(field "$sum" dbVersion)" = "$version" ] || { echo "$sum"; exit 1; }
fi
stop
echo "avdb process check: ok"
