#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang (libFuzzer, ASan, UBSan) and runs each from
# its seeds for a bounded time, several at once. Exits non-zero when a fuzzer finds a crash, a leak,
# a timeout, an out-of-memory or a sanitizer report, or when a tool it needs is missing.
#   scripts/fuzz-smoke.sh [seconds per target] [name ...]   (default 10 s, every target;
#                                                            FUZZ_OUT names the work folder,
#                                                            FUZZ_JOBS the builds and runs at once)
# fuzz/CMakeLists.txt reads what each target links from its own header, so adding one touches no
# shared file:
#   // fuzz-sources: base/json.cpp base/text.cpp     (the code under test, beside the target)
#   // fuzz-libs: -lcrypto                           (optional; -lfmt is always linked)
# Seeds: files under fuzz/seeds/<name>/ and whatever fuzz/<name>_seeds.sh writes into the folder
# it is given (name without "_fuzz").
# Prints one line per target (executed units, new units, result); a target that found something
# has its whole log printed after the table. Each target's log is in $FUZZ_OUT/logs/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
shift || true
only=" ${*:-${FUZZ_ONLY:-}} "
out="${FUZZ_OUT:-build-fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"
# clang 16 is the first whose std::expected (libstdc++ 12) compiles: it needs conditionally trivial
# destructors.
cxx="${CLANGXX:-clang++-16}"
symbolizer="${FUZZ_SYMBOLIZER:-llvm-symbolizer-16}"
die() { echo "fuzz-smoke: $*" >&2; exit 2; }
[[ "$secs" =~ ^[1-9][0-9]*$ ]] || die "seconds per target must be a whole number above 0 (0 would not stop), not '$secs'"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "FUZZ_JOBS must be a positive number, not '$jobs'"
command -v "$cxx" >/dev/null || die "$cxx not found (apt-get install clang-16 libclang-rt-16-dev)"
# Without it a finding prints raw addresses.
sym=$(command -v "$symbolizer") || die "$symbolizer not found (apt-get install llvm-16)"
for tool in cmake ninja timeout; do
  command -v "$tool" >/dev/null || die "$tool not found"
done

names=()
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  stem=${name%_fuzz}
  [ "$only" = "  " ] || [[ "$only" == *" $stem "* ]] || [[ "$only" == *" $name "* ]] || continue
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || die "no fuzz target is named${only% }"

start=$SECONDS
mkdir -p "$out/artifacts" "$out/logs"
rm -f "$out/logs"/*
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" >"$out/logs/configure.txt" 2>&1 ||
  { cat "$out/logs/configure.txt"; die "configure failed"; }
ninja --quiet -C "$out" -j"$jobs" "${names[@]}" >"$out/logs/build.txt" 2>&1 ||
  { cat "$out/logs/build.txt"; die "build failed"; }
built=$((SECONDS - start))

# A hung target is stopped well after its own limits (-max_total_time, -timeout) should have.
bound=$((secs + 120))
fuzz_env=(ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:external_symbolizer_path=$sym"
          UBSAN_OPTIONS="print_stacktrace=1:external_symbolizer_path=$sym"
          ASAN_SYMBOLIZER_PATH="$sym" UBSAN_SYMBOLIZER_PATH="$sym")

# The kind of a finding, from the first sanitizer or libFuzzer summary of the log.
verdict() {  # verdict LOG EXIT-CODE
  local summary detail
  summary=$(grep -m1 -a '^SUMMARY: ' "$1" || true)
  detail=${summary#SUMMARY: }
  detail=${detail//"$PWD/"/}
  detail=${detail:0:100}
  case "$summary" in
    *"libFuzzer: timeout"*) echo "FAIL timeout ($detail)" ;;
    *"libFuzzer: out-of-memory"* | *"Sanitizer: allocation-size-too-big"* | *"Sanitizer: out-of-memory"*)
      echo "FAIL oom ($detail)" ;;
    *"LeakSanitizer"* | *"byte(s) leaked"*) echo "FAIL leak ($detail)" ;;
    *"Sanitizer: SEGV"* | *"Sanitizer: BUS"* | *"Sanitizer: FPE"* | *"Sanitizer: ILL"* | \
    *"Sanitizer: ABRT"* | *"Sanitizer: stack-overflow"*) echo "FAIL crash ($detail)" ;;
    *"Sanitizer: "*) echo "FAIL sanitizer ($detail)" ;;
    ?*) echo "FAIL crash ($detail)" ;;
    *) if [ "$2" = 124 ] || [ "$2" = 137 ]; then echo "FAIL timeout (still running after ${bound}s)"
       elif [ "$2" != 0 ]; then echo "FAIL crash (exit $2)"
       else echo ok; fi ;;
  esac
}

run_one() {  # run_one NAME: seeds, a bounded run, and the target's line
  local name=$1 stem=${1%_fuzz} log="$out/logs/$1.log" rc=0 result runs new
  local seeds="$out/seeds/$stem" corpus="$out/corpus/$stem"
  mkdir -p "$seeds" "$corpus"
  if [ -d "fuzz/seeds/$stem" ]; then cp -f "fuzz/seeds/$stem"/* "$seeds/" 2>/dev/null || true; fi
  if [ -f "fuzz/${stem}_seeds.sh" ]; then
    timeout -k 10 300 bash "fuzz/${stem}_seeds.sh" "$seeds" >"$log" 2>&1 || rc=$?
  else
    : >"$log"
  fi
  if [ "$rc" != 0 ]; then
    result="FAIL seeds (fuzz/${stem}_seeds.sh exit $rc)"
  else
    [ -n "$(ls -A "$seeds")" ] || printf '' >"$seeds/empty"
    env "${fuzz_env[@]}" timeout -k 10 "$bound" "$out/$name" -max_total_time="$secs" -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$stem-" -print_final_stats=1 \
      "$corpus" "$seeds" >>"$log" 2>&1 || rc=$?
    result=$(verdict "$log" "$rc")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  new=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  printf '%-26s runs %9s  new %5s  %s\n' "$name" "${runs:--}" "${new:--}" "$result"
  echo "$result" >"$out/logs/$name.result"
}

for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  [ "$(cat "$out/logs/$name.result" 2>/dev/null)" = ok ] || failed+=("$name")
done
for name in "${failed[@]+"${failed[@]}"}"; do
  echo "----- $name: $(cat "$out/logs/$name.result" 2>/dev/null || echo 'no result') ($out/logs/$name.log)"
  cat "$out/logs/$name.log"
done
echo "fuzz-smoke: ${#names[@]} targets, ${#failed[@]} failed; ${secs}s each, $jobs at once;" \
     "build ${built}s, total $((SECONDS - start))s"
[ ${#failed[@]} = 0 ]
