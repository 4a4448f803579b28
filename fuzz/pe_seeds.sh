#!/usr/bin/env bash
# Seeds of the PE reader: real executables no one here wrote, and a small program from mingw-w64
# when installed.
set -euo pipefail
dir=$1
for f in /usr/share/clamav-testfiles/clam.exe /usr/share/clamav-testfiles/clam-*.exe; do
  [ -f "$f" ] && cp -f "$f" "$dir/"
done
if command -v x86_64-w64-mingw32-gcc-posix >/dev/null && [ ! -f "$dir/plain64.exe" ]; then
  printf 'int main(void) { return 0; }\n' > "$dir/plain.c"
  x86_64-w64-mingw32-gcc-posix -s -O1 -o "$dir/plain64.exe" "$dir/plain.c" || true
  rm -f "$dir/plain.c"
fi
[ -n "$(ls -A "$dir")" ] || printf 'MZ' > "$dir/mz"
