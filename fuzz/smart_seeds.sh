#!/usr/bin/env bash
# Seeds: SMART READ DATA with a few attributes (temperature, hours, pending, life) and an IDENTIFY
# model field with swapped bytes.
set -euo pipefail
dir=$1
python3 - "$dir" <<'PY'
import sys
d = bytearray(512)
for n, (aid, val, raw) in enumerate([(194, 100, 0x28), (9, 99, 0x0102_0000_0005), (197, 100, 1), (231, 95, 87), (5, 100, 3)]):
    o = 2 + 12 * n
    d[o] = aid
    d[o + 3] = val
    d[o + 5:o + 11] = raw.to_bytes(6, 'little')
open(sys.argv[1] + '/smart', 'wb').write(bytes(d))
m = b'WDC WD10EZEX-08WN4A0'.ljust(40, b' ')
open(sys.argv[1] + '/identify', 'wb').write(bytes(m[i ^ 1] for i in range(40)))
PY
