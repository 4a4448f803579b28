#!/usr/bin/env bash
# Process-level check of the real binary on its real port, in a scratch home: a second copy hands
# over and exits 0, the analysis streams, a temp clean runs, GET /api/quit is refused, POST
# /api/quit ends the first copy with status 0.
# Usage: e2e/server_process.sh path/to/veltrane
set -euo pipefail
bin=${1:?binary}
port=8787
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
# No window here: the program falls back to the default browser, which a stand-in records.
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
"$bin" >"$dir/first.out" 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

start=$(date +%s%N)
rc=0; timeout 5 "$bin" >"$dir/second.out" 2>&1 || rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "second copy: exit $rc after ${ms} ms"
[ "$rc" = 0 ] || { cat "$dir/second.out"; exit 1; }
[ "$ms" -lt 2500 ] || { echo "hand-over took too long"; exit 1; }

# Logged out, the junk analysis streams by local rules: mode, the phases in order, done.
curl -sN --max-time 120 "http://127.0.0.1:$port/api/clean/scan/stream" >"$dir/stream.txt"
order=$(grep -o '"stage":"[a-z]*"\|"type":"mode"\|"type":"done"' "$dir/stream.txt" | uniq | tr '\n' ' ')
echo "stream: $order"
[ "$order" = '"type":"mode" "stage":"enum" "stage":"discover" "stage":"ai" "stage":"guard" "type":"done" ' ] \
  || { head -c 2000 "$dir/stream.txt"; exit 1; }
head -n1 "$dir/stream.txt" | grep -q '^data: {"mode":"local","type":"mode"}$' || { head -n1 "$dir/stream.txt"; exit 1; }
grep '"type":"done"' "$dir/stream.txt" | grep -q '"mode":"local"' || exit 1

# A clean of the temporary folder empties it but for the program's own open log.
mkdir -p "$dir/t/sub"; echo junk >"$dir/t/a.tmp"; echo junk >"$dir/t/sub/b.tmp"
id=$(curl -s -X POST -d '{"keys":["usertemp","nope","usertemp"]}' "http://127.0.0.1:$port/api/clean/run" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$id" ] || { echo "no clean id"; exit 1; }
for _ in $(seq 100); do
  prog=$(curl -s "http://127.0.0.1:$port/api/clean/progress?id=$id")
  case $prog in *'"done":true'*) break ;; esac
  sleep 0.1
done
echo "clean: $prog"
echo "$prog" | grep -q '"index":1,"total":3' || exit 1
echo "$prog" | grep -q '"failed":0,"message":"完成 [0-9:]*"' || exit 1
left=$(ls -A "$dir/t")
[ "$left" = Veltrane.log ] || { echo "left in TEMP: $left"; exit 1; }

got=$(curl -s -X GET "http://127.0.0.1:$port/api/quit")
[ "$got" = '{"error":"POST only"}' ] || { echo "GET /api/quit: $got"; exit 1; }
curl -s -X POST "http://127.0.0.1:$port/api/quit"; echo
rc=0; wait "$pid" || rc=$?
pid=
echo "first copy: exit $rc"
[ "$rc" = 0 ]
grep -h "api/" "$dir"/t/*.log
echo ok
