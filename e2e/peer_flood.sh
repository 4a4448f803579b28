#!/usr/bin/env bash
# Another local user holds 600 connections to the real binary, opening a new one as each closes:
# the owner's 100 requests are all answered 200 meanwhile, the other user's connections are closed
# without a reply, and the log names that user once, not once per connection.
# Usage (as root, for the second user): e2e/peer_flood.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch peerflood "${1:?binary}"
need curl setpriv
# The system interpreter: one on a per-user PATH may be closed to the second user.
[ -x /usr/bin/python3 ] || fail "no /usr/bin/python3"
[ "$(id -u)" = 0 ] || fail "needs root to run a client as another user"
start

# The other user's client: 600 connections that never send a byte; each one the server ends is
# opened again at once. It says "flowing" once the server has ended 600 of them, and at the end how
# many it opened and how many got any reply bytes.
flood='
import selectors, socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
sel = selectors.DefaultSelector()
opened = answered = 0
def dial():
    global opened
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    sel.register(s, selectors.EVENT_READ)
    opened += 1
for _ in range(600):
    dial()
end = time.time() + secs
while time.time() < end:
    for key, _ in sel.select(0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if data:
            answered += 1
        sel.unregister(s)
        s.close()
        dial()
        if opened == 1200:
            print("flowing", flush=True)
print(opened, answered, flush=True)
'
setpriv --reuid=4321 --regid=4321 --clear-groups /usr/bin/python3 -c "$flood" "$port" 20 >"$dir/flood.out" 2>&1 &
flooder=$!
reap="$reap $flooder"
for _ in $(seq 600); do
  grep -q flowing "$dir/flood.out" && break
  kill -0 "$flooder" 2>/dev/null || fail "the other user's client ended early: $(cat "$dir/flood.out")"
  sleep 0.1
done
grep -q flowing "$dir/flood.out" || fail "the server ended none of the other user's connections: $(cat "$dir/flood.out")"

codes=
for i in $(seq 100); do
  codes="$codes $(curl -s -o /dev/null -m 5 -w '%{http_code}' "$api/win/state" || true)"
done
bad=$(tr ' ' '\n' <<<"$codes" | grep -v '^$' | grep -vc '^200$' || true)
[ "$bad" = 0 ] || fail "owner's requests while another user floods: $(tr ' ' '\n' <<<"$codes" | sort | uniq -c | tr '\n' ' ')"

wait "$flooder" || fail "the other user's client failed: $(cat "$dir/flood.out")"
read -r opened answered < <(tail -n 1 "$dir/flood.out")
[ "${opened:-0}" -gt 600 ] || fail "the other user's connections were not closed: $(cat "$dir/flood.out")"
[ "${answered:-1}" = 0 ] || fail "$answered of the other user's connections got reply bytes"
# The process log is in the scratch TEMP.
lines=$(cat "$TMPDIR"/Veltrane*.log 2>/dev/null | grep -c 'uid 4321' || true)
[ "$lines" = 1 ] || fail "log lines naming the other user: $lines (want 1 for $opened connections)"
stop
echo "PASS: peer_flood ($opened connections of another user closed at accept, 100 of 100 owner requests answered)"
