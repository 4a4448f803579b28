#!/usr/bin/env bash
# Seeds of the icon reader: executables with icon groups that no one here wrote, and an .ico from
# icoutils when installed.
set -euo pipefail
dir=$1
for f in /usr/share/clamav-testfiles/clam-nsis.exe /usr/share/clamav-testfiles/clam.exe \
  /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/regedit.exe; do
  [ -f "$f" ] && cp -f "$f" "$dir/"
done
if command -v wrestool >/dev/null && [ -f /usr/share/clamav-testfiles/clam-nsis.exe ]; then
  wrestool -x -t14 /usr/share/clamav-testfiles/clam-nsis.exe -o "$dir/nsis.ico" 2>/dev/null || true
fi
[ -n "$(ls -A "$dir")" ] || printf '\0\0\1\0' > "$dir/ico"
