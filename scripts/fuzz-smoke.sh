#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each from seeds for a bounded
# time (the PE target the whole time, the small text readers half of it). Exits non-zero when a
# fuzzer finds a crash, a leak or a sanitizer report.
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

# The small text readers: /proc texts and the boot-time query's output.
text_target() {
  local name=$1 secs=$2; shift 2
  local bin="$out/$name" srcs=("$@")
  if [ ! -x "$bin" ] || [ -n "$(find "${srcs[@]}" -newer "$bin" 2>/dev/null)" ]; then
    echo "fuzz-smoke: building $bin"
    "$cxx" "${flags[@]}" "${srcs[@]}" -lfmt -lre2 -o "$bin"
  fi
  mkdir -p "$out/corpus-$name"
  echo "fuzz-smoke: running $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus-$name" "$out/seeds-$name"
}
half=$(( (secs + 1) / 2 ))
mkdir -p "$out/seeds-procfs_fuzz" "$out/seeds-boot_fuzz"
for f in self/stat self/io stat meminfo cpuinfo; do
  cat "/proc/$f" >"$out/seeds-procfs_fuzz/${f//\//-}" 2>/dev/null || true
done
printf 'FirmwareTimestampMonotonic=3000000\nFinishTimestampMonotonic=9500000\n' >"$out/seeds-procfs_fuzz/systemd"
printf '2026-11-28 08:00:00|30000|20000|10000\r\n2026-11-27 08:00:00|0x1p10||NaN\r\n' >"$out/seeds-boot_fuzz/lines"
text_target procfs_fuzz "$half" fuzz/procfs_fuzz.cpp platform/linux/procfs.cpp
text_target boot_fuzz "$half" fuzz/boot_fuzz.cpp internal/boot/boot.cpp base/num.cpp base/text.cpp base/json.cpp
