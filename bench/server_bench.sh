#!/usr/bin/env bash
# The local server under load, side by side with a peer build (for example the one before a change),
# in one run, each in a scratch home inside a private network namespace:
#   - wrk, 200 keep-alive clients for 10 s beside a scan stream held open: requests per second,
#     p99 (the ratio is printed), and whether it passed: no socket errors (a connection that waited
#     past wrk's 5 s for a worker counts as a timeout), no reply other than 2xx, and the stream's
#     connection answered;
#   - the same on /api/processes, which reads the whole process table: requests per second and p99;
#   - 2,000 idle connections opened at once: how many are answered 503 and closed, and whether a
#     request on a connection opened before them is still answered;
#   - the owner's requests (each on a new connection, one every 20 ms) at rest and while 8 processes
#     of another user open and close 12,000 connections in 20 s: p50, p99 and the worst, and whether
#     the p99 under the storm stays below 50 ms.
# Usage (as root, for the other user): bench/server_bench.sh path/to/veltrane [path/to/peer-veltrane]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELTRANE_BENCH_NETNS:-}" ]; then
  exec env VELTRANE_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
for tool in wrk python3 curl setpriv; do command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh test)"; exit 1; }; done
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
  # The other user's storm: each of 8 processes opens and at once closes 1,500 connections, evenly
  # over 20 s. The owner's probe runs 5 s at rest, then says so and runs through the storm.
  local storm='
import socket, sys, time
port, n, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
start, done = time.monotonic(), 0
while done < n:
    due = start + secs * done / n
    if time.monotonic() < due:
        time.sleep(due - time.monotonic())
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        pass
    s.close()
    done += 1
print(done, round(time.monotonic() - start, 1))
'
  python3 - "$port" "$dir/probe" <<'PY' & ppid=$!
import socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
req = f"GET /api/win/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
def one():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(req)
    while s.recv(65536):
        pass
    s.close()
    return (time.monotonic() - t) * 1000
def run(secs):
    ms, end = [], time.monotonic() + secs
    while time.monotonic() < end:
        try:
            ms.append(one())
        except OSError:
            ms.append(10000.0)
        time.sleep(0.02)
    ms.sort()
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"p50 {ms[len(ms) // 2]:.1f} ms, p99 {p99:.1f} ms, worst {ms[-1]:.1f} ms ({len(ms)} requests)", p99
quiet, _ = run(5)
open(out + ".storm", "w").close()
storm, p99 = run(20)
open(out, "w").write(f"{quiet}\n{storm}\n{p99:.1f}\n")
PY
  while [ ! -e "$dir/probe.storm" ] && kill -0 "$ppid" 2>/dev/null; do sleep 0.1; done
  local spids=
  for i in $(seq 8); do
    setpriv --reuid=4321 --regid=4321 --clear-groups /usr/bin/python3 -c "$storm" "$port" 1500 20 >"$dir/storm$i" 2>&1 &
    spids="$spids $!"
  done
  for p in $spids; do wait "$p" || true; done
  wait "$ppid" || true
  local quiet storm p99 made
  { read -r quiet; read -r storm; read -r p99; } <"$dir/probe" || true
  made=$(cat "$dir"/storm? | awk '{n += $1} END {print n + 0}')
  echo "$label: owner's requests at rest: $quiet"
  echo "$label: owner's requests while another user opens $made connections: $storm"
  check "$label" "owner's p99 under another user's storm below 50 ms" "$(awk -v p="${p99:-99999}" 'BEGIN { if (p < 50) print 1 }')"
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
