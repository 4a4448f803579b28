#!/usr/bin/env bash
# Process-level check of the real binary on its real port, in a scratch home: a second copy hands
# over and exits 0, a stale browser-cache file is gone once the fallback is up, the analysis
# streams, a temp clean runs, a disk usage scan groups two copies and reveals only what it listed, the overview and the process ranking agree with free and list the
# server, a duplicate goes to the bin and is restored, GET /api/quit is refused, POST /api/quit ends
# the first copy with status 0.
# server, the installed-program fixture lists exactly its rows, GET /api/quit is refused, POST
# /api/quit ends the first copy with status 0.
# Usage: e2e/server_process.sh path/to/veltrane
set -euo pipefail
bin=${1:?binary}
port=8787
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then echo "skip: port $port is taken"; exit 0; fi
# The scratch folder lies beside the binary, not in /tmp: the disk usage scan leaves anything under
# a "\tmp\" folder out of its duplicate groups.
dir=$(mktemp -d "$(cd "$(dirname "$bin")" && pwd)/process-XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
# No window here: the program falls back to the default browser, which a stand-in records.
source "$(dirname "$0")/scratch_env.sh"
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
# A stale and a fresh file in the browser cache: the sweep before the window (here its fallback)
# takes the stale one only.
cache="$VELTRANE_HOME/WebView2/EBWebView/Default/Cache"
mkdir -p "$cache"; echo old >"$cache/old.bin"; touch -d '10 days ago' "$cache/old.bin"; echo new >"$cache/new.bin"
"$bin" >"$dir/first.out" 2>&1 & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

start=$(date +%s%N)
rc=0; timeout 5 "$bin" >"$dir/second.out" 2>&1 || rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "second copy: exit $rc after ${ms} ms"
[ "$rc" = 0 ] || { cat "$dir/second.out"; exit 1; }
[ "$ms" -lt 2500 ] || { echo "hand-over took too long"; exit 1; }
for _ in $(seq 50); do [ -e "$dir/opened" ] && break; sleep 0.1; done
[ ! -e "$cache/old.bin" ] && [ -e "$cache/new.bin" ] || { echo "browser cache after start: $(ls -A "$cache")"; exit 1; }
echo "browser cache sweep: ok"

# The fields the home page reads: every scan item's key, default, level and sizeMB (here of a
# seeded temporary file), and later the clean progress record's index, total, freedMB and done.
head -c 2097152 /dev/zero >"$dir/t/c.tmp"
curl -s "http://127.0.0.1:$port/api/clean/scan" | python3 -c '
import json, sys
items = json.load(sys.stdin)
assert isinstance(items, list) and items, "no scan items"
for it in items:
    assert isinstance(it["key"], str) and it["key"] and isinstance(it["default"], bool), it
    assert isinstance(it["level"], str) and isinstance(it["sizeMB"], (int, float)), it
' || exit 1

# Logged out, the junk analysis streams by local rules: mode, the phases in order, done.
curl -sN --max-time 120 "http://127.0.0.1:$port/api/clean/scan/stream" >"$dir/stream.txt"
order=$(grep -o '"stage":"[a-z]*"\|"type":"mode"\|"type":"done"' "$dir/stream.txt" | uniq | tr '\n' ' ')
echo "stream: $order"
[ "$order" = '"type":"mode" "stage":"enum" "stage":"discover" "stage":"ai" "stage":"guard" "type":"done" ' ] \
  || { head -c 2000 "$dir/stream.txt"; exit 1; }
head -n1 "$dir/stream.txt" | grep -q '^data: {"mode":"local","type":"mode"}$' || { head -n1 "$dir/stream.txt"; exit 1; }
grep '"type":"done"' "$dir/stream.txt" | grep -q '"mode":"local"' || exit 1

# start_and_wait START BODY PROGRESS: posts BODY to a start route, then polls the progress route with
# the id it answered until the job is done (at most 10 s); prints the last record.
start_and_wait() {
  local id prog
  id=$(curl -s -X POST -d "$2" "http://127.0.0.1:$port/api/$1" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || return 1
  for _ in $(seq 100); do
    prog=$(curl -s "http://127.0.0.1:$port/api/$3?id=$id")
    case $prog in *'"done":true'*) break ;; esac
    sleep 0.1
  done
  echo "$prog"
}

# A clean of the temporary folder empties it but for the program's own open log.
mkdir -p "$dir/t/sub"; echo junk >"$dir/t/a.tmp"; echo junk >"$dir/t/sub/b.tmp"
prog=$(start_and_wait clean/run '{"keys":["usertemp","nope","usertemp"]}' clean/progress) || { echo "no clean id"; exit 1; }
echo "clean: $prog"
echo "$prog" | grep -q '"index":1,"total":3' || exit 1
echo "$prog" | grep -q '"failed":0,"message":"完成 [0-9:]*"' || exit 1
left=$(ls -A "$dir/t")
[ "$left" = Veltrane.log ] || { echo "left in TEMP: $left"; exit 1; }
echo "$prog" | python3 -c '
import json, sys
p = json.load(sys.stdin)
assert isinstance(p["index"], int) and isinstance(p["total"], int) and p["done"] is True, p
assert isinstance(p["freedMB"], (int, float)), p
' || exit 1
echo "scan and progress fields: ok"


# The disk usage scan of the common folders groups two copies; reveal opens the folder of a listed
# file and refuses a path the scan never listed.
dl="$HOME/Downloads/A b, c'd&e"
mkdir -p "$dl"; head -c 1048576 /dev/urandom >"$dl/one.bin"; cp "$dl/one.bin" "$dl/two.bin"
prog=$(start_and_wait filescan/start '{"root":"common"}' filescan/progress) || { echo "no scan id"; exit 1; }
echo "scan: ${prog:0:300}"
echo "$prog" | grep -q '"count":2,"wasteMB":1,' || exit 1
listed=$(echo "$prog" | sed -n 's/.*"files":\["\([^"]*\)".*/\1/p')
got=$(curl -s -w ' %{http_code}' -X POST -d "{\"path\":\"$listed\"}" "http://127.0.0.1:$port/api/filescan/reveal" | tr -d '\n')
[ "$got" = '{"message":"已在资源管理器打开"} 200' ] || { echo "reveal: $got"; exit 1; }
for _ in $(seq 50); do grep -qxF "$dl" "$dir/opened" && break; sleep 0.1; done
grep -qxF "$dl" "$dir/opened" || { echo "opened: $(cat "$dir/opened")"; exit 1; }
lines=$(wc -l <"$dir/opened")
got=$(curl -s -w ' %{http_code}' -X POST -d "{\"path\":\"${listed%\\\\*}\"}" "http://127.0.0.1:$port/api/filescan/reveal" | tr -d '\n')
[ "$got" = '{"error":"只能定位扫描结果里的文件或目录"} 400' ] || { echo "unlisted reveal: $got"; exit 1; }
sleep 0.3
[ "$(wc -l <"$dir/opened")" = "$lines" ] || { echo "an unlisted path was opened"; exit 1; }

# The overview's memory is the host's, as free counts it; the ranking of 200 holds the server itself.
ov=$(curl -s "http://127.0.0.1:$port/api/overview")
mem=$(echo "$ov" | sed -n 's/.*"memTotalMB":\([0-9]*\).*/\1/p')
want=$(( $(free -b | awk '/^Mem:/ {print $2}') >> 20 ))
echo "overview: memTotalMB $mem, free says $want"
[ "$mem" = "$want" ] || { echo "$ov" | head -c 1000; exit 1; }
curl -s "http://127.0.0.1:$port/api/processes?n=200" | grep -q "\"pid\":$pid," || { echo "own process not listed"; exit 1; }

# The engine's start wrote the regression self-test's defaults: 14 manifest rows, three samples,
# and no file holds the EICAR test text (joined here from pieces, as the program does).
reg="$VELTRANE_HOME/av/regression"
[ "$(grep -c . "$reg/manifest.tsv")" = 14 ] && cmp -s "$reg/manifest.tsv" "$reg/manifest.default" \
  || { echo "regression manifest:"; cat "$reg/manifest.tsv"; exit 1; }
[ "$(ls "$reg/samples" | wc -l)" = 3 ] || { ls -l "$reg/samples"; exit 1; }
eicar='X5O!P%@'; eicar+='AP[4\PZX54(P^)7CC)7}$'; eicar+='EICAR-STANDARD-ANTIVIRUS-'; eicar+='TEST-FILE!$H+H*'
if grep -rlF -- "$eicar" "$VELTRANE_HOME"; then echo "the EICAR text reached a file"; exit 1; fi
echo "regression defaults: ok"

# The one-shot auto-clean of the same machine beside the running copy: it empties the temporary
# folder but for the running copy's open log, which that copy goes on writing.
head -c 2097152 /dev/zero >"$dir/t/big.tmp"; mkdir -p "$dir/t/sub"; echo junk >"$dir/t/sub/c.tmp"
rc=0; timeout 60 "$bin" --auto-clean >"$dir/once.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { echo "auto-clean beside the window: exit $rc"; cat "$dir/once.out"; exit 1; }
left=$(ls -A "$dir/t")
[ "$left" = Veltrane.log ] || { echo "left in TEMP after the auto-clean: $left"; exit 1; }
tail -n1 "$dir/h/autoclean.log" | grep -q '"kind":"run",.*"count":1,"note":"清理 1 项（usertemp）"' \
  || { echo "autoclean.log: $(cat "$dir/h/autoclean.log")"; exit 1; }
curl -s -o /dev/null "http://127.0.0.1:$port/api/autoclean/state"
grep -q "api/autoclean/state" "$dir/t/Veltrane.log" || { echo "the running copy's log was lost"; exit 1; }
echo "auto-clean beside the window: ok"

# Duplicate removal and the bin: the kept copy named alone goes to C:'s bin (the user's, in the
# state folder), the bin on C: is on, the list shows it at its old place and a restore brings it back.
prog=$(start_and_wait filescan/start '{"root":"common"}' filescan/progress) || { echo "no scan id"; exit 1; }
hash=$(echo "$prog" | sed -n 's/.*"dups":\[{[^]]*"hash":"\([0-9a-f]*\)".*/\1/p')
keep=$(echo "$prog" | sed -n 's/.*"dups":\[{[^]]*"keep":"\([^"]*\)".*/\1/p')
[ -n "$hash" ] && [ -n "$keep" ] || { echo "no group: ${prog:0:300}"; exit 1; }
got=$(curl -s -X POST -d "{\"hash\":\"$hash\",\"paths\":[\"$keep\"]}" "http://127.0.0.1:$port/api/filescan/dup-remove")
echo "dup-remove: $got"
echo "$got" | grep -qF "\"removed\":[\"$keep\"]" || exit 1
echo "$got" | grep -q '"failed":null' || exit 1
[ "$(ls "$dl")" = "$( [ "${keep##*\\}" = one.bin ] && echo two.bin || echo one.bin)" ] || { ls "$dl"; exit 1; }
[ "$(ls "$XDG_STATE_HOME/veltrane/RecycleBin" | wc -l)" = 2 ] || { ls -a "$XDG_STATE_HOME/veltrane"; exit 1; }
got=$(curl -s -X POST -d "{\"paths\":[\"$keep\",\"\\\\\\\\srv\\\\s\\\\x\"]}" "http://127.0.0.1:$port/api/filescan/recycle-status")
echo "recycle-status: $got"
[ "$got" = '[{"drive":"C:","enabled":true}]' ] || exit 1
list=$(curl -s "http://127.0.0.1:$port/api/recover/list")
echo "recover list: ${list:0:400}"
echo "$list" | grep -qF "\"origPath\":\"$keep\"" || exit 1
echo "$list" | grep -q '"drive":"C:"' || exit 1
echo "$list" | grep -q '"broken":false' || exit 1
id=$(echo "$list" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
got=$(curl -s -X POST -d "{\"ids\":[\"$id\"]}" "http://127.0.0.1:$port/api/recover/restore")
echo "restore: $got"
[ "$got" = "{\"restored\":[\"$keep\"],\"failed\":[]}" ] || exit 1
[ "$(ls "$dl" | tr '\n' ' ')" = "one.bin two.bin " ] || { ls "$dl"; exit 1; }
[ "$(curl -s "http://127.0.0.1:$port/api/recover/list")" = "[]" ] || exit 1
# Defender cannot exist here: its status says unavailable with the note, scan and update find no
# MpCmdRun, the security centre cannot start and a GET on the scan is refused.
ask() { curl -s -w ' %{http_code}' -X "$1" "http://127.0.0.1:$port/api/guard$2" | tr -d '\n'; }
got=$(ask GET "")
echo "defender: $got"
case $got in *'"available":false,'*'"note":"防护由系统 Microsoft Defender 提供，本程序不另装引擎"} 200') ;; *) exit 1 ;; esac
for route in scan update; do
  got=$(ask POST "/$route")
  [ "$got" = '{"error":"没找到 MpCmdRun.exe，Defender 可能已被移除或替换"} 400' ] || { echo "$route: $got"; exit 1; }
done
got=$(ask POST /open)
[ "$got" = '{"error":"启动 cmd 失败：系统找不到指定的文件。"} 400' ] || { echo "open: $got"; exit 1; }
got=$(ask GET /scan)
[ "$got" = '{"error":"POST only"} 405' ] || { echo "GET scan: $got"; exit 1; }
# Installed programs: the shared uninstall fixture goes into the emulated hives (the user's hive
# is written once through the autostart switch so that its file exists), then the list route
# answers exactly its rows and the detail and icon routes their errors.
regdir=$XDG_STATE_HOME/veltrane/registry
for on in true false; do curl -s -X POST -d "{\"enabled\":$on}" "http://127.0.0.1:$port/api/autostart" >/dev/null; done
hku=$(ls "$regdir"/HKU.*.reg | head -n1)
sid=${hku##*/HKU.}; sid=${sid%.reg}
iconv -f UTF-16LE -t UTF-8 "$(dirname "$0")/../testing/testdata/uninstall.reg" | sed '1s/^\xEF\xBB\xBF//' | tr -d '\r' >"$dir/fixture.reg"
add_hive() {  # add_hive FILE PREFIX NEWPREFIX: appends the fixture's sections under PREFIX, renamed
  local f=$1
  { [ -f "$f" ] && cat "$f" || echo 'Windows Registry Editor Version 5.00'; echo
    awk -v p="[$2" -v n="[$3" 'index($0, "[")==1 { keep = index($0, p)==1; if (keep) $0 = n substr($0, length(p)+1) } keep' "$dir/fixture.reg"
  } >"$f.new"
  mv -f "$f.new" "$f"
}
add_hive "$regdir/HKLM.reg" 'HKEY_LOCAL_MACHINE' 'HKEY_LOCAL_MACHINE'
add_hive "$hku" 'HKEY_CURRENT_USER' "HKEY_USERS\\$sid"
rows=$(curl -s "http://127.0.0.1:$port/api/software" | python3 -c '
import json, sys
for a in json.load(sys.stdin): print(a["id"], a["sizeMB"], a["version"], a["installDate"])')
want='HKLM32|{0E2D4C6B-8A9F-4B31-A2C3-D4E5F6071829} 300 11.0 
HKCU|UserApp 150 0.9 2024-03-01
HKLM64|Fabrikam Player 97 3.1 
HKLM32|Inno App_is1 20 3.2 2023-09-07
HKCU|Chat & Share 10 5.0 
HKLM64|WrongType 10  
HKCU|Dup App 2 3 2.0 
HKLM64|Dup App 2 1.0 
HKLM64|{6A2F1C3B-8D4E-4F10-9B2A-1C0D3E5F7A91} 1.5 16.0.17126 2024-01-15
HKCU|{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A} 1.5 2.4.1 2024-01-15
HKLM64|Notepad Plus 0.1 8.6.2 2023-.1-.5
HKLM64|KB5002520 0 1 
HKLM64|Runtime Shown 0  
HKLM64|Google Chrome 0 120.0.6099.217 2024-01-16'
[ "$rows" = "$want" ] || { echo "software rows:"; echo "$rows"; exit 1; }
got=$(curl -s "http://127.0.0.1:$port/api/software/detail?id=HKLM64%7Cnope")
[ "$got" = '{"error":"没找到这个软件"}' ] || { echo "detail: $got"; exit 1; }
got=$(curl -s -D "$dir/icon.h" "http://127.0.0.1:$port/api/software/icon?id=nope")
[ "$got" = '没有这个软件' ] && grep -qi '^content-type: text/plain; charset=utf-8' "$dir/icon.h" || { echo "icon: $got"; exit 1; }
echo "software: ok"

got=$(curl -s -X GET "http://127.0.0.1:$port/api/quit")
[ "$got" = '{"error":"POST only"}' ] || { echo "GET /api/quit: $got"; exit 1; }
curl -s -X POST "http://127.0.0.1:$port/api/quit"; echo
rc=0; wait "$pid" || rc=$?
pid=
echo "first copy: exit $rc"
[ "$rc" = 0 ]
grep -h "api/" "$dir"/t/*.log

# The one-shot auto-clean on a fake machine: the safe temporary folders of 1 MB or more are
# emptied; the recycle bin, the system logs and what is under 1 MB stay; it writes one "run" line,
# opens no process log and never starts serving (a normal start would run until the time-out).
# Then the same with %TEMP% set to the profile folder, which must lose nothing.
m="$dir/m"
sid=S-1-5-21-1004336348-1177238915-682003330-1001
machine() {  # machine TEMP-PATH
  cat >"$m/machine.json" <<JSON
{"mounts": {"C:\\\\": "c"},
 "drives": [{"letter": "C", "type": "fixed", "volumeGuid": "{00000000-0000-0000-0000-00000000000c}", "serial": 12, "label": "", "fileSystem": "NTFS"}],
 "env": {"USERPROFILE": "C:\\\\Users\\\\u", "LOCALAPPDATA": "C:\\\\Users\\\\u\\\\AppData\\\\Local",
         "APPDATA": "C:\\\\Users\\\\u\\\\AppData\\\\Roaming", "ProgramData": "C:\\\\ProgramData",
         "SystemRoot": "C:\\\\Windows", "windir": "C:\\\\Windows", "TEMP": "$1", "TMP": "$1",
         "VELTRANE_HOME": "C:\\\\Users\\\\u\\\\AppData\\\\Local\\\\Veltrane"},
 "userName": "u", "userSid": "$sid", "computerName": "TESTPC", "elevated": false,
 "exePath": "C:\\\\Program Files\\\\Veltrane\\\\veltrane.exe", "searchPath": ["C:\\\\Windows\\\\System32"],
 "stateDir": "state"}
JSON
}
c="$m/c"; ut="$c/Users/u/AppData/Local/Temp"
mkdir -p "$ut/sub" "$c/Windows/Temp" "$c/\$Recycle.Bin/$sid" "$c/Windows/Logs" "$c/Users/u/AppData/Local/D3DSCache" \
  "$c/Users/u/Documents" "$m/state"
head -c 2097152 /dev/zero >"$ut/big.tmp"; echo x >"$ut/sub/small.tmp"
head -c 1572864 /dev/zero >"$c/Windows/Temp/w.tmp"
head -c 2097152 /dev/zero >"$c/\$Recycle.Bin/$sid/\$RAB12CD.bin"
head -c 2097152 /dev/zero >"$c/Windows/Logs/cbs.log"
echo shader >"$c/Users/u/AppData/Local/D3DSCache/s.bin"
head -c 2097152 /dev/zero >"$c/Users/u/Documents/thesis.docx"
machine 'C:\\Users\\u\\AppData\\Local\\Temp'
rc=0; VELTRANE_MACHINE=$m timeout 60 "$bin" --auto-clean >"$dir/fake.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { echo "auto-clean on the fake machine: exit $rc"; cat "$dir/fake.out"; exit 1; }
[ -z "$(ls -A "$ut")" ] || { echo "left in TEMP: $(ls -A "$ut")"; exit 1; }
[ -z "$(ls -A "$c/Windows/Temp")" ] || { echo "left in Windows\Temp: $(ls -A "$c/Windows/Temp")"; exit 1; }
for f in "\$Recycle.Bin/$sid/\$RAB12CD.bin" Windows/Logs/cbs.log Users/u/AppData/Local/D3DSCache/s.bin; do
  [ -f "$c/$f" ] || { echo "removed: $f"; exit 1; }
done
log="$c/Users/u/AppData/Local/Veltrane/autoclean.log"
[ "$(wc -l <"$log")" = 1 ] || { cat "$log"; exit 1; }
grep -q '^{"kind":"run","time":"[0-9: -]*","freedMB":3.5,"count":2,"note":"清理 2 项（usertemp/wintemp）"}$' "$log" \
  || { echo "autoclean.log: $(cat "$log")"; exit 1; }
[ -z "$(find "$m" -name 'Veltrane*.log')" ] || { echo "a process log was created"; exit 1; }
[ ! -s "$dir/fake.out" ] || { echo "output: $(cat "$dir/fake.out")"; exit 1; }
machine 'C:\\Users\\U\\'
rc=0; VELTRANE_MACHINE=$m timeout 60 "$bin" --auto-clean >"$dir/fake.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { echo "auto-clean with TEMP at the profile: exit $rc"; exit 1; }
[ "$(wc -c <"$c/Users/u/Documents/thesis.docx")" = 2097152 ] || { echo "the profile lost a file"; exit 1; }
[ -f "$c/Windows/Logs/cbs.log" ] || exit 1
echo "auto-clean on a fake machine: $(tail -n1 "$log")"
echo ok
