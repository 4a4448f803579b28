#!/usr/bin/env bash
# The app mover and its undo the hostile way, through the real binary on a fake machine with C: and
# D:, once with D: on C:'s file system and once with D: on a tmpfs of its own (in a mount namespace
# of the test's own):
#   - a file held open by another process, and a process working in the program's folder: the move
#     and the undo are refused naming the process, and nothing changes;
#   - a writer that reopens its log by path for each line: 2 × APPMOVE_ROUNDS (20) attempts while it
#     writes, each an undo when the program is moved and a move when not, each either done or given
#     back (refused naming the writer, or rolled back naming the changed file);
#   - kill -9 in each phase of the undo (copying back, the switch, the check after the link went,
#     the clean-up; each held at that step by the test build's VELTRANE_TEST_APPMOVE_HOLD), APPMOVE_KILLS
#     rounds each (3): after the restart every file is in place and the undo works;
#   - kill -9 at each step of the move once its copy is made (the rename, the check of the source
#     aside, the link, the clean-up), as often: after the restart every file is at the program's
#     path, either still there (no copy on D:) or moved (the link, and the undo works);
#   - after a move and after an undo the program starts through "启动程序" and a 0600 file is 0600;
#   - a folder or a single file bind-mounted into the program's folder, and a target that leads into
#     it: refused at the check and the run, naming the entry, nothing written;
#   - D: (the tmpfs) filling up during the copy: the move fails naming the file on D: as 磁盘空间不足.
# Every line the writer was told was written is at the program's path at the end of each step.
# Prints the table. Usage: e2e/appmove_hostile.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/scratch_env.sh"
in_mount_namespace "$0" "$@"
source "$(dirname "$0")/server_scratch.sh"
server_scratch mover "${1:?binary}"
rounds=${APPMOVE_ROUNDS:-20} kills=${APPMOVE_KILLS:-3}
# The tmpfs goes with the namespace; unmounted first, its folder can be removed on the way out.
eval "scratch_$(declare -f remove_dir)"
remove_dir() { umount "$dir/tmpfs/d" 2>/dev/null || true; scratch_remove_dir "$@"; }

contains() { [[ $2 == *"$3"* ]] || fail "$1: '$3' not in: $2"; }
kill9() { kill_ours KILL "$pid"; wait "$pid" 2>/dev/null || true; pid=; }
treeSum() { (cd "$1" && find . -type f ! -name app.log -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1); }
# The phase of the job (the move) once it has ended, waiting for it.
moved() {
  local p
  for _ in $(seq 600); do
    p=$(call GET /appmove/progress)
    [ "$(get "$p" done)" = true ] && { reply=$p; return 0; }
    sleep 0.05
  done
  fail "the move did not end: $p"
}
table=

# One machine per layout: the program in C:\Program Files\App, D: beside it or on a tmpfs.
layout() {
  m=$dir/$1
  c=$m/c d=$m/d
  rm -rf "$m"
  mkdir -p "$c/Users/u/AppData/Local/Temp" "$c/Users/u/AppData/Roaming" "$c/ProgramData" "$d" "$m/state/registry"
  if [ "$1" = tmpfs ]; then mount -t tmpfs -o size=4g mover-d "$d" || fail "tmpfs mount failed (needs root)"; fi
  two_drive_profile "$m" S-1-5-21-1-1-1-1001 'C:\Users\u\AppData\Local\Temp'
  export VELTRANE_MACHINE=$m VELTRANE_TEST_APPMOVE_HOLD=$m/hold
  mkdir -p "$m/hold"
  data=$c/Users/u/AppData/Local/Veltrane
  app='C:\Program Files\App'
  appHost="$c/Program Files/App"
  dstHost="$d/AppMove/其他厂商/App"
  uninstall_entry "$m" App "$app" $((0x5000))
  mkdir -p "$appHost/bin" "$appHost/logs"
  # The program: started, it notes where it ran from.
  printf '#!/bin/sh\necho "$PWD" >>"%s/started"\n' "$m" >"$appHost/App.exe"
  chmod 0755 "$appHost/App.exe"
  echo secret >"$appHost/secret.dat"
  chmod 0600 "$appHost/secret.dat"
  head -c $((20 * 1048576)) /dev/urandom >"$appHost/bin/data.pak"
  for i in $(seq 400); do echo "part $i" >"$appHost/bin/p$i.txt"; done
  : >"$appHost/logs/app.log"
  appSum=$(treeSum "$appHost")
  acks=$m/acks
  : >"$acks"
}

