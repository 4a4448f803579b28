#!/usr/bin/env bash
# Seeds of the network readers: this machine's own tables, and a netstat listing.
set -euo pipefail
dir=$1
for f in net/tcp net/tcp6 net/dev; do
  cat "/proc/$f" >"$dir/${f//\//-}" 2>/dev/null || true
done
printf '\r\n活动连接\r\n\r\n  协议  本地地址 外部地址 状态 PID\r\n  TCP    0.0.0.0:135  0.0.0.0:0  LISTENING  4\r\n  TCP    127.0.0.1:5000  127.0.0.1:6000  TIME_WAIT  0\r\n  UDP    0.0.0.0:53  *:*  22\r\n' >"$dir/netstat"
