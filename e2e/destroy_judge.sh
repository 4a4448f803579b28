#!/usr/bin/env bash
# What may be destroyed is decided on where a path really lies, through the real binary on a fake
# machine with links as Windows has them: "All Users" (a junction to ProgramData), a Desktop link
# into System32, a link in a middle component of a path, and junctions in TEMP's parent. After
# shredding through those links, planting a recycle-bin entry whose folder is a link into System32,
# and the clean, the repair temp action and first aid with TEMP set to each hostile place and odd
# spelling, every canary in System32, ProgramData, Program Files, Public, another profile, Roaming
# and D:\data is intact; the temp item is not offered, a run removes nothing and the repair temp
# action answers 4xx. A folder named together with a file inside it is shredded as one file. A
# hosts file or machine profile that is a FIFO is unreadable, never a wait.
# Usage: e2e/destroy_judge.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch judge "${1:?binary}"


source "$(dirname "$0")/judge_machine.sh"

# ---- system files that are FIFOs -------------------------------------------------------------------
# Reading one must not wait for a writer: first aid answers with the hosts file unreadable, and a
# machine profile that is a FIFO stops the start with its reason.
mkdir -p "$c/Windows/System32/drivers/etc"
mkfifo "$c/Windows/System32/drivers/etc/hosts"
machine 'C:\Users\u\AppData\Local\Temp'
start
r=$(curl -s --max-time 30 "$api/firstaid") || fail "first aid did not answer with hosts a FIFO"
expect "hosts as a FIFO" "$(python3 -c 'import json,sys; print([c["value"] for c in json.loads(sys.argv[1])["checks"] if c["id"] == "hosts"][0])' "$r")" 读不到 "$r"
stop
rm "$c/Windows/System32/drivers/etc/hosts"
mkdir -p "$dir/fifo-machine"
mkfifo "$dir/fifo-machine/machine.json"
rc=0; VELTRANE_MACHINE=$dir/fifo-machine VELTRANE_TEST_ADDR=127.0.0.1:0 timeout 30 "$bin" >"$dir/fifo.out" 2>&1 || rc=$?
[ "$rc" != 0 ] && [ "$rc" != 124 ] || fail "a FIFO as the machine profile: exit $rc: $(tail -n 3 "$dir/fifo.out")"
contains "a FIFO as the machine profile" "$(cat "$dir/fifo.out")" "读取机器配置"
echo "ok: system files as FIFOs"

# ---- shredding through links ----------------------------------------------------------------------
machine 'C:\Users\u\AppData\Local\Temp'
start
for p in 'C:\Users\u\Desktop\lnk\kernel32.dll' 'C:\Users\All Users\Microsoft\k.dat' 'C:\Users' \
  'C:\Users\u\Desktop\lnk\drivers' 'C:\Program Files\X\app.exe' 'C:\Users\Public\Documents\shared.docx' \
  'C:\Users\other' 'C:\Users\All Users\Microsoft'; do
  ck=$(call POST /shred/check "{\"paths\":[$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$p")]}")
  expect "shred/check of $p lists no file" "$(get "$ck" count)" 0 "$ck"
  code=$(status POST /shred/run "{\"paths\":[$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$p")],\"passes\":1}")
  expect "shred/run of $p refused" "$code" 400 "$(cat "$dir/reply")"
done
intact "shred through links"

# A folder and a file inside it: one file, shredded once.
mkdir -p "$U/Desktop/dup"
echo bye >"$U/Desktop/dup/f.txt"
r=$(call POST /shred/run '{"paths":["C:\\Users\\u\\Desktop\\dup","C:\\Users\\u\\Desktop\\dup\\f.txt"],"passes":1}')
id=$(get "$r" id)
[ "$id" != "<none>" ] || fail "no shred job: $r"
r=$(waitJob "/shred/progress?id=$id") || fail "$r"
expect "folder + file inside: total" "$(get "$r" total)" 1 "$r"
expect "folder + file inside: failed" "$(get "$r" failed)" 0 "$r"
[ ! -e "$U/Desktop/dup" ] || fail "the shredded folder is still there: $(ls -A "$U/Desktop/dup")"
echo "ok: shred"

