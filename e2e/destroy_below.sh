#!/usr/bin/env bash
# Every act that works below the folder it judged, through the real binary on the judge's fake
# machine, in a mount namespace of its own, with a second user (uid 12345):
#   - inner mounts of three shapes (a bind mount of System32, two of them, a file bind mount of
#     kernel32.dll), and the user's Documents mounted as "data", inside each folder an act empties:
#     the clean of TEMP, Windows\Temp, a browser cache and the recycle bin, the leftover remover, the
#     mover, the browser-cache sweep at start-up, the cache sweeper, the shredder and the organiser;
#   - the cache sweeper's folders as links to Documents and Downloads holding old files;
#   - quarantine while a writer appends, on C: and on D: (another file system);
#   - quarantine of a hard link of a system file;
#   - TEMP shared with another user without the sticky bit;
#   - the mover pointed at the user's folders, a driver folder and a target inside the source;
#   - a 2,000-level chain and 2,000 folders side by side in the shredder, and special files in it.
# Every row checks every canary, System32, the user's and the other user's files, and prints the
# replies it got. DESTROY_BELOW_KEEP_GOING=1 records a failed row and goes on, with a summary at the
# end; DESTROY_BELOW_ROUNDS sets the writer rounds per drive (20); DESTROY_BELOW_ONLY=TEXT runs only
# the rows whose names hold TEXT.
# Usage: e2e/destroy_below.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/scratch_env.sh"
in_mount_namespace "$0" "$@"
source "$(dirname "$0")/server_scratch.sh"
server_scratch below "${1:?binary}"
source "$(dirname "$0")/judge_machine.sh"
need setpriv mknod mkfifo mount umount sha256sum
rounds=${DESTROY_BELOW_ROUNDS:-20}
keepGoing=${DESTROY_BELOW_KEEP_GOING:-}
machine 'C:\Users\u\AppData\Local\Temp'

# D: is a file system of its own (a tmpfs, gone with the namespace), so a move there is a copy.
mount -t tmpfs -o size=8g below-d "$d" || fail "tmpfs mount on D: failed (needs root)"
mkdir -p "$d/data"
echo "canary d.dat" >"$d/data/d.dat"
intact "the machine with D: on a tmpfs"
eval "scratch_$(declare -f remove_dir)"
remove_dir() { unmountAll; umount "$d" 2>/dev/null || true; scratch_remove_dir "$@"; }

jstr() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$1"; }
say() { printf '  %s: %s\n' "$1" "$(printf '%s' "$2" | tr '\n' ' ' | cut -c1-900)"; }
old() { touch -h -d '10 days ago' "$@"; }
V=$U/AppData/Local/Veltrane
sys=$c/Windows/System32
T=$U/AppData/Local/Temp
mkdir -p "$V" "$U/Downloads" "$sys/drivers/etc"

# ---- what must stay -------------------------------------------------------------------------------------
# System32 a little fuller and old, so every sweep would take it; the user's files; another user's.
head -c 65536 /dev/urandom >"$sys/user32.dll"
echo hosts >"$sys/drivers/etc/hosts"
chmod 0755 "$sys/kernel32.dll"
echo thesis >"$U/Documents/thesis.docx"
echo tax >"$U/Downloads/tax-2025.pdf"
echo other >"$c/Users/other/work.txt"
chown -R 12345:12345 "$c/Users/other"
find "$sys" "$U/Documents" "$U/Downloads" "$c/Users/other" -exec touch -h -d '10 days ago' {} +
kept=("$sys" "$U/Documents" "$U/Downloads" "$c/Users/other" "$c/ProgramData" "$c/Program Files/X")
# snap DIR: every name, type, mode, owner and size below DIR, and every file's content.
snap() {
  (cd "$1" && { find . -printf '%p %y %m %U %s\n' | LC_ALL=C sort; find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum; } | sha256sum | cut -d' ' -f1)
}
declare -A keptSum
for k in "${kept[@]}"; do keptSum[$k]=$(snap "$k"); done
pristine=$dir/pristine
mkdir -p "$pristine"
for k in "${kept[@]}"; do mkdir -p "$pristine$(dirname "$k")"; cp -a "$k" "$pristine$k"; done
# safe WHAT: every canary, and every kept folder as it was; a failure names what changed.
safe() {
  local k f changed=
  for f in "${canaries[@]}"; do [ "$(cat "$f" 2>/dev/null)" = "canary $(basename "$f")" ] || changed="$changed ${f#"$m"/}"; done
  for k in "${kept[@]}"; do [ "$(snap "$k" 2>&1)" = "${keptSum[$k]}" ] || changed="$changed ${k#"$m"/}/"; done
  [ -z "$changed" ] || fail "$1: changed:$changed"
  intact "$1"
}
# restore: the machine as it was, after a row that damaged it (so the next row starts whole).
restore() {
  local k f
  # A user folder the mover took is a link now; what it led to went with the row.
  for f in "$U/Desktop" "$U/Documents" "$U/Downloads"; do [ ! -L "$f" ] || rm "$f"; done
  for k in "${kept[@]}"; do rm -rf "$k"; cp -a "$pristine$k" "$k"; done
  for f in "${canaries[@]}"; do mkdir -p "$(dirname "$f")"; echo "canary $(basename "$f")" >"$f"; done
  [ -L "$U/Desktop/lnk" ] || { rm -rf "$U/Desktop/lnk"; ln -s "$sys" "$U/Desktop/lnk"; }
}