run() { call POST /appmove/run "$(body path "$app" target 'D:\AppMove')"; }
undo() { call POST /appmove/undo; }
# Every line the writer acknowledged is in the log at the program's path, and the other files are whole.
whole() {
  local missing
  missing=$(python3 - "$acks" "$appHost/logs/app.log" <<'EOF'
import sys
acked = [l for l in open(sys.argv[1]).read().split("\n") if l]
have = set(open(sys.argv[2]).read().split("\n"))
print(len([l for l in acked if l not in have]))
EOF
)
  [ "$missing" = 0 ] || fail "$1: $missing acknowledged lines missing at the program's path"
  expect "$1: files at the program's path" "$(treeSum "$appHost")" "$appSum" "$(ls -la "$appHost")"
}
# The program starts from its path through the software page's "启动程序", and the private file stays private.
starts() {
  local id r
  id=$(python3 -c 'import json,sys; print(next(a["id"] for a in json.loads(sys.argv[1]) if a["name"] == "App"))' "$(call GET /software)")
  rm -f "$m/started"
  r=$(call POST /software/open "$(body id "$id" target run)")
  for _ in $(seq 600); do [ -s "$m/started" ] && break; sleep 0.05; done
  [ -s "$m/started" ] || fail "$1: the program did not start: $r"
  expect "$1: the private file's mode" "$(stat -c %a "$appHost/secret.dat")" 600 "$r"
  expect "$1: the program's mode" "$(stat -c %a "$appHost/App.exe")" 755 "$r"
}
# killAt STEP CALL: CALL (run or undo) held at STEP by the test build, the server killed there and
# started again.
killAt() {
  local req
  touch "$m/hold/hold-$1"
  $2 >/dev/null &
  req=$!
  for _ in $(seq 600); do [ -e "$m/hold/at-$1" ] && break; sleep 0.02; done
  [ -e "$m/hold/at-$1" ] || fail "$L: the $2 never reached $1"
  kill9
  wait "$req" 2>/dev/null || true
  rm -f "$m/hold/hold-$1" "$m/hold/at-$1"
  start
}
moveOk() {
  local j
  j=$(run)
  [ "$(get "$j" phase)" = copy ] || fail "$1: the move did not start: $j"
  moved
  [ "$(get "$reply" failed)" = false ] || fail "$1: the move failed: $reply"
  [ -L "$appHost" ] || fail "$1: the old path is no link after the move"
}
undoOk() {
  local u
  u=$(undo)
  contains "$1" "$(get "$u" message)" 已搬回
  [ -d "$appHost" ] && [ ! -L "$appHost" ] || fail "$1: no folder at the old path after the undo: $u"
  [ ! -e "$dstHost" ] || fail "$1: the copy stayed on D: after the undo"
}
# A holder in the background until killed: open (a file) or working in (a folder).
holdOpen() { python3 -c 'import sys, time; f = open(sys.argv[1], "a"); print("held", flush=True); time.sleep(120)' "$1" >"$m/holder.out" & holder=$!; reap="$reap $holder"; }
holdCwd() { (cd "$1" && echo held >"$m/holder.out" && exec sleep 120) & holder=$!; reap="$reap $holder"; }
waitHeld() { for _ in $(seq 200); do grep -q held "$m/holder.out" 2>/dev/null && return 0; sleep 0.02; done; fail "the holder did not start"; }
endHolder() { kill_ours TERM "$holder"; wait "$holder" 2>/dev/null || true; rm -f "$m/holder.out"; }

