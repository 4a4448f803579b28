#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each from seeds for a bounded
# time. Exits non-zero when the fuzzer finds a crash, a leak or a sanitizer report.
#   scripts/fuzz-smoke.sh [seconds]     (default 60; FUZZ_OUT names the work folder)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
out="${FUZZ_OUT:-build-fuzz}"
# clang 16 is the first whose std::expected (libstdc++ 12) compiles: it needs conditionally trivial
# destructors.
cxx="${CLANGXX:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "fuzz-smoke: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }
mkdir -p "$out/corpus" "$out/artifacts"

# libstdc++ 12 hides std::expected from clang, whose __cpp_concepts still reads 201907; the code
# uses nothing of concepts that clang lacks.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -D__cpp_concepts=202002L -Wno-macro-redefined -I.)
bin="$out/pe_fuzz"
srcs=(fuzz/pe_fuzz.cpp base/pe.cpp base/text.cpp internal/av/pe.cpp)
if [ ! -x "$bin" ] || [ -n "$(find "${srcs[@]}" base/pe.h base/text.h internal/av/pe.h -newer "$bin" 2>/dev/null)" ]; then
  echo "fuzz-smoke: building $bin"
  "$cxx" "${flags[@]}" "${srcs[@]}" -lfmt -o "$bin"
fi

# Seeds: real executables no one here wrote, and small programs from mingw-w64 when installed.
seeds="$out/seeds"
mkdir -p "$seeds"
for f in /usr/share/clamav-testfiles/clam.exe /usr/share/clamav-testfiles/clam-*.exe; do
  [ -f "$f" ] && cp -f "$f" "$seeds/"
done
if command -v x86_64-w64-mingw32-gcc-posix >/dev/null && [ ! -f "$seeds/plain64.exe" ]; then
  printf 'int main(void) { return 0; }\n' > "$out/plain.c"
  x86_64-w64-mingw32-gcc-posix -s -O1 -o "$seeds/plain64.exe" "$out/plain.c" || true
fi
[ -n "$(ls -A "$seeds")" ] || printf 'MZ' > "$seeds/mz"

echo "fuzz-smoke: running for ${secs}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" "$seeds"

# The other parsers of outside input, each built the same way and run from a few seeds of its own.
#   small_target name "seed bytes..." sources...
small_target() {
  local name=$1 seed=$2; shift 2
  local b="$out/$name"
  if [ ! -x "$b" ] || [ -n "$(find "$@" -newer "$b" 2>/dev/null)" ]; then
    echo "fuzz-smoke: building $b"
    "$cxx" "${flags[@]}" "$@" -lfmt -o "$b"
  fi
  mkdir -p "$out/corpus-$name" "$out/seeds-$name"
  printf '%b' "$seed" >"$out/seeds-$name/seed"
  echo "fuzz-smoke: running $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$b" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus-$name" "$out/seeds-$name"
}
small_target sniff_fuzz '\x89PNG\r\n\x1a\n' fuzz/sniff_fuzz.cpp base/sniff.cpp
small_target skin_fuzz '{"mode":"image","blur":3,"accent":"#0af","opacity":0.5}' \
  fuzz/skin_fuzz.cpp internal/skin/config.cpp base/json.cpp base/text.cpp
