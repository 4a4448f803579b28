#!/usr/bin/env bash
# The mover's whole move of one program (APPMOVE_BENCH_FILES files in all, 5000 and 20000 by
# default, 168 MB in all: small files in folders of 100 and 20 big ones) from C: to D:, each a tmpfs
# of its own (APPMOVE_BENCH_DISK=1: C: on the scratch folder's disk, whose deletes then weigh
# most), side by side with `cp -a` + `sync -f` + `rm -rf` of the same tree to the same D:, in turn,
# APPMOVE_BENCH_ROUNDS (3) each, the median quoted. Ours is the job's own elapsed time: the copy
# with its check, the check of the source, the link, the source's removal. Goal: ours / cp+rm = 1.0
# or less.
# Usage: bench/appmove_move_bench.sh path/to/veltrane   (as root: it mounts the tmpfs)
set -euo pipefail
source "$(dirname "$0")/../e2e/scratch_env.sh"
in_mount_namespace "$0" "$@"
source "$(dirname "$0")/../e2e/server_scratch.sh"
server_scratch mover-move-bench "${1:?binary}"
eval "scratch_$(declare -f remove_dir)"
remove_dir() { umount "$dir/m/d" "$dir/m/c" 2>/dev/null || true; scratch_remove_dir "$@"; }
rounds=${APPMOVE_BENCH_ROUNDS:-3}
m=$dir/m c=$dir/m/c d=$dir/m/d
mkdir -p "$c" "$d"
[ -n "${APPMOVE_BENCH_DISK:-}" ] || mount -t tmpfs -o size=2g mover-bench-c "$c" || fail "tmpfs mount failed (needs root)"
mkdir -p "$c/Users/u/AppData/Local/Temp" "$c/Users/u/AppData/Roaming" "$c/ProgramData" "$c/Program Files" "$m/state/registry"
mount -t tmpfs -o size=2g mover-bench-d "$d" || fail "tmpfs mount failed (needs root)"
two_drive_profile "$m" S-1-5-21-1-1-1-1001 'C:\Users\u\AppData\Local\Temp'
uninstall_entry "$m" App 'C:\Program Files\App' $((0x5000))
export VELTRANE_MACHINE=$m
app='C:\Program Files\App' appHost="$c/Program Files/App" dstHost="$d/AppMove/其他厂商/App"
now() { python3 -c 'import time; print(time.time())'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# pristine N: a tree of N files, 168 MB in all, kept on C: to copy from for each round.
pristine() {
  rm -rf "$m/pristine"
  python3 - "$m/pristine" "$1" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
big, total = 20, 168 * 1000 * 1000
small = n - big
each = 4096
for i in range(small):
    d = root + '/lib%03d' % (i // 100)
    os.makedirs(d, exist_ok=True)
    open(d + '/f%03d.dll' % (i % 100), 'wb').write(os.urandom(each))
os.makedirs(root + '/res', exist_ok=True)
size = (total - small * each) // big
for i in range(big):
    open(root + '/res/pack%02d.dat' % i, 'wb').write(os.urandom(size))
open(root + '/App.exe', 'w').write('#!/bin/sh\n')
PY
}

fresh() {  # the program back at C:, nothing on D:
  rm -rf "$appHost" "$d/AppMove" "$d/cp"
  cp -a "$m/pristine" "$appHost"
  sync -f "$c"
}

ours() {
  fresh
  local p
  p=$(call POST /appmove/run "$(body path "$app" target 'D:\AppMove')")
  [[ $p == *'"id"'* ]] || fail "the move did not start: $p"
  for _ in $(seq 12000); do
    p=$(call GET /appmove/progress)
    [ "$(get "$p" done)" = true ] && break
    sleep 0.02
  done
  [ "$(get "$p" failed)" = false ] || fail "the move failed: $p"
  [ -L "$appHost" ] && [ ! -e "$c/Program Files/App.moving" ] || fail "the move left no link or left the source"
  rm -f "$appHost"
  result=$(get "$p" elapsedS)
}

peer() {
  fresh
  local t
  t=$(now)
  cp -a "$appHost" "$d/cp" && sync -f "$d/cp" && rm -rf "$appHost"
  result=$(python3 -c 'import sys, time; print("%.3f" % (time.time() - float(sys.argv[1])))' "$t")
}

start
table="files  ours s  cp+rm s  ours/cp+rm"
for n in ${APPMOVE_BENCH_FILES:-5000 20000}; do
  pristine "$n"
  a=() b=() r=()
  for _ in $(seq "$rounds"); do
    ours; a+=("$result")
    peer; b+=("$result")
    r+=("$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "${a[-1]}" "${b[-1]}")")
  done
  table+=$'\n'"$(printf '%5s  %6s  %7s  %10s' "$n" "$(median "${a[@]}")" "$(median "${b[@]}")" "$(median "${r[@]}")")"
done
stop
echo "$table"
echo "(medians of $rounds rounds, in turn; goal: ours/cp+rm 1.0 or less)"