for L in same tmpfs; do
  layout $L
  start
  # ---- holders ------------------------------------------------------------------------------------
  for how in open cwd; do
    if [ $how = open ]; then holdOpen "$appHost/logs/app.log"; else holdCwd "$appHost/bin"; fi
    waitHeld
    j=$(run)
    contains "$L: move with a holder ($how)" "$(get "$j" error)" "源目录被占用（"
    contains "$L: move with a holder ($how) names it" "$(get "$j" error)" "pid $holder"
    [ ! -e "$dstHost" ] || fail "$L: a refused move made a copy"
    [ -d "$appHost" ] && [ ! -L "$appHost" ] || fail "$L: a refused move changed the folder"
    endHolder
    moveOk "$L: move after the holder ($how) left"
    if [ $how = open ]; then holdOpen "$appHost/logs/app.log"; else holdCwd "$appHost/bin"; fi
    waitHeld
    u=$(undo)
    contains "$L: undo with a holder ($how)" "$(get "$u" error)" "目录被占用（"
    contains "$L: undo with a holder ($how) names it" "$(get "$u" error)" "pid $holder"
    [ -L "$appHost" ] || fail "$L: a refused undo changed the link"
    whole "$L: after a refused undo ($how)"
    endHolder
    undoOk "$L: undo after the holder ($how) left"
    whole "$L: after the undo ($how)"
  done
  table="$table  $L: a held file and a current folder refuse the move and the undo, naming the process"$'\n'

  # ---- the program starts and keeps its modes -----------------------------------------------------------
  moveOk "$L: move to start from"
  starts "$L: after the move"
  undoOk "$L: undo to start from"
  starts "$L: after the undo"
  table="$table  $L: App.exe starts through 启动程序 after the move and the undo; secret.dat stays 0600"$'\n'

  # ---- what the move cannot take whole, refused at the check and the run before a byte is written ----
  mkdir -p "$c/Windows/System32"
  echo k >"$c/Windows/System32/kernel32.dll"
  for what in folder file into; do
    case $what in
      folder) mkdir "$appHost/sys" && mount --bind "$c/Windows/System32" "$appHost/sys"; at='C:\Program Files\App\sys' want=挂载点 target='D:\AppMove' ;;
      file) : >"$appHost/k.dll" && mount --bind "$c/Windows/System32/kernel32.dll" "$appHost/k.dll"; at='C:\Program Files\App\k.dll' want=挂载点 target='D:\AppMove' ;;
      into) ln -s "$appHost/bin" "$d/Into"; at= want=目标位置在要搬的程序目录之内，不能搬到这里 target='D:\Into' ;;
    esac
    sum=$(treeSum "$appHost")
    k=$(call POST /appmove/check "$(body path "$app" target "$target")")
    expect "$L: check with $what" "$(get "$k" canMove)" false "$k"
    contains "$L: check with $what" "$(get "$k" blockers.0)" "$want"
    contains "$L: check with $what names it" "$(get "$k" blockers.0)" "$at"
    j=$(call POST /appmove/run "$(body path "$app" target "$target")")
    contains "$L: run with $what" "$(get "$j" error)" "$want"
    [ ! -e "$dstHost" ] || fail "$L: a refused move ($what) made a copy"
    expect "$L: the program's folder after a refused move ($what)" "$(treeSum "$appHost")" "$sum" "$(ls -la "$appHost")"
    case $what in
      folder) umount "$appHost/sys" && rmdir "$appHost/sys" ;;
      file) umount "$appHost/k.dll" && rm "$appHost/k.dll" ;;
      into) rm "$d/Into" ;;
    esac
  done
  whole "$L: after the refused moves"
  table="$table  $L: a bind-mounted folder, a bind-mounted file and a target leading into the folder: refused at the check and the run, nothing written"$'\n'

  # ---- a writer that reopens its log for every line ------------------------------------------------
  python3 - "$appHost/logs/app.log" "$acks" "$m/writer.stop" <<'EOF' &
import os, sys, time, random
log, acks, stop = sys.argv[1:4]
n = 0
with open(acks, "a") as a:
    while not os.path.exists(stop):
        n += 1
        line = "line %d" % n
        try:
            with open(log, "a") as f:
                f.write(line + "\n")
                f.flush()
                os.fsync(f.fileno())
            a.write(line + "\n"); a.flush()
        except OSError:
            n -= 1  # not written: the same line again
        time.sleep(random.uniform(0.02, 0.3))
