#!/usr/bin/env bash
# Seeds of the /proc readers: this machine's own files, and a systemd start-up record and a journal entry of an earlier boot.
set -euo pipefail
dir=$1
for f in self/stat self/io self/maps stat meminfo cpuinfo; do
  cat "/proc/$f" >"$dir/${f//\//-}" 2>/dev/null || true
done
printf 'FirmwareTimestampMonotonic=3000000\nFinishTimestampMonotonic=9500000\n' >"$dir/systemd"
printf '%s\n' '{"__REALTIME_TIMESTAMP":"1700000020000000","__MONOTONIC_TIMESTAMP":"20000000","_BOOT_ID":"b0","KERNEL_USEC":"1400000","INITRD_USEC":"3000000","USERSPACE_USEC":"8000000"}' >"$dir/journal"
