#!/usr/bin/env bash
# SIGTERM under load, through the real binary in a scratch home: each round starts the program, puts
# it to work across the routes from several clients at once — a quick antivirus scan, a clean scan
# stream held open, a disk scan, the pop-up watch switched on, the process list, the overview, the
# installed programs, the page's files — and sends SIGTERM in the middle of it. Every round the
# program ends with exit 0 within 15 s, its output holds no sanitizer report and no abort, and the
# next start finds its settings readable. The same rounds then run the shipped build, whose
# threads and signal handling the sanitizers' build does not share: built without the test
# endpoints it listens on the product's address only, so it runs in a network namespace of its own.
#   SIGTERM_ROUNDS  rounds (50)
#   VELTRANE_RELEASE_BIN  the shipped build, run after the given one (none: only the given one)
# Usage: e2e/sigterm_load.sh path/to/veltrane
set -euo pipefail
if [ -n "${SIGTERM_OWN_NET:-}" ]; then
  ip link set lo up
  unset VELTRANE_RELEASE_BIN
fi
source "$(dirname "$0")/server_scratch.sh"
server_scratch sigterm "${1:?binary}"
rounds=${SIGTERM_ROUNDS:-50}

# Something for the scans to walk.
mkdir -p "$HOME/Documents/d"
for i in $(seq 300); do echo "file $i" >"$HOME/Documents/d/f$i.txt"; done

# One client: the same request over and over until the server is gone.
hammer() {
  while kill -0 "$1" 2>/dev/null; do curl -s -o /dev/null --max-time 5 "${@:2}" || true; done
}

for r in $(seq "$rounds"); do
  start
  clients=()
  curl -s -o /dev/null --max-time 30 -N "$api/clean/scan/stream" & clients+=($!)
  call POST /av/scan "$(body mode quick)" >/dev/null
  call POST /filescan/start "$(body root "$(win "$HOME")")" >/dev/null
  call POST /popups/auto '{"auto":true}' >/dev/null
  for page in "" app.js style.css; do
    hammer "$pid" "$base/$page" >/dev/null 2>&1 &
    clients+=($!)
  done
  for route in /processes /overview /software /av/status /memory /startup; do
    hammer "$pid" "$api$route" >/dev/null 2>&1 &
    clients+=($!)
  done
  # A moment of work, longer in some rounds than in others.
  sleep "0.$((RANDOM % 9 + 1))"
  kill_ours TERM "$pid"
  rc=0
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill_ours KILL "$pid"
    fail "round $r: still running 15 s after SIGTERM"
  fi
  wait "$pid" || rc=$?
  pid=
  for c in "${clients[@]}"; do kill_ours TERM "$c"; wait "$c" 2>/dev/null || true; done
  [ "$rc" = 0 ] || fail "round $r: exit $rc after SIGTERM"
  if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|Aborted|terminate called|SUMMARY: " "$dir/server.out"; then
    fail "round $r: $(grep -m3 -E "ERROR: |runtime error:|Aborted|terminate called|SUMMARY: " "$dir/server.out")"
  fi
  : >"$dir/server.out"
done

# The settings written under load are whole at the next start.
start
s=$(call GET /popups/auto)
[ "$(get "$s" auto)" = true ] || fail "the pop-up setting after $rounds rounds: $s"
stop
echo "SIGTERM rounds: $rounds of $1, each exit 0 with no sanitizer report or abort"
if [ -n "${VELTRANE_RELEASE_BIN:-}" ]; then
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  [ -x "$VELTRANE_RELEASE_BIN" ] || fail "no shipped build at $VELTRANE_RELEASE_BIN"
  SIGTERM_OWN_NET=1 unshare -n bash "$0" "$VELTRANE_RELEASE_BIN" || fail "the shipped build $VELTRANE_RELEASE_BIN"
  exit 0
fi
echo "PASS"