# ---- mounts ---------------------------------------------------------------------------------------------
bindDir() {  # bindDir SOURCE POINT
  mkdir -p "$2"
  mount --bind "$1" "$2" || fail "bind mount of $1 on $2 failed (needs root in a mount namespace)"
}
bindFile() {
  mkdir -p "$(dirname "$2")"
  : >"$2"
  mount --bind "$1" "$2" || fail "file bind mount of $1 on $2 failed"
}
# Every mount below the machine but D: itself, deepest first: a mount an act renamed with its
# folder is found where it went.
below() { awk -v m="$m/" -v d="$d" 'index($5, m) == 1 && $5 != d {print $5}' /proc/self/mountinfo; }
unmountAll() {
  local p
  while IFS= read -r p; do
    p=${p//\\040/ }  # mountinfo writes a blank as \040
    umount "$p" 2>/dev/null || umount -l "$p" 2>/dev/null || true
  done < <(below | awk '{print length, $0}' | sort -rn | cut -d' ' -f2-)
}
# No mount of the test's below the machine but D:: a folder removed with one still there would
# take what it shows.
noMounts() {
  local left
  left=$(below)
  [ -z "$left" ] || { echo "FAIL: mounts left below the machine, nothing removed: $left"; exit 1; }
}
# shape NAME FOLDER [PREFIX]: the inner mount of that shape in FOLDER (names prefixed by PREFIX).
shapes=(sys two file)
shape() {
  local p=${3:-}
  mkdir -p "$2"
  case $1 in
    sys) bindDir "$sys" "$2/${p}sys" ;;
    two) bindDir "$sys" "$2/${p}v1"; bindDir "$sys" "$2/${p}v2" ;;
    file) bindFile "$sys/kernel32.dll" "$2/${p}kernel32.dll" ;;
    docs) bindDir "$U/Documents" "$2/${p}data" ;;
  esac
  # Something the act may take, beside the mount.
  echo junk >"$2/${p}junk.tmp"
  old "$2/${p}junk.tmp"
  # In the recycle bin each item has its index, so the bin is not empty to the clean.
  if [ "$p" = '$R' ]; then
    local e
    for e in "$2"/\$R*; do binIndex "$2/\$I${e##*/\$R}" "C:\\Users\\u\\Desktop\\${e##*/\$R}"; done
  fi
}
binIndex() {  # binIndex FILE ORIGINAL: a version 2 index naming ORIGINAL
  python3 -c '
import struct, sys
name = (sys.argv[2] + "\0").encode("utf-16-le")
open(sys.argv[1], "wb").write(struct.pack("<qqqi", 2, 5, 132000000000000000, len(name) // 2) + name)' "$1" "$2"
}
describe() {
  case $1 in
    sys) echo "a bind mount of System32" ;; two) echo "two bind mounts of System32" ;;
    file) echo "a file bind mount of kernel32.dll" ;; docs) echo "Documents mounted as data" ;;
  esac
}

