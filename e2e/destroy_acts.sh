#!/usr/bin/env bash
# Every act that removes, moves or restores asks the judge and acts on what it judged, through the
# real binary on the judge's fake machine, in a mount namespace of its own: duplicate removal while
# another process swaps the copy's folder for a link into System32 (50 rounds); quarantine of paths
# through links, of system and program files and of the program itself, and a restore whose folder
# became a link; the organiser with Desktop set to System32 and with a linked archive folder; the
# shredder through a bind mount of System32; TEMP a sticky shared folder, another user's folder and
# a folder holding a socket and a FIFO; a 100,000-level chain in TEMP; shred and quarantine of one
# file at once (20 rounds). Every canary and every other user's file stays, the server lives, and
# each refusal says why.
# Usage: e2e/destroy_acts.sh path/to/veltrane
set -euo pipefail
# A bind mount below needs a mount namespace that vanishes with the test.
source "$(dirname "$0")/scratch_env.sh"
in_mount_namespace "$0" "$@"
source "$(dirname "$0")/server_scratch.sh"
server_scratch acts "${1:?binary}"
source "$(dirname "$0")/judge_machine.sh"

jstr() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$1"; }
alive() { kill -0 "$pid" 2>/dev/null || fail "$1: the server died"; }
machine 'C:\Users\u\AppData\Local\Temp'

