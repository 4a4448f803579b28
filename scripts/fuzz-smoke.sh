#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang (libFuzzer, ASan, UBSan) and runs each from
# its seeds for a bounded time. Exits non-zero when a fuzzer finds a crash, a leak or a sanitizer report.
#   scripts/fuzz-smoke.sh [seconds per target] [name ...]   (default 10 s, every target;
#                                                            FUZZ_OUT names the work folder)
# A target names what it links in its own header, so adding one touches no shared file:
#   // fuzz-sources: base/json.cpp base/text.cpp     (the code under test, beside the target)
#   // fuzz-libs: -lcrypto                           (optional; -lfmt is always linked)
# Seeds: files under fuzz/seeds/<name>/ and whatever fuzz/<name>_seeds.sh writes into the folder
# it is given (name without "_fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
shift || true
only=" ${*:-${FUZZ_ONLY:-}} "
out="${FUZZ_OUT:-build-fuzz}"
# clang 16 is the first whose std::expected (libstdc++ 12) compiles: it needs conditionally trivial
# destructors.
cxx="${CLANGXX:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "fuzz-smoke: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }
mkdir -p "$out/artifacts"

# libstdc++ 12 hides std::expected from clang, whose __cpp_concepts still reads 201907; the code
# uses nothing of concepts that clang lacks.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -D__cpp_concepts=202002L -Wno-macro-redefined -I.)

for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  stem=${name%_fuzz}
  [ "$only" = "  " ] || [[ "$only" == *" $stem "* ]] || [[ "$only" == *" $name "* ]] || continue
  read -r -a srcs <<<"$(sed -n 's|^// fuzz-sources: *||p' "$target")"
  read -r -a libs <<<"$(sed -n 's|^// fuzz-libs: *||p' "$target")"
  bin="$out/$name"
  # Rebuilt when the target, a source it links or any header changed since.
  if [ ! -x "$bin" ] || [ -n "$(find "$target" "${srcs[@]}" -newer "$bin" 2>/dev/null)" ] ||
     [ -n "$(find base internal platform -name '*.h' -newer "$bin" | head -1)" ]; then
    echo "fuzz-smoke: building $bin"
    "$cxx" "${flags[@]}" "$target" "${srcs[@]}" -lfmt "${libs[@]}" -o "$bin"
  fi
  seeds="$out/seeds/$stem"
  corpus="$out/corpus/$stem"
  mkdir -p "$seeds" "$corpus"
  [ -d "fuzz/seeds/$stem" ] && cp -f "fuzz/seeds/$stem"/* "$seeds/" 2>/dev/null || true
  [ -f "fuzz/${stem}_seeds.sh" ] && bash "fuzz/${stem}_seeds.sh" "$seeds"
  [ -n "$(ls -A "$seeds")" ] || printf '' > "$seeds/empty"
  echo "fuzz-smoke: running $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$stem-" -print_final_stats=1 "$corpus" "$seeds"
done
