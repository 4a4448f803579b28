#!/usr/bin/env bash
# The memory tools of the real binary on real processes, with the fence rooted at this script: a
# child of the script is listed, suspended (ps shows T), resumed, trimmed and ended; pid 1, this
# script, the server itself and a process handed to init are refused and keep running; the standby
# purge needs elevation.
# Usage: e2e/memory_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch memory "${1:?binary}"
start

# A process holding 200 MB, so that it ranks among the listed ones.
hold='import time; b = b"x" * (200 << 20); print("ready", flush=True); time.sleep(100000)'
# Out of the job table, so that its end by the program raises no "Killed" notice; bash still reaps it.
python3 -c "$hold" >"$dir/child.out" & child=$!
disown "$child"
reap="$reap $child"
# One the script does not own: its parent exits at once.
( python3 -c "$hold" >"$dir/outsider.out" & echo $! >"$dir/outsider.pid" )
outsider=$(cat "$dir/outsider.pid")
reap="$reap $outsider"
for _ in $(seq 600); do grep -q ready "$dir/child.out" && grep -q ready "$dir/outsider.out" && break; sleep 0.1; done

post() { curl -s -X POST -d "$2" "$base/api/memory/$1"; }
# item FIELD: the field of the reply's first item, read from stdin.
item() { python3 -c 'import json,sys; print(json.load(sys.stdin)["items"][0]['"\"$1\""'])'; }
listed() {  # listed PID FIELD
  curl -s "$base/api/memory?n=100" | python3 -c '
import json, sys
rows = [p for p in json.load(sys.stdin)["procs"] if p["pid"] == int(sys.argv[1])]
print(rows[0][sys.argv[2]] if rows else "unlisted")' "$1" "$2"
}

[ "$(listed "$child" suspended)" = False ] || fail "child not listed as running: $(listed "$child" suspended)"
[ "$(post suspend "{\"pids\":[$child],\"on\":true}" | item msg)" = 已挂起 ] || fail "suspend"
for _ in $(seq 300); do [ "$(ps -o stat= -p "$child" | cut -c1)" = T ] && break; sleep 0.1; done
[ "$(ps -o stat= -p "$child" | cut -c1)" = T ] || fail "ps does not show the child stopped"
[ "$(listed "$child" suspended)" = True ] || fail "list does not show the child suspended"
[ "$(post suspend "{\"pids\":[$child],\"on\":false}" | item msg)" = 已恢复 ] || fail "resume"
for _ in $(seq 300); do [ "$(ps -o stat= -p "$child" | cut -c1)" != T ] && break; sleep 0.1; done
[ "$(ps -o stat= -p "$child" | cut -c1)" != T ] || fail "still stopped after resume"
[ "$(post trim "{\"pids\":[$child]}" | item msg)" = 已释放 ] || fail "trim"

# The fence: listed or not, each is refused with the open-failure text (the server by its own name,
# init and the script, an ancestor of the server, as host-critical first) and keeps running.
listed "$outsider" name >/dev/null
for victim in 1 $$ "$pid" "$outsider"; do
  for route in kill trim suspend; do
    msg=$(post "$route" "{\"pids\":[$victim],\"on\":true}" | item msg)
    case $msg in
      打开进程失败（可能权限不足）：*) ;;
      *本程序自身) [ "$victim" = "$pid" ] || fail "$route $victim: $msg" ;;  # the server by its name
      *：系统初始进程) [ "$victim" = 1 ] || fail "$route $victim: $msg" ;;
      *：本程序的上级进程) [ "$victim" = $$ ] || fail "$route $victim: $msg" ;;
      *) fail "$route $victim: $msg" ;;
    esac
  done
  kill -0 "$victim" || fail "$victim was hit"
done
[ "$(ps -o stat= -p "$outsider" | cut -c1)" != T ] || fail "outsider stopped"

[ "$(post kill "{\"pids\":[$child]}" | item msg)" = 已结束 ] || fail "kill"
for _ in $(seq 300); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
kill -0 "$child" 2>/dev/null && fail "child still runs"
reap=${reap/ $child/}
child=

got=$(curl -s -X POST -w '%{http_code}' "$base/api/memory/standby")
[ "$got" = $'{"error":"需要管理员权限：请右键以管理员身份运行本程序"}\n400' ] || fail "standby: $got"
curl -s -X POST -o /dev/null "$base/api/quit"
wait "$pid" || fail "server exit status $?"
pid=
echo "memory process test passed"
