#!/usr/bin/env bash
# The mover's list of 1,000 installed programs (APPMOVE_BENCH_PROGRAMS), each a folder of 100 small
# files, on a fake machine in a scratch folder, side by side with a peer build (for example the one
# before a change): the seconds "/api/appmove/list" takes (first and second call), and the seconds
# until "/api/appmove/sizes" has every folder measured. Goal: the list answers in 1 s or less.
# Usage: bench/appmove_list_bench.sh path/to/veltrane [path/to/peer-veltrane]
set -euo pipefail
source "$(dirname "$0")/../e2e/server_scratch.sh"
server_scratch mover-bench "${1:?binary}"
n=${APPMOVE_BENCH_PROGRAMS:-1000}
m=$dir/machine
mkdir -p "$m/c/Users/u/AppData/Local/Temp" "$m/c/Users/u/AppData/Roaming" "$m/c/ProgramData" "$m/d" "$m/state/registry"
two_drive_profile "$m" S-1-5-21-1-1-1-1001 'C:\Users\u\AppData\Local\Temp'
python3 - "$m" "$n" <<'PY'
import os, sys
m, n = sys.argv[1], int(sys.argv[2])
lines = ['Windows Registry Editor Version 5.00', '']
for i in range(n):
    name = 'App%04d' % i
    host = m + '/c/Program Files/' + name
    for s in range(5):
        os.makedirs(host + '/lib%d' % s, exist_ok=True)
        for f in range(20):
            open(host + '/lib%d/f%d.dll' % (s, f), 'w').write('x' * 100)
    lines += ['[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\' + name + ']',
              '"DisplayName"="' + name + '"', '"InstallLocation"="C:\\\\Program Files\\\\' + name + '"',
              '"Publisher"="Contoso"', '"EstimatedSize"=dword:%08x' % (1000 + i), '']
open(m + '/state/registry/HKLM.reg', 'w').write('\n'.join(lines) + '\n')
PY
export VELTRANE_MACHINE=$m
secs() { python3 -c 'import sys, time; print("%.2f" % (time.time() - float(sys.argv[1])))' "$1"; }
now() { python3 -c 'import time; print(time.time())'; }
measure() {  # binary label
  bin=$1
  start
  local t rows first second sized
  t=$(now); rows=$(curl -s "$api/appmove/list" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'); first=$(secs "$t")
  [ "$rows" = "$n" ] || fail "$2: the list has $rows rows, not $n"
  t=$(now); curl -s -o /dev/null "$api/appmove/list"; second=$(secs "$t")
  sized=n/a
  for _ in $(seq 1200); do
    s=$(curl -s "$api/appmove/sizes")
    [[ $s == *'"pending":0'* ]] && { sized=$(secs "$t"); break; }
    [[ $s == *'"pending"'* ]] || { sized='no sizes route'; break; }
    sleep 0.05
  done
  stop
  echo "$2: list $first s (again $second s), every size in $sized s"
  result=$first
}
measure "$bin" this
ours=$result
if [ -n "${2:-}" ]; then
  measure "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")" peer
fi
python3 -c 'import sys; t = float(sys.argv[1]); print("goal (list in 1 s or less):", "PASS" if t <= 1 else "FAIL")' "$ours"