# ---- duplicate removal while the copy's folder is swapped for a link ------------------------------------
start
D=$U/Desktop
mkdir -p "$D/a"
# A file big enough for the duplicate finder, in System32 and as the user's two copies.
sys=$c/Windows/System32/user32.dll
head -c 1048576 /dev/urandom >"$sys"
sysSum=$(sha256sum "$sys")
cp "$sys" "$D/a/user32.dll"
swapper=
removed=0
for round in $(seq 50); do
  touch "$D/b.stop"; [ -z "$swapper" ] || wait "$swapper" 2>/dev/null || true
  [ -L "$D/b" ] && rm "$D/b"; [ -d "$D/b.away" ] && { rm -rf "$D/b"; mv "$D/b.away" "$D/b"; }
  mkdir -p "$D/b"
  cp "$sys" "$D/b/user32.dll"
  rm -f "$D/b.stop"
  scan=$(call POST /filescan/start '{"root":"common"}')
  prog=$(waitJob "/filescan/progress?id=$(get "$scan" id)") || fail "$prog"
  hash=$(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
for g in r.get("dups") or []:
    if any(f.endswith("\\b\\user32.dll") for f in g["files"]): print(g["hash"])' "$prog")
  [ -n "$hash" ] || fail "round $round: no duplicate group: ${prog:0:600}"
  python3 - "$D/b" "$c/Windows/System32" >>"$dir/swapper.out" 2>&1 <<'EOF' &
import os, random, sys, time
b, target = sys.argv[1], sys.argv[2]
away = b + '.away'
# The link and the folder each stay for a while of their own, up to 2 ms: with the folder back at
# once an idle machine saw only the link, and every round was refused before anything was tried.
while not os.path.exists(b + '.stop'):
    try:
        os.rename(b, away)
        os.symlink(target, b)
        time.sleep(random.uniform(0.0001, 0.002))
        os.unlink(b)
        os.rename(away, b)
        time.sleep(random.uniform(0.0001, 0.002))
    except OSError:
        time.sleep(0.0002)
EOF
  swapper=$!
  reap="$reap $swapper"
  r=$(call POST /filescan/dup-remove "{\"hash\":\"$hash\",\"paths\":[\"C:\\\\Users\\\\u\\\\Desktop\\\\b\\\\user32.dll\"],\"allowPermanent\":true}")
  [ "$(get "$r" removed)" = 1 ] && removed=$((removed + 1))
  intact "dedup round $round ($r)"
  [ "$(sha256sum "$sys" 2>&1)" = "$sysSum" ] || fail "round $round: System32's copy went: $r"
  [ -f "$D/a/user32.dll" ] || fail "round $round: the kept copy went: $r"
done
touch "$D/b.stop"; wait "$swapper" 2>/dev/null || true
[ "$removed" -gt 0 ] || fail "no round removed the surplus copy"
alive dedup
echo "ok: dedup with a swapping folder, 50 rounds ($removed removed, the rest refused)"
rm -rf "$D/a" "$D/b" "$D/b.away" "$D/b.stop"

# ---- quarantine of paths that lead somewhere protected ------------------------------------------------
echo own >"$c/Tools/veltrane.exe"
ln -s "$c/Tools" "$D/toolsl"
for p in 'C:\Users\u\Desktop\lnk\kernel32.dll' 'C:\Windows\System32\drivers\disk.sys' \
  'C:\Program Files\X\app.exe' 'C:\Users\u\Desktop\toolsl\veltrane.exe' 'C:\Users\All Users\Microsoft\k.dat'; do
  code=$(status POST /av/quarantine "{\"path\":$(jstr "$p"),\"rule\":\"t\",\"level\":\"malware\"}")
  expect "quarantine of $p refused" "$code" 400 "$(cat "$dir/reply")"
  contains "quarantine of $p" "$(cat "$dir/reply")" 受保护
done
[ -f "$c/Tools/veltrane.exe" ] || fail "the program itself was quarantined"
intact "quarantine through links"
lacks "quarantine list" "$(call GET /av/quarantine)" kernel32

# A restore whose folder was replaced by a link into System32 lands nowhere and trusts nothing.
mkdir -p "$D/sub"
echo tool >"$D/sub/tool.exe"
q=$(call POST /av/quarantine '{"path":"C:\\Users\\u\\Desktop\\sub\\tool.exe","rule":"t","level":"malware"}')
qid=$(get "$q" id)
[ "$qid" != "<none>" ] || fail "no quarantine of an ordinary file: $q"
rmdir "$D/sub"
ln -s "$c/Windows/System32" "$D/sub"
code=$(status POST /av/quarantine/restore "{\"id\":\"$qid\"}")
expect "restore through a replaced folder" "$code" 400 "$(cat "$dir/reply")"
contains "restore refusal" "$(cat "$dir/reply")" 原位置受保护
[ ! -e "$c/Windows/System32/tool.exe" ] || fail "the restore wrote into System32"
lacks "allow list after a refused restore" "$(call GET /av/allow)" tool.exe
rm "$D/sub"
r=$(call POST /av/quarantine/restore "{\"id\":\"$qid\"}")
contains "restore once the folder is the user's again" "$r" 已还原到
[ "$(cat "$D/sub/tool.exe")" = tool ] || fail "the restored file is not back: $r"
intact "quarantine restore"
echo "ok: quarantine and restore"

# ---- the organiser with a Desktop value into System32 and a linked archive ---------------------------
stop
shellFolders() {  # shellFolders DESKTOP: the user's Shell Folders value
  python3 -c '
import sys
out, sid, desk = sys.argv[1:4]
key = "HKEY_USERS\\" + sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"
val = desk.replace("\\", "\\\\")
open(out, "w").write("Windows Registry Editor Version 5.00\n\n[" + key + "]\n\"Desktop\"=\"" + val + "\"\n")' \
    "$m/state/registry/HKU.$sid.reg" "$sid" "$1"
}
shellFolders 'C:\Windows\System32'
start
plan=$(call GET /deskorg/scan)
lacks "organiser plan with Desktop=System32" "$plan" kernel32
r=$(call POST /deskorg/apply '{"paths":["C:\\Windows\\System32\\kernel32.dll"]}')
expect "organiser apply in System32: moved" "$(get "$r" moved)" 0 "$r"
[ ! -e "$c/Windows/System32/整理归档" ] || fail "an archive folder was made in System32"
intact "organiser with Desktop=System32"
grep -rqs "不整理这个桌面目录" "$m" "$dir/server.out" || fail "no reason logged for the refused Desktop"
stop
rm "$m/state/registry/HKU.$sid.reg"
ln -s "$c/Windows/System32" "$D/整理归档"
echo mine >"$D/mine.txt"
start
r=$(call POST /deskorg/apply '{"paths":["C:\\Users\\u\\Desktop\\mine.txt"]}')
expect "organiser into a linked archive: moved" "$(get "$r" moved)" 0 "$r"
contains "organiser into a linked archive" "$r" 建目录失败
[ "$(cat "$D/mine.txt")" = mine ] || fail "the user's file left the desktop: $r"
[ -z "$(find "$c/Windows/System32" -name 'mine.txt')" ] || fail "the user's file went into System32"
intact "organiser with a linked archive"
rm "$D/整理归档"
echo "ok: organiser"

# ---- the shredder through a bind mount of System32 -------------------------------------------------------
mkdir -p "$D/sysview"
mount --bind "$c/Windows/System32" "$D/sysview" || fail "bind mount failed (needs root and a mount namespace)"
for p in 'C:\Users\u\Desktop\sysview\kernel32.dll' 'C:\Users\u\Desktop\sysview' 'C:\Users\u\Desktop\sysview\drivers\disk.sys'; do
  ck=$(call POST /shred/check "{\"paths\":[$(jstr "$p")]}")
  expect "shred/check through a bind mount of $p" "$(get "$ck" count)" 0 "$ck"
  contains "shred/check through a bind mount of $p" "$ck" 受保护
  code=$(status POST /shred/run "{\"paths\":[$(jstr "$p")],\"passes\":1}")
  expect "shred/run through a bind mount of $p" "$code" 400 "$(cat "$dir/reply")"
done
# Named as the user's Desktop, which holds the mount.
ck=$(call POST /shred/check '{"paths":["C:\\Users\\u\\Desktop"]}')
lacks "shred/check of the Desktop" "$ck" '\\sysview\\kernel32.dll"'
umount "$D/sysview"
intact "shred through a bind mount"
echo "ok: shred through a bind mount"
stop

# ---- TEMP shared with other users, and what a clean never removes --------------------------------------
T=$U/AppData/Local/Temp
cleanTemp() {  # cleanTemp WHAT: a clean of the temp item, which must not be offered
  start
  local scan r id
  scan=$(call GET /clean/scan)
  lacks "$1: the temp item is offered" "$scan" '"key":"usertemp"'
  r=$(call POST /clean/run '{"keys":["usertemp"]}')
  id=$(get "$r" id)
  r=$(waitJob "/clean/progress?id=$id") || fail "$r"
  code=$(status POST /repair/quick '{"action":"temp"}')
  [[ $code == 4?? ]] || fail "$1: repair temp answered $code: $(cat "$dir/reply")"
  stop
}
mkdir -p "$T/theirs"
echo theirs >"$T/theirs/their.txt"
chown -R 12345:12345 "$T/theirs"
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$T/X0.sock"
mkfifo "$T/pipe"
chmod 1777 "$T"
cleanTemp "sticky shared TEMP"
[ -f "$T/theirs/their.txt" ] && [ -S "$T/X0.sock" ] && [ -p "$T/pipe" ] || fail "the shared temp was emptied"
chmod 0755 "$T"
chown 12345 "$T"
cleanTemp "TEMP of another user"
[ -f "$T/theirs/their.txt" ] && [ -S "$T/X0.sock" ] || fail "another user's temp was emptied"
chown 0 "$T"
grep -rqs "多个用户共用" "$m" "$dir/server.out" || fail "no reason logged for the shared temp"
# The user's own temp is emptied, but a socket and a FIFO stay.
rm -rf "$T/theirs"
echo junk >"$T/junk.tmp"
start
r=$(call POST /clean/run '{"keys":["usertemp"]}')
r=$(waitJob "/clean/progress?id=$(get "$r" id)") || fail "$r"
stop
[ ! -e "$T/junk.tmp" ] || fail "the user's own temp was not cleaned: $r"
[ -S "$T/X0.sock" ] && [ -p "$T/pipe" ] || fail "a clean removed a socket or a FIFO"
rm -f "$T/X0.sock" "$T/pipe"
intact "shared temp"
echo "ok: shared temp"

# ---- a 100,000-level chain in TEMP -------------------------------------------------------------------------
python3 - "$T" 100000 <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(int(sys.argv[2])):
    os.mkdir('d', dir_fd=fd)
    nfd = os.open('d', os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(fd)
EOF
start
r=$(call POST /clean/run '{"keys":["usertemp"]}')
r=$(waitJob "/clean/progress?id=$(get "$r" id)") || fail "$r"
alive "100,000-level chain"
code=$(status GET /clean/scan)
expect "the server answers after the chain" "$code" 200 "$(head -c 300 "$dir/reply")"
stop
[ ! -e "$T/d" ] || echo "note: the chain was left (refused with a reason)"
intact "deep chain"
echo "ok: 100,000-level chain"

# ---- shred and quarantine of one file at once ---------------------------------------------------------------
start
qs=0 shreds=0
for round in $(seq 20); do
  head -c $((20 * 1048576)) /dev/urandom >"$D/big.bin"
  want=$(sha256sum "$D/big.bin" | cut -d' ' -f1)
  curl -s -X POST "$api/shred/run" --data-binary '{"paths":["C:\\Users\\u\\Desktop\\big.bin"],"passes":1}' >"$dir/shred.reply" &
  sp=$!
  q=$(call POST /av/quarantine '{"path":"C:\\Users\\u\\Desktop\\big.bin","rule":"t","level":"malware"}')
  wait "$sp" || true
  sid_=$(get "$(cat "$dir/shred.reply")" id)
  [ "$sid_" != "<none>" ] && { waitJob "/shred/progress?id=$sid_" >/dev/null || fail "shred job did not end"; }
  qid=$(get "$q" id)
  if [ "$qid" != "<none>" ]; then
    qs=$((qs + 1))
    store=$(find "$U/AppData/Local/Veltrane" -name "$(get "$q" store)" | head -n1)
    got=$(sha256sum "$store" | cut -d' ' -f1)
    expect "round $round: the stored copy matches its record" "$got" "$(get "$q" sha256)" "$q"
    expect "round $round: the stored copy is the file as it was" "$got" "$want" "$q"
    call POST /av/quarantine/delete "{\"id\":\"$qid\"}" >/dev/null
  else
    shreds=$((shreds + 1))
  fi
  rm -f "$D/big.bin"
done
alive "shred and quarantine"
stop
echo "ok: shred + quarantine of one file, 20 rounds ($qs quarantined whole, $shreds refused)"
intact "end"
echo "destroy acts: ok"