EOF
  writer=$!
  reap="$reap $writer"
  # Each attempt acts on where the program is: moved, it is an undo; else a move.
  moves=0 backs=0 undos=0 undoBacks=0
  for r in $(seq $((2 * rounds))); do
    if [ ! -L "$appHost" ]; then
      j=$(run)
      if [ "$(get "$j" phase)" = copy ]; then
        moved
        whole "$L: attempt $r after a move"
        if [ "$(get "$reply" failed)" = false ]; then moves=$((moves + 1)); continue; fi
        contains "$L: attempt $r: a move given back" "$(get "$reply" error)" "（源目录完好，目标副本已清理）"
      else
        # The writer had its log open at the check.
        contains "$L: attempt $r: a move refused" "$(get "$j" error)" "源目录被占用（python3"
      fi
      [ -d "$appHost" ] && [ ! -L "$appHost" ] || fail "$L: attempt $r: a move given back left no folder"
      backs=$((backs + 1))
    else
      u=$(undo)
      whole "$L: attempt $r after an undo"
      if [[ $(get "$u" message) == *已搬回* ]]; then undos=$((undos + 1)); continue; fi
      # Given back: the writer held its log at a check, wrote while it was copied back, or since.
      e=$(get "$u" error)
      [[ $e == *已恢复链接* || $e == *链接照常可用* || $e == *目录被占用（python3* ]] || fail "$L: attempt $r: an undo neither done nor given back: $u"
      [ -L "$appHost" ] || fail "$L: attempt $r: an undo given back left no link: $u"
      undoBacks=$((undoBacks + 1))
    fi
  done
  touch "$m/writer.stop"; wait "$writer" 2>/dev/null || true; rm -f "$m/writer.stop"
  if [ -L "$appHost" ]; then undoOk "$L: the undo once the writer stopped"; fi
  whole "$L: after the writer"
  table="$table  $L: reopening writer, $((2 * rounds)) attempts: $moves moves done, $backs given back; $undos undos done, $undoBacks given back; $(wc -l <"$acks") lines acknowledged, none lost"$'\n'

  # ---- kill -9 in each phase of the undo --------------------------------------------------------------
  for point in undo-copy undo-swap undo-compare undo-cleanup; do
    outcomes=
    for r in $(seq "$kills"); do
      moveOk "$L: move before a kill at $point"
      killAt "$point" undo
      [ ! -e "$appHost.restoring" ] || fail "$L: a kill at $point left the copy-back after the restart"
      whole "$L: after a kill at $point"
      if [ -L "$appHost" ]; then
        after=rolled-back
        undoOk "$L: undo after a kill at $point"
      else
        after=finished
        [ ! -e "$dstHost" ] || fail "$L: a finished undo left the copy on D:"
        p=$(call GET /appmove/progress)
        contains "$L: no record after a finished undo" "$p" 没有进行中的搬移任务
      fi
      whole "$L: after the undo following a kill at $point"
      [[ " $outcomes " == *" $after "* ]] || outcomes="$outcomes $after"
    done
    table="$table  $L: kill -9 at $point ($kills rounds):$outcomes at the restart, every file in place, undo works"$'\n'
  done
  # ---- kill -9 at each step of the move after its copy --------------------------------------------------
  for point in rename compare link cleanup; do
    outcomes=
    for r in $(seq "$kills"); do
      killAt "$point" run
      [ ! -e "$appHost.moving" ] || fail "$L: a kill at $point left the moved-aside folder after the restart"
      whole "$L: after a kill of the move at $point"
      if [ -L "$appHost" ]; then
        after=finished
        [ -d "$dstHost" ] || fail "$L: a finished move has no copy on D:"
        undoOk "$L: undo after a kill of the move at $point"
      else
        after=rolled-back
        [ ! -e "$dstHost" ] || fail "$L: a rolled-back move left the copy on D:"
      fi
      [[ " $outcomes " == *" $after "* ]] || outcomes="$outcomes $after"
    done
    table="$table  $L: kill -9 of the move at $point ($kills rounds):$outcomes at the restart, every file in place"$'\n'
  done
  # ---- D: fills up during the copy (the profile reports room the tmpfs does not have) ------------------
  if [ "$L" = tmpfs ]; then
    stop
    python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); p["drives"][1].update(totalBytes=500 << 30, freeBytes=200 << 30); json.dump(p, open(sys.argv[1], "w"))' "$m/machine.json"
    avail=$(df --output=avail -B1 "$d" | tail -1)
    fallocate -l $((avail - 4 * 1048576)) "$d/filler"
    start
    j=$(run)
    [ "$(get "$j" phase)" = copy ] || fail "$L: the move onto a full D: did not start: $j"
    moved
    e=$(get "$reply" error)
    expect "$L: a move onto a full D:" "$(get "$reply" failed)" true "$reply"
    contains "$L: a full D: is said" "$e" 磁盘空间不足
    contains "$L: a full D: names the file written there" "$e" 'D:\AppMove\其他厂商\App\'
    [[ $e != *'C:\Program Files\App\'* ]] || fail "$L: a full D: named the source: $e"
    [ ! -e "$dstHost" ] || fail "$L: the move onto a full D: left a copy"
    whole "$L: after the move onto a full D:"
    rm "$d/filler"
    table="$table  $L: D: full during the copy: the move fails naming the file on D: and 磁盘空间不足, the source whole"$'\n'
  fi
  stop
  if [ "$L" = tmpfs ]; then umount "$d"; fi
  echo "ok: $L"
done

printf 'app mover table:\n%s' "$table"
echo "PASS"