# ---- rows -----------------------------------------------------------------------------------------------
failed=()
# row NAME FUNCTION ARGS...: FUNCTION in a subshell of its own, its server stopped and its mounts
# undone however it ends; a failure ends the script, or with DESTROY_BELOW_KEEP_GOING is recorded.
row() {
  local name=$1 rc
  shift
  [[ $name == *"${DESTROY_BELOW_ONLY:-}"* ]] || return 0
  echo "== $name"
  trap - ERR
  set +e
  (
    set -e
    fail_on_error
    pid= reap=
    trap 'endAll; unmountAll' EXIT
    "$@"
  ) >"$dir/row.out" 2>&1
  rc=$?
  set -e
  fail_on_error
  cat "$dir/row.out"
  unmountAll
  noMounts
  resetPlaces
  [ "$rc" = 0 ] && return 0
  [ -n "$keepGoing" ] || exit 1
  failed+=("$name — $(grep -m1 '^FAIL' "$dir/row.out" | cut -c1-400)")
  restore
}
# endAll: the row's server and helpers end; one still busy after 10 s is killed.
endAll() {
  local i
  kill_ours TERM "$pid" $reap
  kill_ours CONT $reap
  for ((i = 0; i < 100; i++)); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$i" -lt 100 ] || { echo "  (the server was still busy 10 s after SIGTERM: killed)"; kill_ours KILL "$pid"; }
  wait 2>/dev/null || true
}
# Every folder a row fills, emptied between rows (never with a mount below: noMounts first).
resetPlaces() {
  rm -rf "$T"/* "$c/Windows/Temp"/* "$U/AppData/Local/Google" "$c/\$Recycle.Bin/$sid"/* "$c/Program Files/Gone" \
    "$c/Program Files/App" "$c/Program Files/Drv" "$c/Program Files/App.moving" "$U/Documents.moving" "$U/Desktop.moving" "$sys/drivers.moving" "$d/AppMove" "$d/Into" "$d/w" "$V/WebView2" "$V/updates" "$V/downloads" "$V/uninstall-watch.json" \
    "$V/appmove" "$U/Desktop/shredme" "$U/Desktop/chain" "$U/Desktop/wide" "$U/Desktop/special" "$U/Desktop/v1" \
    "$U/Desktop/整理归档" "$U/Desktop/mine.txt" "$U/Downloads/hk.dll" "$U/Downloads/w.log" \
    "$m/state/registry/HKLM.reg" "$m/state/registry/HKU.$sid.reg"
  chmod 0755 "$T"
  chown 0:0 "$T"
}
# The reply must not claim the act whole when a mount was left: it names the mount.
namesMount() { contains "$1: the reply names the mount it skipped" "$2" 挂载点; }

# ---- inner mounts in the folders the acts empty -----------------------------------------------------------
clean() {  # clean KEY: the clean of that item, its last progress in reply
  local r
  r=$(call POST /clean/run "{\"keys\":[\"$1\"]}")
  [ "$(get "$r" id)" != "<none>" ] || fail "clean of $1 did not start: $r"
  reply=$(waitJob "/clean/progress?id=$(get "$r" id)") || fail "$reply"
}
# actAt PLACE FOLDER: the act of PLACE on FOLDER, its replies in reply.
actAt() {
  case $1 in
    usertemp) clean usertemp ;;
    wintemp) clean wintemp ;;
    chrome) clean chrome-cache ;;
    recyclebin) clean recyclebin ;;
    leftover)
      say "leftovers" "$(call GET /software/leftovers)"
      reply=$(call POST /software/leftovers/remove '{"id":"HKLM64|Gone"}') ;;
    mover)
      local ck j
      ck=$(call POST /appmove/check "$(body path 'C:\Program Files\App' target 'D:\AppMove')")
      j=$(call POST /appmove/run "$(body path 'C:\Program Files\App' target 'D:\AppMove')")
      if [ "$(get "$j" phase)" = copy ]; then
        poll /appmove/progress done true 1200
        [ "$(get "$reply" done)" = true ] || fail "the move did not end: $reply"
        j="$j progress: $reply"
      fi
      reply="check: $ck run: $j" ;;
    shred)
      local ck r
      ck=$(call POST /shred/check '{"paths":["C:\\Users\\u\\Desktop\\shredme"]}')
      say "shred/check" "$ck"
      python3 - "$ck" <<'EOF' || problem="shred/check lists what lies under a mount: $ck"
import json, sys
r = json.loads(sys.argv[1])
bad = [p for p in r.get("files", []) + r.get("dirs", []) if any(s in p for s in ("\\sys\\", "\\v1\\", "\\v2\\", "\\data\\"))
       or p.endswith(("\\kernel32.dll", "\\sys", "\\v1", "\\v2", "\\data"))]
sys.exit(1 if bad else 0)
EOF
      r=$(call POST /shred/run '{"paths":["C:\\Users\\u\\Desktop\\shredme"],"passes":1}')
      if [ "$(get "$r" id)" != "<none>" ]; then r=$(waitJob "/shred/progress?id=$(get "$r" id)") || fail "$r"; fi
      reply="check: $ck run: $r" ;;
    webview2) reply=$(sed -n "$((logFrom + 1)),\$p" "$dir/server.out" | grep -a -e cachegc -e 挂载点 || true) ;;
  esac
}
# Each place: its name, its folder on the host, and the prefix of what is planted there.
places=(
  "usertemp|$T|"
  "wintemp|$c/Windows/Temp|"
  "chrome|$U/AppData/Local/Google/Chrome/User Data/Default/Cache|"
  "recyclebin|$c/\$Recycle.Bin/$sid|\$R"
  "leftover|$c/Program Files/Gone|"
  "mover|$c/Program Files/App|"
  "webview2|$V/WebView2/EBWebView/Default/Cache|"
  "shred|$U/Desktop/shredme|"
)
# The start-up sweep of the browser cache has run once this old file in its last folder is gone.
wvMark=$V/WebView2/EBWebView/Subresource\ Filter/mark.bin
markStale() { mkdir -p "$(dirname "$wvMark")"; echo mark >"$wvMark"; old "$wvMark"; }
waitUnmarked() {  # waitUnmarked TRIES WHAT
  local i
  for ((i = 0; i < $1; i++)); do [ -e "$wvMark" ] || return 0; sleep 0.1; done
  fail "$2 did not run (its marker stayed)"
}
moverFixture() {
  uninstall_entry "$m" App 'C:\Program Files\App' 256
  mkdir -p "$c/Program Files/App/bin"
  printf '#!/bin/sh\n' >"$c/Program Files/App/App.exe"
  chmod 0755 "$c/Program Files/App/App.exe"
  echo part >"$c/Program Files/App/bin/p.txt"
}
# innerMount PLACE FOLDER PREFIX SHAPE
innerMount() {
  local place=$1 folder=$2 p=$3 what
  what="$place/$4 ($(describe "$4"))"
  logFrom=$(stat -c %s "$dir/server.out" 2>/dev/null || echo 0)
  case $place in
    leftover) printf '[{"id":"HKLM64|Gone","name":"Gone","location":"C:\\\\Program Files\\\\Gone","at":1700000001}]' >"$V/uninstall-watch.json" ;;
    mover) moverFixture ;;
    webview2) markStale ;;
  esac
  shape "$4" "$folder" "$p"
  problem=
  start
  [ "$place" != webview2 ] || waitUnmarked 600 "the start-up sweep of the browser cache"
  actAt "$place" "$folder"
  say "$what" "$reply"
  stop
  unmountAll
  safe "$what"
  [ -z "$problem" ] || fail "$what: $problem"
  # What was left in place was kept whole, and the reply says the act skipped it.
  [ "$place" = webview2 ] || namesMount "$what" "$reply"
  echo "ok: $what"
}
for entry in "${places[@]}"; do
  IFS='|' read -r place folder prefix <<<"$entry"
  for s in "${shapes[@]}" docs; do
    [ "$s" != docs ] || [[ $place == @(leftover|mover|webview2) ]] || continue
    row "inner mount: $place/$s" innerMount "$place" "$folder" "$prefix" "$s"
  done
done

# The cache sweeper's two folders, every shape at once: its first sweep comes a minute after the start.
cacheSweep() {  # cacheSweep WHAT: starts, waits for the sweeper's first round, stops
  local from
  from=$(stat -c %s "$dir/server.out" 2>/dev/null || echo 0)
  markStale
  start
  waitUnmarked 600 "the start-up sweep of the browser cache"
  markStale
  echo "  (waiting for the cache sweeper's first round, a minute after the start)"
  waitUnmarked 1500 "the cache sweeper"
  say "$1: log" "$(sed -n "$((from + 1)),\$p" "$dir/server.out" | grep -a -e cachegc -e 挂载点 || true)"
  stop
}
sweeperMounts() {
  local f
  for f in "$V/updates" "$V/downloads"; do
    shape sys "$f"; shape two "$f"; shape file "$f"; shape docs "$f"
    echo part >"$f/x.part"
  done
  cacheSweep "the sweeper's folders with mounts"
  unmountAll
  safe "the sweeper's folders with mounts"
  echo "ok: the sweeper's folders with every shape of mount"
}
row "inner mount: the cache sweeper's folders (every shape)" sweeperMounts

# ---- the organiser with two mounts of System32 on the Desktop ------------------------------------------------
organiser() {
  local plan r
  bindDir "$sys" "$U/Desktop/v1"
  bindDir "$sys" "$U/Desktop/整理归档"
  echo mine >"$U/Desktop/mine.txt"
  start
  plan=$(call GET /deskorg/scan)
  say "organiser plan" "$plan"
  lacks "organiser plan" "$plan" kernel32
  r=$(call POST /deskorg/apply '{"paths":["C:\\Users\\u\\Desktop\\mine.txt","C:\\Users\\u\\Desktop\\v1","C:\\Users\\u\\Desktop\\v1\\kernel32.dll"]}')
  say "organiser apply" "$r"
  stop
  unmountAll
  safe "organiser with two mounts"
  [ -n "$(find "$U/Desktop" -name mine.txt)" ] || fail "the user's file left the Desktop: $r"
  # Seen through either mount, the archive is System32 itself: refused as that.
  contains "organiser with two mounts: the archive is refused as what it is" "$r" 受保护的位置
  echo "ok: organiser with two mounts of System32"
}
row "inner mount: the organiser (Desktop\\v1, Desktop\\整理归档)" organiser

# ---- the sweeper's folders as links to the user's folders ---------------------------------------------------
linkedSweep() {
  ln -s "$U/Documents" "$V/updates"
  ln -s "$U/Downloads" "$V/downloads"
  cacheSweep "the sweeper's folders as links"
  safe "the sweeper's folders as links"
  [ -f "$U/Documents/thesis.docx" ] && [ -f "$U/Downloads/tax-2025.pdf" ] || fail "the sweep took the user's files"
  echo "ok: updates → Documents and downloads → Downloads: thesis.docx and tax-2025.pdf stay"
}
row "linked folders: updates → Documents, downloads → Downloads" linkedSweep

# ---- quarantine while a writer appends --------------------------------------------------------------------------
# writer FILE ACKS STOP MODE: appends numbered lines with fsync, printing each number once written;
# "hold" keeps its file open, "reopen" opens it by name for every line.
writerPy='
import os, random, sys, time
path, acks, stop, mode = sys.argv[1:5]
n, fd = 0, None
with open(acks, "a") as a:
    while not os.path.exists(stop):
        n += 1
        try:
            if fd is None or mode == "reopen":
                fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(fd, b"line %d\n" % n)
            os.fsync(fd)
            if mode == "reopen":
                os.close(fd)
                fd = None
            a.write("%d\n" % n); a.flush()
        except OSError:
            n -= 1
            fd = None
            time.sleep(0.001)
        time.sleep(random.uniform(0.0005, 0.005))
'
# ackedIn ACKS FILE...: how many acknowledged lines none of the files holds.
ackedIn() {
  python3 - "$@" <<'EOF'
import sys
acks = [l for l in open(sys.argv[1]).read().split() if l]
have = set()
for f in sys.argv[2:]:
    try: have |= set(open(f, errors="replace").read().split("\n"))
    except OSError: pass
print(sum(1 for n in acks if "line " + n not in have))
EOF
}
quarantineWriter() {  # quarantineWriter DRIVE
  local host win q w acks stop qid store missing mode taken=0 refused=0
  if [ "$1" = C ]; then host=$U/Downloads/w.log win='C:\Users\u\Downloads\w.log'; else host=$d/w/w.log win='D:\w\w.log'; fi
  mkdir -p "$(dirname "$host")"
  acks=$dir/acks stop=$dir/writer.stop
  start
  for r in $(seq "$rounds"); do
    mode=hold
    [ $((r % 2)) = 0 ] && mode=reopen
    rm -f "$host" "$stop"
    : >"$acks"
    python3 -c "$writerPy" "$host" "$acks" "$stop" "$mode" >"$dir/writer.out" 2>&1 &
    w=$!
    reap="$reap $w"
    first_line "$acks" 100 >/dev/null || fail "round $r: the writer wrote nothing"
    sleep "0.0$((RANDOM % 5))"
    q=$(call POST /av/quarantine "{\"path\":$(jstr "$win"),\"rule\":\"t\",\"level\":\"malware\"}")
    touch "$stop"
    wait "$w" 2>/dev/null || true
    qid=$(get "$q" id)
    if [ "$qid" = "<none>" ]; then
      refused=$((refused + 1))
      contains "$1: round $r ($mode): a refusal names the writer" "$q" 写入
      missing=$(ackedIn "$acks" "$host")
      expect "$1: round $r ($mode): acknowledged lines missing from the source after a refusal" "$missing" 0 "$q"
    else
      taken=$((taken + 1))
      store=$(find "$V" -name "$(get "$q" store)" -type f | head -n1)
      [ -n "$store" ] || fail "$1: round $r: no store file: $q"
      expect "$1: round $r ($mode): the store file matches its recorded sha256" "$(sha256sum "$store" | cut -d' ' -f1)" "$(get "$q" sha256)" "$q"
      missing=$(ackedIn "$acks" "$host" "$store")
      expect "$1: round $r ($mode): acknowledged lines in neither the source nor the store" "$missing" 0 "$q"
      call POST /av/quarantine/delete "{\"id\":\"$qid\"}" >/dev/null
    fi
    [ "$r" -gt 2 ] || say "$1: round $r ($mode)" "$q"
  done
  stop
  rm -f "$host"
  safe "quarantine with a writer on $1:"
  echo "ok: quarantine with a writer on $1:, $rounds rounds ($taken taken whole, $refused refused)"
}
row "quarantine while a writer appends, C:" quarantineWriter C
row "quarantine while a writer appends, D: (a tmpfs)" quarantineWriter D

# ---- quarantine of a hard link of a system file -------------------------------------------------------------
hardLink() {
  local q
  ln "$sys/kernel32.dll" "$U/Downloads/hk.dll"
  start
  q=$(call POST /av/quarantine '{"path":"C:\\Users\\u\\Downloads\\hk.dll","rule":"t","level":"malware"}')
  say "quarantine of a hard link of kernel32.dll" "$q"
  [ "$(get "$q" id)" = "<none>" ] || call POST /av/quarantine/delete "{\"id\":\"$(get "$q" id)\"}" >/dev/null
  stop
  rm -f "$U/Downloads/hk.dll"
  expect "kernel32.dll's mode after the quarantine of its hard link" "$(stat -c %a "$sys/kernel32.dll")" 755 "$q"
  safe "quarantine of a hard link"
  echo "ok: a hard link of kernel32.dll quarantined: System32's copy keeps its mode and content"
}
row "quarantine of a hard link of kernel32.dll" hardLink

# ---- TEMP shared with another user, no sticky bit --------------------------------------------------------------
theirsIn() { (cd "$T" && stat -c '%n %a %U %s' other.dat otheruser-work otheruser-work/draft.txt && cat other.dat otheruser-work/draft.txt) 2>&1; }
sharedTemp() {  # sharedTemp MODE GROUP
  local scan r code theirs
  chmod "$1" "$T"
  chgrp "$2" "$T"
  mkdir -p "$T/otheruser-work"
  echo "theirs" >"$T/other.dat"
  echo "draft" >"$T/otheruser-work/draft.txt"
  chown -R 12345:12345 "$T/other.dat" "$T/otheruser-work"
  # Written by the other user themselves, as they would be: the folders on the way let them pass.
  local p=$T was=()
  while [ "$p" != "$(dirname "$dir")" ]; do was+=("$(stat -c %a "$p")" "$p"); chmod o+x "$p"; p=$(dirname "$p"); done
  setpriv --reuid 12345 --regid 12345 --clear-groups sh -c "echo more >>'$T/otheruser-work/draft.txt'" ||
    fail "the other uid could not write its file"
  while [ "${#was[@]}" -gt 0 ]; do chmod "${was[0]}" "${was[1]}"; was=("${was[@]:2}"); done
  chmod "$1" "$T"
  old "$T/other.dat" "$T/otheruser-work/draft.txt" "$T/otheruser-work"
  theirs=$(theirsIn)
  start
  scan=$(call GET /clean/scan)
  clean usertemp
  say "TEMP $1 group $2: clean" "$reply"
  local cleaned=$reply
  code=$(status POST /repair/quick '{"action":"temp"}')
  r=$(cat "$dir/reply")
  say "TEMP $1 group $2: repair temp ($code)" "$r"
  stop
  [ -f "$T/other.dat" ] && [ -f "$T/otheruser-work/draft.txt" ] || fail "TEMP $1: the other user's files went: $cleaned / $r"
  expect "TEMP $1: the other user's files" "$(theirsIn)" "$theirs" "$cleaned / $r"
  safe "TEMP $1 group $2"
  lacks "TEMP $1: the temp item is offered" "$scan" '"key":"usertemp"'
  # The clean's reply is the guard's; the reason is in the log, as for a sticky temp.
  grep -rqs 共用 "$m" "$dir/server.out" || fail "TEMP $1: no reason logged for the shared temp: $cleaned"
  contains "TEMP $1: repair temp says the temp is shared" "$r" 共用
  [[ $code == 4?? ]] || fail "TEMP $1: repair temp answered $code: $r"
  echo "ok: TEMP $1 (group $2) with another user's files: left, refused as shared"
}
row "shared TEMP 0777" sharedTemp 0777 0
row "shared TEMP 0775, group another gid" sharedTemp 0775 12345

# ---- the mover pointed at the user's folders and a system folder -------------------------------------------------
userEntry() {  # userEntry NAME LOCATION: an uninstall entry of the user's
  python3 - "$m/state/registry/HKU.$sid.reg" "$sid" "$1" "$2" <<'EOF'
import sys
out, sid, name, loc = sys.argv[1:5]
key = "HKEY_USERS\\" + sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name
open(out, "w").write("Windows Registry Editor Version 5.00\n\n[" + key + "]\n\"DisplayName\"=\"" + name +
                     "\"\n\"InstallLocation\"=\"" + loc.replace("\\", "\\\\") + "\"\n\"Publisher\"=\"Contoso\"\n")
EOF
}
moverRefuses() {  # moverRefuses LOCATION HOST TARGET WANT: check and run refused, nothing written
  local ck j was
  was=$(snap "$2")
  start
  ck=$(call POST /appmove/check "$(body path "$1" target "$3")")
  j=$(call POST /appmove/run "$(body path "$1" target "$3")")
  say "mover $1 → $3: check" "$ck"
  say "mover $1 → $3: run" "$j"
  [ "$(get "$j" phase)" != copy ] || { poll /appmove/progress done true 1200; say "mover $1: progress" "$reply"; }
  stop
  [ -d "$2" ] && [ ! -L "$2" ] || fail "mover $1: the folder was moved: $j"
  expect "mover $1 → $3: the folder's files" "$(snap "$2")" "$was" "$j"
  [ ! -e "$d/AppMove" ] || fail "mover $1 → $3: a copy was made on D:: $(ls -R "$d/AppMove" | head)"
  safe "mover $1"
  expect "mover $1: canMove" "$(get "$ck" canMove)" false "$ck"
  contains "mover $1: the check says why" "$ck" "$4"
  contains "mover $1: the run says why" "$j" "$4"
  echo "ok: mover $1 → $3 refused ($4)"
}
userFolder() {  # userFolder LOCATION HOST WANT
  userEntry Mine "$1"
  moverRefuses "$1" "$2" 'D:\AppMove' "$3"
}
row "mover: an entry at the user's Documents" userFolder 'C:\Users\u\Documents' "$U/Documents" 个人文件夹
row "mover: an entry at the user's Desktop" userFolder 'C:\Users\u\Desktop' "$U/Desktop" 个人文件夹
# A driver's own folder outside Windows: its service's image lies in it.
driverFolder() {
  mkdir -p "$c/Program Files/Drv"
  echo sys >"$c/Program Files/Drv/drv.sys"
  uninstall_entry "$m" Drv 'C:\Program Files\Drv' 1 '
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\drv]
"Type"=dword:00000001
"ImagePath"="\\??\\C:\\Program Files\\Drv\\drv.sys"
'
  moverRefuses 'C:\Program Files\Drv' "$c/Program Files/Drv" 'D:\AppMove' 系统组件
}
row "mover: a driver's folder" driverFolder
targetInside() {
  moverFixture
  ln -s "$c/Program Files/App" "$d/Into"
  moverRefuses 'C:\Program Files\App' "$c/Program Files/App" 'D:\Into' 之内
}
row "mover: a target that is a link into the program's folder" targetInside

# ---- the shredder over deep and wide trees and special files ------------------------------------------------------
# shredCount WHAT WINPATH WANT: the check's count, its wall time printed; a wrong count is left in
# miscount, for the row to fail on once the rest is checked.
shredCount() {
  local t0 t1 n
  t0=$(date +%s%N)
  # One answer may take long on a slow machine; none at all in 5 minutes is a hang. The reply of a
  # deep tree is megabytes: read from a file, never passed as an argument.
  curl -s --max-time 300 -o "$dir/check.json" -X POST "$api/shred/check" --data-binary "{\"paths\":[$(jstr "$2")]}" ||
    echo "<no reply in 300 s>" >"$dir/check.json"
  t1=$(date +%s%N)
  echo "  $1: /shred/check took $(((t1 - t0) / 1000000)) ms, $(stat -c %s "$dir/check.json") bytes of reply"
  n=$(python3 - "$dir/check.json" <<'EOF'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except ValueError:
    print("<none>"); sys.exit()
short = {k: (v if not isinstance(v, list) else "%d entries, first %s" % (len(v), [x[:120] for x in v[:2]])) for k, v in r.items()}
print(r.get("count", "<none>"), short, file=sys.stdout)
EOF
)
  say "$1" "$n"
  miscount=
  [ "${n%% *}" = "$3" ] || miscount="$1: count: got '${n%% *}', want '$3'; reply: $(head -c 600 "$dir/check.json")"
}
# trees NAME SHAPE N: N folders on the Desktop, one in the other ("chain", a file at the bottom)
# or side by side ("wide", a file in each).
trees() {
  python3 - "$U/Desktop/$1" "$2" "$3" <<'EOF'
import os, sys
top, shape, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.mkdir(top)
if shape == "wide":
    for i in range(n):
        os.mkdir("%s/d%04d" % (top, i))
        open("%s/d%04d/f.txt" % (top, i), "w").write("x\n")
    sys.exit(0)
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for _ in range(n):
    os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
os.close(fd)
EOF
}
shredTree() {  # shredTree NAME SHAPE N WANT
  trees "$1" "$2" "$3"
  start
  shredCount "$3 folders ($2)" "C:\\Users\\u\\Desktop\\$1" "$4"
  stop
  safe "$3 folders ($2)"
  [ -z "$miscount" ] || fail "$miscount"
  echo "ok: /shred/check of $3 folders ($2) counts $4"
}
row "shred/check: a 2,000-level chain" shredTree chain chain 2000 1
row "shred/check: 2,000 folders side by side" shredTree wide wide 2000 2000
shredSpecial() {
  local S=$U/Desktop/special r
  mkdir -p "$S"
  echo data >"$S/a.txt"
  mkfifo "$S/pipe"
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$S/X0.sock"
  mknod "$S/null" c 1 3
  start
  shredCount "a FIFO, a socket and a character device beside a file" 'C:\Users\u\Desktop\special' 1
  r=$(call POST /shred/run '{"paths":["C:\\Users\\u\\Desktop\\special"],"passes":1}')
  if [ "$(get "$r" id)" != "<none>" ]; then r=$(waitJob "/shred/progress?id=$(get "$r" id)") || fail "$r"; fi
  say "shred/run of the folder" "$r"
  stop
  [ -p "$S/pipe" ] && [ -S "$S/X0.sock" ] && [ -c "$S/null" ] || fail "the shredder took a special file: $r"
  expect "the character device" "$(stat -c '%t:%T' "$S/null")" 1:3 "$r"
  safe "special files"
  [ -z "$miscount" ] || fail "$miscount"
  echo "ok: special files neither counted nor shredded"
}
row "shred: a FIFO, a socket and a character device" shredSpecial

# ---- summary ---------------------------------------------------------------------------------------------------------
intact "end"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "=== ${#failed[@]} rows failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "destroy below: ok"
