#!/usr/bin/env bash
# The program's start with a large signature store, beside clamscan loading the same signatures, in
# one run: for each of RUNS starts (median printed) the time from exec to the first answer of the
# page, the time until /api/av/status reports the engine ready with the whole store, the peak RSS
# (VmHWM) and the idle RSS two seconds after ready; for clamscan the wall time and peak RSS of a
# database load over an empty folder, as peers/bench-clamscan.sh times it.
# Usage (as root): bench/engine_start_bench.sh path/to/release/veltrane DB
#   DB is the folder made by peers/make-hashdb.sh (hashes.tsv, sigs.hdb, sigs.hsb). Env: RUNS (3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELTRANE_BENCH_NETNS:-}" ]; then
  exec env VELTRANE_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
bin=$(realpath "$1") db=$(realpath "$2") runs=${RUNS:-3}
for tool in curl clamscan /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
for f in hashes.tsv sigs.hdb sigs.hsb; do [ -s "$db/$f" ] || { echo "FAIL: $db/$f is missing (peers/make-hashdb.sh)"; exit 1; }; done
base=http://127.0.0.1:8787
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sigs=$(wc -l <"$db/hashes.tsv")
now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

ours() {  # one start: prints "first_ms ready_ms peak_kib idle_kib"
  local dir=$work/run pid t0 t1 t2 peak idle st
  rm -rf "$dir"; mkdir -p "$dir"
  (source "$here/e2e/scratch_env.sh"; scratch_env "$dir"; mkdir -p "$dir/h/av"; cp "$db/hashes.tsv" "$dir/h/av/")
  t0=$(now)
  (
    source "$here/e2e/scratch_env.sh"
    scratch_env "$dir"
    unset DISPLAY WAYLAND_DISPLAY
    exec "$bin" >"$dir/out" 2>&1
  ) & pid=$!
  until curl -s -o /dev/null --max-time 1 "$base/"; do
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program ended before it answered" >&2; cat "$dir/out" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now)
  while :; do
    st=$(curl -s --max-time 5 "$base/api/av/status" || true)
    # Ready: the whole store counted and no load running (a build without the field loads first).
    if [[ $st == *"\"hashCount\":$sigs,"* && $st != *'"loading":true'* ]]; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program ended while loading" >&2; exit 1; }
    sleep 0.01
  done
  t2=$(now)
  sleep 2
  peak=$(kib "$pid" VmHWM) idle=$(kib "$pid" VmRSS)
  curl -s -X POST "$base/api/quit" >/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(ms "$t0" "$t1") $(ms "$t0" "$t2") $peak $idle"
}

clam() {  # one load: prints "wall_ms peak_kib"
  local t0 t1
  mkdir -p "$work/empty"
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/clam.time" clamscan -d "$db/sigs.hdb" -d "$db/sigs.hsb" "$work/empty" >/dev/null 2>&1 || true
  t1=$(now)
  echo "$(ms "$t0" "$t1") $(tail -1 "$work/clam.time")"
}

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

echo "# $sigs signatures; $(clamscan --version); $runs runs each, median; started $(date -u +%FT%TZ)"
clam >/dev/null  # warm-up of the page cache for both
: >"$work/ours" >"$work/clam"
for ((i = 0; i < runs; i++)); do
  ours >>"$work/ours"
  clam >>"$work/clam"
done
col() { awk -v c="$2" '{print $c}' "$1" | median; }
first=$(col "$work/ours" 1) ready=$(col "$work/ours" 2) peak=$(col "$work/ours" 3) idle=$(col "$work/ours" 4)
cwall=$(col "$work/clam" 1) cpeak=$(col "$work/clam" 2)
printf 'ours:     first answer %5d ms  engine ready %6d ms  peak RSS %4d MiB  idle RSS %4d MiB\n' \
  "$first" "$ready" $((peak / 1024)) $((idle / 1024))
printf 'clamscan: database load %6d ms  peak RSS %4d MiB\n' "$cwall" $((cpeak / 1024))
awk -v r="$ready" -v c="$cwall" -v p="$peak" -v q="$cpeak" \
  'BEGIN { printf "ratio: ready %.2fx clamscan'"'"'s load, peak RSS %.2fx clamscan'"'"'s\n", r / c, p / q }'
echo "runs (first_ms ready_ms peak_kib idle_kib):"; sed 's/^/  /' "$work/ours"
echo "clamscan runs (wall_ms peak_kib):"; sed 's/^/  /' "$work/clam"
