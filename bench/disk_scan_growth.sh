#!/usr/bin/env bash
# How the disk usage scan's cost grows with the files, beside gdu, in one run: two trees made by
# peers/make-corpus.sh (for example scales 0.05 and 0.2), each timed RUNS times after a warm-up,
# medians printed: our walk and sums (filescan_bench, up to the duplicate stage), our whole scan
# (with the content hashes of same-size files), and gdu as peers/bench-du.sh runs it; then the
# growth from the small tree to the large one beside the growth of the file count.
# Usage: bench/disk_scan_growth.sh path/to/release/bench/filescan_bench SMALL_TREE LARGE_TREE
#   Env: RUNS (9). The trees must not lie below a folder named tmp, temp or cache.
set -euo pipefail
bench=$(realpath "$1") small=$(realpath "$2") large=$(realpath "$3") runs=${RUNS:-9}
command -v gdu >/dev/null || { echo "FAIL: gdu is missing (apt-get install gdu)"; exit 1; }
[ -x "$bench" ] || { echo "FAIL: no filescan_bench at $1"; exit 1; }
median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
now() { date +%s%N; }

ours() {  # TREE FILTER LINE-PREFIX: seconds as the bench prints them
  local env=VELTRANE_BENCH_WALK_TREE
  [ "$2" = WholeScan ] && env=VELTRANE_BENCH_DUP_TREE
  env "$env=$1" "$bench" --benchmark_filter="$2" 2>/dev/null | sed -n "s/^$3: \([0-9.]*\) s.*/\1/p"
}
gdu_once() {
  local t0 t1
  t0=$(now)
  gdu --non-interactive --no-progress --summarize --show-apparent-size --no-prefix "$1" >/dev/null 2>&1
  t1=$(now)
  awk -v n=$((t1 - t0)) 'BEGIN{printf "%.4f\n", n / 1e9}'
}
measure() {  # TREE: sets FILES WALK WHOLE GDU
  local tree=$1 i w=() h=() g=()
  FILES=$(find "$tree" -type f | wc -l)
  ours "$tree" ScanToDuplicates "scan to the duplicate stage" >/dev/null
  gdu_once "$tree" >/dev/null
  for ((i = 0; i < runs; i++)); do
    w+=("$(ours "$tree" ScanToDuplicates "scan to the duplicate stage")")
    h+=("$(ours "$tree" WholeScan "whole scan")")
    g+=("$(gdu_once "$tree")")
  done
  WALK=$(printf '%s\n' "${w[@]}" | median) WHOLE=$(printf '%s\n' "${h[@]}" | median) GDU=$(printf '%s\n' "${g[@]}" | median)
  [ -n "$WALK" ] && [ -n "$WHOLE" ] || { echo "FAIL: filescan_bench printed no figure for $tree"; exit 1; }
  printf '%-40s %7d files  walk %.3f s  whole scan %.3f s  gdu %.3f s  walk / gdu %.2f\n' \
    "$tree" "$FILES" "$WALK" "$WHOLE" "$GDU" "$(awk -v a="$WALK" -v b="$GDU" 'BEGIN{print a / b}')"
}

echo "# $(gdu --version | awk '/Version/{print $2}' | sed 's/^/gdu /'); $runs runs each, median; $(date -u +%FT%TZ)"
measure "$small"; f1=$FILES w1=$WALK h1=$WHOLE g1=$GDU
measure "$large"; f2=$FILES w2=$WALK h2=$WHOLE g2=$GDU
awk -v f1="$f1" -v f2="$f2" -v w1="$w1" -v w2="$w2" -v h1="$h1" -v h2="$h2" -v g1="$g1" -v g2="$g2" 'BEGIN {
  printf "growth for x%.2f the files: walk x%.2f, whole scan x%.2f, gdu x%.2f\n", f2 / f1, w2 / w1, h2 / h1, g2 / g1 }'
