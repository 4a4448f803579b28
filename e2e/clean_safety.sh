#!/usr/bin/env bash
# Process-level checks of the cleaner's and the activity log's safety with the real binary, in a
# scratch home: a folder swapped for a link to Documents while a large temporary tree is being
# removed loses only the link; with a 64 KiB file system as the data directory, 1,000 clean
# requests leave an activity log of whole lines and the process log says entries were lost.
# Runs in a private mount namespace of its own (for the small file system).
# Usage: e2e/clean_safety.sh path/to/veltrane
set -euo pipefail
[ -x "${1:?binary}" ] || { echo "FAIL: no program at $1"; exit 1; }
bin=$(realpath "$1")
if [ -z "${VELTRANE_E2E_NS:-}" ]; then
  command -v unshare >/dev/null || { echo "FAIL: unshare is missing"; exit 1; }
  exec unshare -m env VELTRANE_E2E_NS=1 bash "$0" "$bin"
fi
source "$(dirname "$0")/scratch_env.sh"
need curl node
dir=$(scratch_dir clean)
pid=
trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid"; on_failure_show_logs $rc "$dir"; umount "$dir/h" 2>/dev/null; remove_dir "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
fail_on_error
scratch_env "$dir"
mkdir -p "$HOME/Documents"
mount -t tmpfs -o size=64k tmpfs "$dir/h" || fail "cannot mount a small file system on $dir/h"
unset DISPLAY WAYLAND_DISPLAY
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/out" 2>&1 & pid=$!
listen_addr "$dir/out" "$pid" || fail "server did not start"
api=$base/api

waitRun() {
  for _ in $(seq 1800); do
    prog=$(curl -s "$api/clean/progress?id=$1")
    case $prog in *'"done":true'*) echo "$prog"; return 0 ;; esac
    sleep 0.1
  done
  echo "run $1 did not end"; return 1
}

# 1. A large tree goes first; the folder after it becomes a link to Documents mid-run.
echo mine >"$HOME/Documents/canary.docx"
for d in $(seq 200); do mkdir -p "$dir/t/big/d$d"; for f in $(seq 100); do : >"$dir/t/big/d$d/f$f"; done; done
mkdir -p "$dir/t/zz-swap"; echo junk >"$dir/t/zz-swap/x.tmp"
id=$(curl -s -X POST -d '{"keys":["usertemp"]}' "$api/clean/run" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$id" ] || fail "no clean id"
rm -rf "$dir/t/zz-swap" && ln -s "$HOME/Documents" "$dir/t/zz-swap"
prog=$(waitRun "$id") || fail "$prog"
[ "$(cat "$HOME/Documents/canary.docx" 2>/dev/null)" = mine ] || fail "canary lost; swap run: ${prog:0:200}"
[ ! -e "$dir/t/big" ] || fail "temp tree left; swap run: ${prog:0:200}"

# 2. The data directory fills up under 1,000 clean requests.
for i in $(seq 1000); do curl -s -o /dev/null -X POST -d '{"keys":["nope"]}' "$api/clean/run"; done
got=$(node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n");
  if (lines.pop() !== "") throw new Error("last line cut short");
  for (const l of lines) { const e = JSON.parse(l); if (!e.time || !e.text) throw new Error("bad entry " + l); }
  if (lines.length >= 1000) throw new Error("the small disk held every entry: nothing was tested");
' "$dir/h/activity.jsonl" 2>&1) || fail "activity log: $got"
grep -q "操作记录写入失败" "$dir"/t/*.log || fail "the process log does not say entries were lost"

curl -s -o /dev/null -X POST "$api/quit"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit $rc after /api/quit"
echo "clean safety: ok"
