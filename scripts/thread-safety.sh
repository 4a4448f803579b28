#!/usr/bin/env bash
# clang's thread-safety analysis over every source that sees base/mutex.h (directly or through a
# header), with the flags and include paths the build at BUILD gave it (its compile_commands.json):
# a member touched without its GUARDED_BY mutex, or a REQUIRES function called without it, fails the
# run. Syntax only, so it costs a fraction of a build.
#   scripts/thread-safety.sh [BUILD (build/test)]     CLANGXX  the compiler (clang++-16)
#                                                     TSA_JOBS sources at once (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
cxx=${CLANGXX:-clang++-16}
jobs=${TSA_JOBS:-$(nproc)}
die() { echo "thread-safety: $*" >&2; exit 2; }
command -v "$cxx" >/dev/null || die "$cxx not found (apt-get install clang-16)"
command -v python3 >/dev/null || die "python3 not found"
[ -f "$build/compile_commands.json" ] || die "$build/compile_commands.json not found (configure $build first)"
out=$(mktemp -d)
trap '[ -n "${TSA_KEEP:-}" ] || rm -rf "$out"' EXIT
# Only the thread-safety warnings, as errors; clang 16 spells the language c++2b.
# libstdc++ 12 hides std::expected from clang 16 (see fuzz/CMakeLists.txt).
check=(-fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety -std=c++2b -D__cpp_concepts=202002L)

# The probe first: each of its violations must be reported, or the check proves nothing.
probe=scripts/thread-safety-probe.cpp
if "$cxx" "${check[@]}" -I. "$probe" >"$out/probe.txt" 2>&1; then
  die "$cxx reported nothing in $probe: the analysis is not running"
fi
for fn in $(sed -n 's|.*// probe: \([A-Za-z]*\)$|\1|p' "$probe"); do
  line=$(grep -n "// probe: $fn\$" "$probe" | cut -d: -f1)
  grep -q "^$probe:$line:.*-Wthread-safety" "$out/probe.txt" ||
    { cat "$out/probe.txt"; die "$cxx did not report $fn in $probe (line $line)"; }
done

# The standard and library headers every source starts with (cmake/pch/product.h), parsed once.
"$cxx" "${check[@]:1}" -x c++-header -pthread cmake/pch/product.h -o "$out/product.pch" ||
  die "$cxx could not compile cmake/pch/product.h"

# One file of NUL-separated arguments per source: its compile flags, then the source.
python3 - "$build/compile_commands.json" "$PWD" "$out" <<'PY'
import json, os, re, shlex, sys
db, root, out = sys.argv[1:4]
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

def includes(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return inc.findall(f.read())
    except OSError:
        return []

# Whether a repository header reaches base/mutex.h through its quoted includes.
memo = {}
def reaches(rel, seen=()):
    if rel == "base/mutex.h":
        return True
    if rel not in memo:
        if rel in seen:
            return False
        memo[rel] = any(reaches(h, seen + (rel,)) for h in includes(os.path.join(root, rel)))
    return memo[rel]

# The precompiled header's stand-in (-include) is replaced by its source: standard headers only.
skip_next = {"-o", "-c", "-MF", "-MT", "-MQ", "-include"}
done, n = set(), 0
for e in json.load(open(db)):
    args = e.get("arguments") or shlex.split(e["command"])
    flags, it = [], iter(args[1:])
    for a in it:
        if a in skip_next:
            next(it, None)
        elif a != e["file"] and not a.startswith(("-f", "-g", "-O", "-W", "-std=", "-M")):
            flags.append(a)
    # A unity source (the build's batch of a package's sources) is checked whole, as the build
    # compiles it: the headers are parsed once for the batch.
    srcs = [e["file"]]
    if "/Unity/" in e["file"]:
        srcs = re.findall(r'^#include "([^"]+)"', open(e["file"]).read(), re.M)
    rels = [os.path.relpath(x, root) for x in srcs]
    # Tests hold no annotated state of their own; what they call is checked where it is defined.
    if any(r.endswith("_test.cpp") or r.startswith("..") or r in done for r in rels):
        continue
    done.update(rels)
    if any(reaches(h) for x in srcs for h in includes(x)):
        n += 1
        with open(os.path.join(out, f"{n}.args"), "w") as f:
            f.write("\0".join(flags + ["-include-pch", os.path.join(out, "product.pch"), e["file"]]))
PY
n=$(find "$out" -name '*.args' | wc -l)
[ "$n" -gt 0 ] || die "no source in $build/compile_commands.json includes base/mutex.h"

# A failing source leaves its diagnostics in N.txt and a mark in N.fail.
find "$out" -name '*.args' -print0 | xargs -0 -P "$jobs" -n1 sh -c \
  'xargs -0 -a "$1" "$0" '"${check[*]}"' >"${1%.args}.txt" 2>&1 || : >"${1%.args}.fail"' "$cxx"
fail=0
for f in "$out"/*.fail; do
  [ -e "$f" ] || continue
  fail=$((fail + 1))
  cat "${f%.fail}.txt"
done
[ "$fail" = 0 ] || die "$fail of $n compile units break a locking rule (above)"
echo "thread-safety: $n compile units checked, no violation"
