#!/usr/bin/env bash
# Seeds of the /proc readers: this machine's own files, and a systemd start-up record.
set -euo pipefail
dir=$1
for f in self/stat self/io self/maps stat meminfo cpuinfo; do
  cat "/proc/$f" >"$dir/${f//\//-}" 2>/dev/null || true
done
printf 'FirmwareTimestampMonotonic=3000000\nFinishTimestampMonotonic=9500000\n' >"$dir/systemd"
