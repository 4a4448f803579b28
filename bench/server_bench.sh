#!/usr/bin/env bash
# The local server under load, side by side with a peer build (for example the one before a change),
# in one run, each in a scratch home inside a private network namespace:
#   - wrk, 200 keep-alive clients for 10 s beside a scan stream held open: requests per second,
#     p99 (the ratio is printed), and whether it passed: no socket errors (a connection that waited
#     past wrk's 5 s for a worker counts as a timeout), no reply other than 2xx, and the stream's
#     connection answered;
#   - the same on /api/processes, which reads the whole process table: requests per second and p99;
#   - 2,000 idle connections opened at once: how many are answered 503 and closed, and whether a
#     request on a connection opened before them is still answered.
# Usage (as root): bench/server_bench.sh path/to/veltrane [path/to/peer-veltrane]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELTRANE_BENCH_NETNS:-}" ]; then
  exec env VELTRANE_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
for tool in wrk python3 curl; do command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh test)"; exit 1; }; done
port=8787
base=http://127.0.0.1:$port
ulimit -n 8192
failed=0

check() {  # label condition-text 0|1
  if [ "$3" = 1 ]; then echo "$1: PASS $2"; else echo "$1: FAIL $2"; failed=1; fi
}

run() {  # binary label
  local bin=$1 label=$2 dir pid
  dir=$(mktemp -d)
  (
    source "$here/e2e/scratch_env.sh"
    scratch_env "$dir"
    unset DISPLAY WAYLAND_DISPLAY
    exec "$bin" >"$dir/out" 2>&1
  ) & pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done
  local w rc rps p99 errs non2xx spid
  # A stream holds its connection (and its thread) for the whole run, as the cleaner page does.
  curl -sN --max-time 30 -o "$dir/stream" -w '%{http_code}' "$base/api/clean/scan/stream" >"$dir/stream.code" & spid=$!
  rc=0
  w=$(wrk -t4 -c200 -d10s --timeout 5s --latency "$base/api/win/state" 2>&1) || rc=$?
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$w")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$w")
  errs=$(awk '/Socket errors/ {print $0}' <<<"$w")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$w")
  echo "$label: ${rps} req/s, p99 ${p99}, ${errs:-no socket errors}, ${non2xx:-0} non-2xx replies"
  check "$label" "wrk ran (exit status $rc)" "$([ "$rc" = 0 ] && [ -n "$rps" ] && echo 1)"
  check "$label" "no socket errors under 200 keep-alive clients" "$([ -z "$errs" ] && echo 1)"
  check "$label" "every reply 2xx" "$([ -z "$non2xx" ] && echo 1)"
  # A route that reads a whole host table: 200 clients share one walk per second.
  rc=0
  w=$(wrk -t4 -c200 -d10s --timeout 5s --latency "$base/api/processes" 2>&1) || rc=$?
  errs=$(awk '/Socket errors/ {print $0}' <<<"$w")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$w")
  echo "$label: /api/processes $(awk '/Requests\/sec/ {print $2}' <<<"$w") req/s, p99 $(awk '$1 == "99%" {print $2}' <<<"$w")"
  check "$label" "/api/processes under 200 clients: wrk ran, no socket errors, every reply 2xx" \
    "$([ "$rc" = 0 ] && [ -z "$errs" ] && [ -z "$non2xx" ] && echo 1)"
  wait "$spid" || true
  check "$label" "the stream beside them answered 200 ($(grep -c '^data:' "$dir/stream" || true) events)" \
    "$([ "$(cat "$dir/stream.code")" = 200 ] && echo 1)"
  echo "$rps" >"/tmp/veltrane-bench-$label.rps"
  python3 - "$port" "$label" <<'PY'
import socket, sys, time
port, label = int(sys.argv[1]), sys.argv[2]
req = f"GET /api/win/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
def answer(s):
    s.settimeout(5)
    try:
        return s.recv(4096).split(b"\r\n", 1)[0].decode()
    except OSError as e:
        return type(e).__name__
first = socket.create_connection(("127.0.0.1", port))
first.sendall(req); answer(first)
idle = []
for _ in range(2000):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        break
time.sleep(1)
refused = 0
for s in idle:
    s.setblocking(False)
    try:
        if s.recv(4096).startswith(b"HTTP/1.1 503"): refused += 1
    except OSError:
        pass
first.sendall(req)
print(f"{label}: {len(idle)} idle connections opened, {refused} answered 503; the earlier connection got: {answer(first)}")
PY
  curl -s -X POST "$base/api/quit" >/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}

run "$1" this
if [ -n "${2:-}" ]; then
  run "$2" peer
  awk -v a="$(cat /tmp/veltrane-bench-this.rps)" -v b="$(cat /tmp/veltrane-bench-peer.rps)" \
    'BEGIN { if (b > 0) printf "ratio: %.1fx the peer'"'"'s requests per second\n", a / b }'
fi
rm -f /tmp/veltrane-bench-this.rps /tmp/veltrane-bench-peer.rps
exit "$failed"
