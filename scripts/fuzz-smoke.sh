#!/usr/bin/env bash
# Builds each libFuzzer target (clang, ASan, UBSan) and runs it from its seeds for a bounded time.
# Exits non-zero when a fuzzer finds a crash, a leak or a sanitizer report.
#   scripts/fuzz-smoke.sh [seconds per target] [target ...]   (default 60; FUZZ_OUT names the work folder)
# Targets: pe (PE reader and heuristics), json (request bodies), regfile (registry scripts),
# hashsig (signature lines), wire (the server's request head and body framing).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
out="${FUZZ_OUT:-build-fuzz}"
# clang 16 is the first whose std::expected (libstdc++ 12) compiles: it needs conditionally trivial
# destructors.
cxx="${CLANGXX:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "fuzz-smoke: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }

# libstdc++ 12 hides std::expected from clang, whose __cpp_concepts still reads 201907; the code
# uses nothing of concepts that clang lacks.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -D__cpp_concepts=202002L -Wno-macro-redefined -I.)

# name: the sources besides fuzz/<name>_fuzz.cpp
declare -A srcs=(
  [pe]="base/pe.cpp base/text.cpp internal/av/pe.cpp"
  [json]="base/json.cpp base/text.cpp"
  [regfile]="platform/linux/regfile.cpp base/text.cpp"
  [hashsig]="internal/av/hashsig.cpp base/text.cpp fuzz/fs_stub.cpp"
  [wire]="app/wire.cpp base/text.cpp"
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pe json regfile hashsig wire)

seed_pe() {
  # Real executables no one here wrote, and small programs from mingw-w64 when installed.
  for f in /usr/share/clamav-testfiles/clam.exe /usr/share/clamav-testfiles/clam-*.exe; do
    [ -f "$f" ] && cp -f "$f" "$1/"
  done
  if command -v x86_64-w64-mingw32-gcc-posix >/dev/null && [ ! -f "$1/plain64.exe" ]; then
    printf 'int main(void) { return 0; }\n' > "$out/plain.c"
    x86_64-w64-mingw32-gcc-posix -s -O1 -o "$1/plain64.exe" "$out/plain.c" || true
  fi
  [ -n "$(ls -A "$1")" ] || printf 'MZ' > "$1/mz"
}

seed_json() {
  # The values of the Go-compatibility table, one file each.
  local i=0
  cut -f4 base/testdata/json/golden.txt | while IFS= read -r line; do
    i=$((i + 1)); printf '%s' "$line" > "$1/golden$i.json"
  done
}

for t in "${targets[@]}"; do
  [ -n "${srcs[$t]:-}" ] || { echo "fuzz-smoke: no target $t" >&2; exit 2; }
  bin="$out/${t}_fuzz"
  mkdir -p "$out/$t/corpus" "$out/$t/seeds" "$out/artifacts"
  # shellcheck disable=SC2206
  files=(fuzz/${t}_fuzz.cpp ${srcs[$t]})
  headers=$(for f in "${files[@]}"; do echo "${f%.cpp}.h"; done)
  # shellcheck disable=SC2086
  if [ ! -x "$bin" ] || [ -n "$(find "${files[@]}" $headers -newer "$bin" 2>/dev/null)" ]; then
    echo "fuzz-smoke: building $bin"
    "$cxx" "${flags[@]}" "${files[@]}" -lfmt -o "$bin"
  fi
  seeds="$out/$t/seeds"
  if declare -F "seed_$t" >/dev/null; then "seed_$t" "$seeds"; fi
  if [ -d "fuzz/seeds/$t" ]; then cp -f fuzz/seeds/"$t"/* "$seeds/"; fi
  echo "fuzz-smoke: running $t for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/${t}-" -print_final_stats=1 "$out/$t/corpus" "$seeds"
done
