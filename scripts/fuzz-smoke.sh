#!/usr/bin/env bash
# Builds the PE fuzz target with clang (libFuzzer, ASan, UBSan) and runs it from seeds for a bounded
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

# The signature-name review's model answers and verdict-cache lines.
llm_bin="$out/llm_fuzz"
llm_srcs=(fuzz/llm_fuzz.cpp internal/av/llm_parse.cpp base/json.cpp base/text.cpp)
if [ ! -x "$llm_bin" ] || [ -n "$(find "${llm_srcs[@]}" internal/av/llm.h base/json.h base/json_record.h base/text.h -newer "$llm_bin" 2>/dev/null)" ]; then
  echo "fuzz-smoke: building $llm_bin"
  "$cxx" "${flags[@]}" "${llm_srcs[@]}" -lfmt -o "$llm_bin"
fi
llm_seeds="$out/llm-seeds"
mkdir -p "$llm_seeds" "$out/llm-corpus"
printf '```json\n{"items":[{"name":"Adware.A","keep":false,"label":""}]}\n```' > "$llm_seeds/fenced"
printf '{"audit_result":[{"signature":"Eicar","verdict":"APPROVED","classification":"Test"}]}' > "$llm_seeds/audit"
printf '{"name":"a","keep":true,"label":"l","channel":"internal","ts":1}\n\n{"name":""}\n' > "$llm_seeds/cache"
echo "fuzz-smoke: running $llm_bin for ${secs}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$llm_bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/llm-corpus" "$llm_seeds"