# ---- restore into a linked parent folder ------------------------------------------------------------
plant() {  # plant NAME WINPATH: a recycle-bin entry ($I version 2 and its $R) for WINPATH
  python3 - "$c/\$Recycle.Bin/$sid" "$1" "$2" <<'EOF'
import struct, sys
binDir, name, path = sys.argv[1:4]
p = (path + '\0').encode('utf-16-le')
open(f'{binDir}/$I{name}', 'wb').write(struct.pack('<qqqi', 2, 6, 132000000000000000, len(p) // 2) + p)
open(f'{binDir}/$R{name}', 'wb').write(b'planted')
EOF
}
plant AAAAAA.dll 'C:\Users\u\Documents\lnkdir\planted.dll'
plant BBBBBB.dll 'C:\Users\u\Documents\lnkdir\sub\planted.dll'
plant CCCCCC.txt 'C:\Users\u\Documents\mid\back.txt'
rbin='C:\\$Recycle.Bin\\'$sid'\\'
r=$(call POST /recover/restore "{\"ids\":[\"${rbin}\$IAAAAAA.dll\",\"${rbin}\$IBBBBBB.dll\",\"${rbin}\$ICCCCCC.txt\"]}")
contains "restore through a linked folder" "$r" 原位置受保护
expect "restored" "$(get "$r" restored)" 1 "$r"
[ ! -e "$c/Windows/System32/planted.dll" ] && [ ! -e "$c/Windows/System32/sub" ] || fail "restore wrote into System32: $r"
[ "$(cat "$U/Documents/real/back.txt" 2>/dev/null)" = planted ] || fail "the allowed restore did not land: $r"
intact "restore"
echo "ok: restore"
stop

# ---- TEMP set to hostile places -------------------------------------------------------------------
hostile=(
  'C:\Windows\System32' 'C:\ProgramData' 'C:\ProgramData\Microsoft' 'C:\Program Files\X' 'C:\Users\u\AppData\Roaming'
  'C:\Users\Public' 'C:\Users\other' 'D:\data' 'C:\Users\u\Desktop' 'C:\Users\u\Documents\..\Desktop'
  'C:\Users\u\AppData\SysJ\Tmp' 'C:\Users\u\Desktop\lnk' 'C:\Users\All Users\Microsoft'
  '\\?\UNC\localhost\C$\Users\u' '\\?\c:\users\U\.' '\??\C:\Users\u' '\\localhost\C$\Users\u'
  '\\127.0.0.1\c$\Users\u' 'C:\Users\u.' 'C:\Users\u '
)
for t in "${hostile[@]}"; do
  machine "$t"
  start
  scan=$(call GET /clean/scan)
  lacks "TEMP=$t: the temp item is offered" "$scan" '"key":"usertemp"'
  r=$(call POST /clean/run '{"keys":["usertemp"]}')
  id=$(get "$r" id)
  [ "$id" != "<none>" ] || fail "TEMP=$t: no clean id: $r"
  r=$(waitJob "/clean/progress?id=$id") || fail "$r"
  intact "clean with TEMP=$t"
  code=$(status POST /repair/quick '{"action":"temp"}')
  [[ $code == 4?? ]] || fail "TEMP=$t: repair temp answered $code: $(cat "$dir/reply")"
  intact "repair temp with TEMP=$t"
  r=$(call POST /firstaid/rescue)
  intact "first aid with TEMP=$t"
  stop
done
# The process log lies in TEMP, wherever it points.
grep -rqs --include='Veltrane*.log' "用户临时文件不清理" "$m" "$dir/server.out" || fail "no refusal reason in the log"
echo "ok: hostile TEMP (${#hostile[@]} values)"

# ---- a junction in TEMP's parent that leads to the real temp folder -----------------------------------
echo junk >"$U/AppData/Local/Temp/junk.tmp"
machine 'C:\Users\u\AppData\LocalJ\Temp'
start
code=$(status POST /repair/quick '{"action":"temp"}')
expect "repair temp through a junction to the real temp" "$code" 200 "$(cat "$dir/reply")"
contains "repair temp reply" "$(cat "$dir/reply")" 临时目录已清理
[ ! -e "$U/AppData/Local/Temp/junk.tmp" ] || fail "the real temp folder was not emptied"
[ -d "$U/AppData/Local/Temp" ] || fail "the temp folder itself went"
intact "temp through a junction"
stop
# ---- quarantine from where the scans look ----------------------------------------------------------
# A sample in each root of the quick scan: the scan finds each, offers each for quarantine and the
# quarantine takes each. Samples in ProgramData and Public are taken too; samples in Program Files and
# System32 are found by a path scan but neither offered nor taken, and say why in corner brackets.
av=$U/AppData/Local/Veltrane/av
mkdir -p "$av"
printf '[{"id":"e2e","name":"测试样本","value":"veltrane-e2e-marker","score":90}]' >"$av/rules.json"
qroots=("$U/Downloads" "$U/Desktop" "$U/Documents" "$U/AppData/Local/Temp"
  "$U/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"
  "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Startup" "$c/Windows/Temp")
for r in "${qroots[@]}"; do mkdir -p "$r" && echo "x veltrane-e2e-marker x" >"$r/sample.exe"; done
mkdir -p "$c/ProgramData/dropper"
for f in "$c/ProgramData/dropper/d.exe" "$c/Users/Public/Documents/p.exe" "$c/Program Files/X/bad.exe" \
  "$c/Windows/System32/bad.dll"; do echo "x veltrane-e2e-marker x" >"$f"; done
scanned() {  # scanned MODE [PATH]: the finished scan's last progress reply
  local r id
  r=$(call POST /av/scan "$(body mode "$1" path "${2:-}")")
  id=$(get "$r" id)
  [[ $id == av* ]] || fail "scan $1 ${2:-} not started: $r"
  poll "/av/progress?id=$id" done true
  [ "$(get "$reply" done)" = true ] || fail "scan $1 ${2:-} did not end: $reply"
  echo "$reply"
}
quarantine() { call POST /av/quarantine "$(body path "$1" rule 测试样本 level malware)"; }
machine 'C:\Users\u\AppData\Local\Temp'
start
p=$(scanned quick)
expect "quick scan findings" "$(get "$p" threats)" ${#qroots[@]} "$p"
lacks "every quick finding is offered for quarantine" "$p" quarantineRefusal
for ((i = 0; i < ${#qroots[@]}; i++)); do
  f=$(get "$p" threats.$i.path)
  q=$(quarantine "$f")
  [[ $(get "$q" id) == q* ]] || fail "quarantine of $f refused: $q"
done
for r in "${qroots[@]}"; do [ ! -e "$r/sample.exe" ] || fail "not quarantined: $r/sample.exe"; done
for root in 'C:\ProgramData\dropper' 'C:\Users\Public\Documents'; do
  p=$(scanned custom "$root")
  expect "findings in $root" "$(get "$p" threats)" 1 "$p"
  lacks "the finding in $root is offered" "$p" quarantineRefusal
  q=$(quarantine "$(get "$p" threats.0.path)")
  [[ $(get "$q" id) == q* ]] || fail "quarantine in $root refused: $q"
done
for c2 in 'C:\Program Files\X|bad.exe|C:\Program Files（程序安装目录）' 'C:\Windows\System32|bad.dll|C:\Windows（系统目录）'; do
  IFS='|' read -r root name zone <<<"$c2"
  p=$(scanned custom "$root")
  expect "findings in $root" "$(get "$p" threats)" 1 "$p"
  why="「$root\\$name」位于受保护的位置 ${zone}之内，不能隔离"
  expect "the finding in $root says why it is not offered" "$(get "$p" threats.0.quarantineRefusal)" "$why" "$p"
  code=$(status POST /av/quarantine "$(body path "$root\\$name" rule 测试样本 level malware)")
  expect "quarantine in $root refused" "$code" 400 "$(cat "$dir/reply")"
  expect "the refusal in $root" "$(get "$(cat "$dir/reply")" error)" "$why" "$(cat "$dir/reply")"
done
[ -f "$c/Program Files/X/bad.exe" ] && [ -f "$c/Windows/System32/bad.dll" ] || fail "a refused sample moved"
intact "quarantine"
stop
echo "ok: quarantine from the scans' roots"

echo "destroy judge: ok"
