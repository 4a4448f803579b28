#!/usr/bin/env bash
# The disk usage scan beside gdu on 2, 4 and all the cores this shell may use, both sides pinned to
# the same cores in one run (filescan_bench times gdu from inside the pinned process): for each core
# count RUNS runs: medians of our walk and sums (up to the duplicate stage), of our whole scan (with
# the content hashes of same-size files) and of gdu, and the medians of the ratios ours / gdu taken
# run by run.
# Usage: bench/disk_scan_cores.sh path/to/release/bench/filescan_bench TREE
#   TREE: a tree made by peers/make-corpus.sh or a real one (/usr); it must not lie below a folder
#   named tmp, temp or cache. Env: RUNS (5), WHOLE=0 to leave the whole scan out (a big tree).
# gdu comes from Debian: apt-get install gdu
set -euo pipefail
[ $# -eq 2 ] || { sed -n 2,9p "$0"; exit 2; }
command -v gdu >/dev/null || { echo "FAIL: gdu is missing; install it with: apt-get install gdu" >&2; exit 1; }
command -v taskset >/dev/null || { echo "FAIL: taskset is missing; install it with: apt-get install util-linux" >&2; exit 1; }
[ -x "$1" ] || { echo "FAIL: no filescan_bench at $1 (ninja -C build/release filescan_bench)" >&2; exit 1; }
[ -d "$2" ] || { echo "FAIL: no tree at $2" >&2; exit 1; }
bench=$(realpath "$1") tree=$(realpath "$2") runs=${RUNS:-5} whole=${WHOLE:-1}

# The processors this shell may use, one a line.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }')
median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f\n", a / b}'; }

measure() {  # CORES: prints one row
  local n=$1 list i out w=() h=() g=() rw=() rh=() filter
  list=$(printf '%s\n' "${cpus[@]:0:$n}" | paste -sd,)
  filter='BM_ScanToDuplicates/|BM_Gdu/'
  [ "$whole" = 1 ] && filter='BM_ScanToDuplicates/|BM_Gdu/|BM_WholeScan/'
  for ((i = 0; i <= runs; i++)); do
    out=$(VELTRANE_BENCH_WALK_TREE="$tree" VELTRANE_BENCH_DUP_TREE="$tree" \
      taskset -c "$list" "$bench" --benchmark_filter="$filter" 2>/dev/null)
    ((i == 0)) && continue  # the warm-up
    grep -q 'bytes .* equal' <<<"$out" || differ=1
    w+=("$(sed -n 's/^scan to the duplicate stage: \([0-9.]*\) s.*/\1/p' <<<"$out")")
    g+=("$(sed -n 's/^gdu: \([0-9.]*\) s.*/\1/p' <<<"$out")")
    [ -n "${w[-1]}" ] && [ -n "${g[-1]}" ] || { echo "FAIL: filescan_bench printed no figure for $tree" >&2; exit 1; }
    rw+=("$(ratio "${w[-1]}" "${g[-1]}")")
    if [ "$whole" = 1 ]; then
      h+=("$(sed -n 's/^whole scan: \([0-9.]*\) s.*/\1/p' <<<"$out")")
      rh+=("$(ratio "${h[-1]}" "${g[-1]}")")
    fi
  done
  # Ratios run by run (both sides in the same pinned run), their median: a machine whose speed
  # drifts between runs moves both sides of a pair.
  local W G
  W=$(printf '%s\n' "${w[@]}" | median) G=$(printf '%s\n' "${g[@]}" | median)
  if [ "$whole" = 1 ]; then
    printf '%5s cores  walk %.3f s  whole scan %.3f s  gdu %.3f s  walk / gdu %s  whole / gdu %s\n' \
      "$n" "$W" "$(printf '%s\n' "${h[@]}" | median)" "$G" "$(printf '%s\n' "${rw[@]}" | median)" "$(printf '%s\n' "${rh[@]}" | median)"
  else
    printf '%5s cores  walk %.3f s  gdu %.3f s  walk / gdu %s\n' "$n" "$W" "$G" "$(printf '%s\n' "${rw[@]}" | median)"
  fi
}

echo "# $tree: $(find "$tree" -type f | wc -l) files; $(gdu --version | awk '/Version/{print "gdu " $2}'); $runs runs each, median; $(date -u +%FT%TZ)"
counts=()
for n in 2 4; do ((n < ${#cpus[@]})) && counts+=("$n"); done
counts+=("${#cpus[@]}")
differ=0
for n in "${counts[@]}"; do measure "$n"; done
# A made tree holds nothing the scan leaves out; a real one may (__pycache__, node_modules, ...).
((differ == 0)) || echo "note: our byte total differs from the sum over find -type f (folders the scan leaves out)"
