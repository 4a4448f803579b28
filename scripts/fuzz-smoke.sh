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

# The text rules of the uninstall-entry clean: uninstall commands and key names from the registry.
rbin="$out/regclean_fuzz"
rsrcs=(fuzz/regclean_fuzz.cpp internal/cleaner/regclean_text.cpp base/text.cpp base/winpath.cpp)
if [ ! -x "$rbin" ] || [ -n "$(find "${rsrcs[@]}" internal/cleaner/regclean.h base/winpath.h -newer "$rbin" 2>/dev/null)" ]; then
  echo "fuzz-smoke: building $rbin"
  "$cxx" "${flags[@]}" "${rsrcs[@]}" -lfmt -o "$rbin"
fi
rseeds="$out/seeds-regclean"
mkdir -p "$rseeds" "$out/corpus-regclean"
printf '"C:\\Program Files\\X\\unins.exe" /S' > "$rseeds/quoted"
printf 'C:\\Program Files\\X\\unins.exe /S' > "$rseeds/unquoted"
printf 'MsiExec.exe /X{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}' > "$rseeds/msi"
echo "fuzz-smoke: running regclean for $(( secs / 4 + 1 ))s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$rbin" -max_total_time="$(( secs / 4 + 1 ))" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus-regclean" "$rseeds"
