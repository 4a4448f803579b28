#!/usr/bin/env bash
# Seeds of the .cvd reader: small containers built by sigtool (Debian package clamav) from hash
# lines of a few files, one with every member kind the reader knows.
set -euo pipefail
dir=$(realpath "$1")
command -v sigtool >/dev/null || { printf 'ClamAV-VDB:x:1:0:0:X:X:x:0' > "$dir/head-only"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build() {  # build NAME VERSION: the .cud of what $work/src holds, as $dir/NAME.cvd
  (cd "$work/src" && printf '%s\nseed\n' "$2" | sigtool --build="$1.cud" --unsigned >/dev/null 2>&1) &&
    mv "$work/src/$1.cud" "$dir/$1.cvd"
  rm -f "$work/src/$1".*
}
mkdir -p "$work/src" && cd "$work/src"
printf 'seed\n' > COPYING
printf 'alpha\n' > a.bin; printf 'beta beta\n' > b.bin
sigtool --md5 a.bin b.bin > main.hdb
sigtool --sha256 a.bin > main.hsb
rm -f a.bin b.bin
build main 27
printf '4096:%s:Section.Test:73\n' "$(printf 'x' | md5sum | cut -d' ' -f1)" > daily.mdb
printf '%s:5:Upper.Case:1234\n' "$(printf 'y' | md5sum | cut -d' ' -f1 | tr a-f A-F)" > daily.hdb
printf 'Section.Test\nOld.Name:%s\n' "$(printf 'z' | md5sum | cut -d' ' -f1)" > daily.ign2
printf '%s:1:Clean.File\n' "$(printf 'w' | md5sum | cut -d' ' -f1)" > daily.fp
printf '%s:1:Clean.Sha\n' "$(printf 'w' | sha256sum | cut -d' ' -f1)" > daily.sfp
build daily 28
# The same without the header's MD5, so that mutations of the body get past the check.
for f in main daily; do
  python3 - "$dir/$f.cvd" "$dir/$f-nomd5.cvd" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
f = data[:512].split(b":")
f[5] = b"X"
head = b":".join(f)[:512].ljust(512, b" ")
open(sys.argv[2], "wb").write(head + data[512:])
PY
done
