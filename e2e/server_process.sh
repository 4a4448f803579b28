#!/usr/bin/env bash
# Process-level check of the real binary in a scratch home: a second copy on the same address hands
# over and exits 0, a stale browser-cache file is gone once the fallback is up, the analysis
# streams, a temp clean runs, a disk usage scan groups two copies and reveals only what it listed,
# the overview and the process ranking agree with free and list the server, a duplicate goes to
# the bin and is restored, the installed-program fixture lists exactly its rows, GET /api/quit is
# refused, POST /api/quit ends the first copy with status 0; without a test address the program
# takes the product's address; the one-shot auto-clean on a fake machine.
# Usage: e2e/server_process.sh path/to/veltrane   (a build with VELTRANE_TEST_ENDPOINTS)
set -euo pipefail
[ -x "${1:?binary}" ] || { echo "FAIL: no program at $1"; exit 1; }
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# A mount namespace of its own, for the view of the scratch folder below.
if [ -z "${VELTRANE_E2E_NS:-}" ]; then
  command -v unshare >/dev/null || { echo "FAIL: unshare is missing"; exit 1; }
  exec unshare -m env VELTRANE_E2E_NS=1 bash "$0" "$bin"
fi
source "$here/scratch_env.sh"
need curl python3 iconv free ip unshare
real=$(scratch_dir process)
pid=
trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid"; on_failure_show_logs $rc "$real"; remove_dir "$real"' EXIT
# The disk usage scan keeps any path with a "\tmp\", "\temp\" or "\cache\" folder in it out of its
# duplicate groups (temporary folders are not offered as duplicates), and here a host path is that
# path on C:. So the program sees the scratch folder at a place that does not depend on where the
# clone or TMPDIR lies: bound over a system folder, in this mount namespace only.
dir=
for m in /media /srv /mnt /opt; do
  [ -d "$m" ] || continue
  case "$bin/" in "$m"/*) continue ;; esac
  case "$here/" in "$m"/*) continue ;; esac
  case "$real/" in "$m"/*) continue ;; esac
  dir=$m
  break
done
[ -n "$dir" ] && mount --bind "$real" "$dir" || { echo "FAIL: no folder to show the scratch folder at"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
fail_on_error
# No window here: the program falls back to the default browser, which a stand-in records.
scratch_env "$dir"
unset DISPLAY WAYLAND_DISPLAY
# A stale and a fresh file in the browser cache: the sweep before the window (here its fallback)
# takes the stale one only.
cache="$VELTRANE_HOME/WebView2/EBWebView/Default/Cache"
mkdir -p "$cache"; echo old >"$cache/old.bin"; touch -d '10 days ago' "$cache/old.bin"; echo new >"$cache/new.bin"
VELTRANE_TEST_ADDR=127.0.0.1:0 "$bin" >"$dir/first.out" 2>&1 & pid=$!
listen_addr "$dir/first.out" "$pid" || fail "the first copy did not start"
api=$base/api

# The second copy on the same address finds it taken by the first and hands over (the hand-over
# itself is bounded inside the program: a copy that cannot hand over says so and opens a window of
# its own on the address instead).
rc=0; VELTRANE_TEST_ADDR=127.0.0.1:$port timeout 120 "$bin" >"$dir/second.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "second copy: exit $rc: $(tail -n 5 "$dir/second.out")"
! grep -q "端口已被其他程序占用" "$dir/second.out" || fail "second copy did not hand over: $(tail -n 5 "$dir/second.out")"
for _ in $(seq 300); do [ -e "$dir/opened" ] && break; sleep 0.1; done
[ ! -e "$cache/old.bin" ] && [ -e "$cache/new.bin" ] || fail "browser cache after start: $(ls -A "$cache")"

# The fields the home page reads: every scan item's key, default, level and sizeMB (here of a
# seeded temporary file), and later the clean progress record's index, total, freedMB and done.
head -c 2097152 /dev/zero >"$dir/t/c.tmp"
got=$(curl -s "$api/clean/scan")
python3 -c '
import json, sys
items = json.loads(sys.argv[1])
assert isinstance(items, list) and items, "no scan items"
for it in items:
    assert isinstance(it["key"], str) and it["key"] and isinstance(it["default"], bool), it
    assert isinstance(it["level"], str) and isinstance(it["sizeMB"], (int, float)), it
' "$got" || fail "clean scan: ${got:0:1000}"

# Logged out, the junk analysis streams by local rules: mode, the phases in order, done.
curl -sN --max-time 300 "$api/clean/scan/stream" >"$dir/stream.txt" || true
order=$(grep -o '"stage":"[a-z]*"\|"type":"mode"\|"type":"done"' "$dir/stream.txt" | uniq | tr '\n' ' ')
[ "$order" = '"type":"mode" "stage":"enum" "stage":"discover" "stage":"ai" "stage":"guard" "type":"done" ' ] \
  || fail "stream phases: $order: $(head -c 2000 "$dir/stream.txt")"
head -n1 "$dir/stream.txt" | grep -q '^data: {"mode":"local","type":"mode"}$' || fail "stream start: $(head -n1 "$dir/stream.txt")"
grep '"type":"done"' "$dir/stream.txt" | grep -q '"mode":"local"' || fail "stream end: $(grep '"type":"done"' "$dir/stream.txt")"

# start_and_wait START BODY PROGRESS: posts BODY to a start route, then polls the progress route with
# the id it answered until the job is done (at most 120 s); prints the last record.
start_and_wait() {
  local id prog
  id=$(curl -s -X POST -d "$2" "$api/$1" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || return 1
  for _ in $(seq 1200); do
    prog=$(curl -s "$api/$3?id=$id")
    case $prog in *'"done":true'*) break ;; esac
    sleep 0.1
  done
  echo "$prog"
}

# A clean of the temporary folder empties it but for the program's own open log.
mkdir -p "$dir/t/sub"; echo junk >"$dir/t/a.tmp"; echo junk >"$dir/t/sub/b.tmp"
prog=$(start_and_wait clean/run '{"keys":["usertemp","nope","usertemp"]}' clean/progress) || fail "no clean id"
echo "$prog" | grep -q '"index":1,"total":3' || fail "clean: $prog"
echo "$prog" | grep -q '"failed":0,"message":"完成 [0-9:]*"' || fail "clean: $prog"
left=$(ls -A "$dir/t")
[ "$left" = Veltrane.log ] || fail "left in TEMP: $left"
echo "$prog" | python3 -c '
import json, sys
p = json.load(sys.stdin)
assert isinstance(p["index"], int) and isinstance(p["total"], int) and p["done"] is True, p
assert isinstance(p["freedMB"], (int, float)), p
' || fail "clean progress fields: $prog"


# The disk usage scan of the common folders groups two copies; reveal opens the folder of a listed
# file and refuses a path the scan never listed.
dl="$HOME/Downloads/A b, c'd&e"
mkdir -p "$dl"; head -c 1048576 /dev/urandom >"$dl/one.bin"; cp "$dl/one.bin" "$dl/two.bin"
prog=$(start_and_wait filescan/start '{"root":"common"}' filescan/progress) || fail "no scan id"
echo "$prog" | grep -q '"count":2,"wasteMB":1,' || fail "scan: ${prog:0:1000}"
listed=$(echo "$prog" | sed -n 's/.*"files":\["\([^"]*\)".*/\1/p')
got=$(curl -s -w ' %{http_code}' -X POST -d "{\"path\":\"$listed\"}" "$api/filescan/reveal" | tr -d '\n')
[ "$got" = '{"message":"已在资源管理器打开"} 200' ] || fail "reveal: $got"
for _ in $(seq 300); do grep -qxF "$dl" "$dir/opened" && break; sleep 0.1; done
grep -qxF "$dl" "$dir/opened" || fail "opened: $(cat "$dir/opened")"
lines=$(wc -l <"$dir/opened")
got=$(curl -s -w ' %{http_code}' -X POST -d "{\"path\":\"${listed%\\\\*}\"}" "$api/filescan/reveal" | tr -d '\n')
[ "$got" = '{"error":"只能定位扫描结果里的文件或目录"} 400' ] || fail "unlisted reveal: $got"
sleep 0.3
[ "$(wc -l <"$dir/opened")" = "$lines" ] || fail "an unlisted path was opened"

# The overview's memory is the host's, as free counts it; the ranking of 200 holds the server itself.
ov=$(curl -s "$api/overview")
mem=$(echo "$ov" | sed -n 's/.*"memTotalMB":\([0-9]*\).*/\1/p')
want=$(( $(free -b | awk '/^Mem:/ {print $2}') >> 20 ))
[ "$mem" = "$want" ] || fail "overview: memTotalMB $mem, free says $want: ${ov:0:1000}"
curl -s "$api/processes?n=200" | grep -q "\"pid\":$pid," || fail "own process not listed"

# The engine's start wrote the regression self-test's defaults: 14 manifest rows, three samples,
# and no file holds the EICAR test text (joined here from pieces, as the program does).
reg="$VELTRANE_HOME/av/regression"
[ "$(grep -c . "$reg/manifest.tsv")" = 14 ] && cmp -s "$reg/manifest.tsv" "$reg/manifest.default" \
  || fail "regression manifest: $(cat "$reg/manifest.tsv")"
[ "$(ls "$reg/samples" | wc -l)" = 3 ] || fail "regression samples: $(ls -l "$reg/samples")"
eicar='X5O!P%@'; eicar+='AP[4\PZX54(P^)7CC)7}$'; eicar+='EICAR-STANDARD-ANTIVIRUS-'; eicar+='TEST-FILE!$H+H*'
if got=$(grep -rlF -- "$eicar" "$VELTRANE_HOME"); then fail "the EICAR text reached a file: $got"; fi

# The one-shot auto-clean of the same machine beside the running copy: it empties the temporary
# folder but for the running copy's open log, which that copy goes on writing.
head -c 2097152 /dev/zero >"$dir/t/big.tmp"; mkdir -p "$dir/t/sub"; echo junk >"$dir/t/sub/c.tmp"
rc=0; timeout 300 "$bin" --auto-clean >"$dir/once.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "auto-clean beside the window: exit $rc: $(tail -n 20 "$dir/once.out")"
left=$(ls -A "$dir/t")
[ "$left" = Veltrane.log ] || fail "left in TEMP after the auto-clean: $left"
tail -n1 "$dir/h/autoclean.log" | grep -q '"kind":"run",.*"count":1,"note":"清理 1 项（usertemp）"' \
  || fail "autoclean.log: $(cat "$dir/h/autoclean.log")"
curl -s -o /dev/null "$api/autoclean/state"
grep -q "api/autoclean/state" "$dir/t/Veltrane.log" || fail "the running copy's log was lost"

# Duplicate removal and the bin: the kept copy named alone goes to C:'s bin (the user's, in the
# state folder), the bin on C: is on, the list shows it at its old place and a restore brings it back.
prog=$(start_and_wait filescan/start '{"root":"common"}' filescan/progress) || fail "no scan id"
hash=$(echo "$prog" | sed -n 's/.*"dups":\[{[^]]*"hash":"\([0-9a-f]*\)".*/\1/p')
keep=$(echo "$prog" | sed -n 's/.*"dups":\[{[^]]*"keep":"\([^"]*\)".*/\1/p')
[ -n "$hash" ] && [ -n "$keep" ] || fail "no group: ${prog:0:1000}"
got=$(curl -s -X POST -d "{\"hash\":\"$hash\",\"paths\":[\"$keep\"]}" "$api/filescan/dup-remove")
echo "$got" | grep -qF "\"removed\":[\"$keep\"]" || fail "dup-remove: $got"
echo "$got" | grep -q '"failed":null' || fail "dup-remove: $got"
[ "$(ls "$dl")" = "$( [ "${keep##*\\}" = one.bin ] && echo two.bin || echo one.bin)" ] || fail "after dup-remove: $(ls "$dl")"
[ "$(ls "$XDG_STATE_HOME/veltrane/RecycleBin" | wc -l)" = 2 ] || fail "the bin: $(ls -a "$XDG_STATE_HOME/veltrane/RecycleBin")"
got=$(curl -s -X POST -d "{\"paths\":[\"$keep\",\"\\\\\\\\srv\\\\s\\\\x\"]}" "$api/filescan/recycle-status")
[ "$got" = '[{"drive":"C:","enabled":true}]' ] || fail "recycle-status: $got"
list=$(curl -s "$api/recover/list")
echo "$list" | grep -qF "\"origPath\":\"$keep\"" || fail "recover list: ${list:0:1000}"
echo "$list" | grep -q '"drive":"C:"' || fail "recover list: ${list:0:1000}"
echo "$list" | grep -q '"broken":false' || fail "recover list: ${list:0:1000}"
id=$(echo "$list" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
got=$(curl -s -X POST -d "{\"ids\":[\"$id\"]}" "$api/recover/restore")
[ "$got" = "{\"restored\":[\"$keep\"],\"failed\":[]}" ] || fail "restore: $got"
[ "$(ls "$dl" | tr '\n' ' ')" = "one.bin two.bin " ] || fail "after restore: $(ls "$dl")"
got=$(curl -s "$api/recover/list")
[ "$got" = "[]" ] || fail "recover list after restore: $got"
# Defender cannot exist here: its status says unavailable with the note, scan and update find no
# MpCmdRun, the security centre cannot start and a GET on the scan is refused.
ask() { curl -s -w ' %{http_code}' -X "$1" "$api/guard$2" | tr -d '\n'; }
got=$(ask GET "")
case $got in *'"available":false,'*'"note":"防护由系统 Microsoft Defender 提供，本程序不另装引擎"} 200') ;; *) fail "defender: $got" ;; esac
for route in scan update; do
  got=$(ask POST "/$route")
  [ "$got" = '{"error":"没找到 MpCmdRun.exe，Defender 可能已被移除或替换"} 400' ] || fail "defender $route: $got"
done
got=$(ask POST /open)
[ "$got" = '{"error":"启动 cmd 失败：系统找不到指定的文件。"} 400' ] || fail "defender open: $got"
got=$(ask GET /scan)
[ "$got" = '{"error":"POST only"} 405' ] || fail "GET defender scan: $got"
# Installed programs: the shared uninstall fixture goes into the emulated hives (the user's hive
# is written once through the autostart switch so that its file exists), then the list route
# answers exactly its rows and the detail and icon routes their errors.
regdir=$XDG_STATE_HOME/veltrane/registry
for on in true false; do curl -s -X POST -d "{\"enabled\":$on}" "$api/autostart" >/dev/null; done
hku=$(ls "$regdir"/HKU.*.reg | head -n1)
sid=${hku##*/HKU.}; sid=${sid%.reg}
iconv -f UTF-16LE -t UTF-8 "$here/../testing/testdata/uninstall.reg" | sed '1s/^\xEF\xBB\xBF//' | tr -d '\r' >"$dir/fixture.reg"
add_hive() {  # add_hive FILE PREFIX NEWPREFIX: appends the fixture's sections under PREFIX, renamed
  local f=$1
  { [ -f "$f" ] && cat "$f" || echo 'Windows Registry Editor Version 5.00'; echo
    awk -v p="[$2" -v n="[$3" 'index($0, "[")==1 { keep = index($0, p)==1; if (keep) $0 = n substr($0, length(p)+1) } keep' "$dir/fixture.reg"
  } >"$f.new"
  mv -f "$f.new" "$f"
}
add_hive "$regdir/HKLM.reg" 'HKEY_LOCAL_MACHINE' 'HKEY_LOCAL_MACHINE'
add_hive "$hku" 'HKEY_CURRENT_USER' "HKEY_USERS\\$sid"
rows=$(curl -s "$api/software" | python3 -c '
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
[ "$rows" = "$want" ] || fail "software rows:"$'\n'"$rows"
got=$(curl -s "$api/software/detail?id=HKLM64%7Cnope")
[ "$got" = '{"error":"没找到这个软件"}' ] || fail "software detail: $got"
got=$(curl -s -D "$dir/icon.h" "$api/software/icon?id=nope")
[ "$got" = '没有这个软件' ] && grep -qi '^content-type: text/plain; charset=utf-8' "$dir/icon.h" || fail "software icon: $got"

got=$(curl -s -X GET "$api/quit")
[ "$got" = '{"error":"POST only"}' ] || fail "GET /api/quit: $got"
curl -s -o /dev/null -X POST "$api/quit"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "first copy: exit $rc after POST /api/quit"

# Without VELTRANE_TEST_ADDR the program takes the product's address, 127.0.0.1:8787 (8788 for the
# dev edition). It runs in a network namespace of its own, whose loopback nothing else can hold.
cat >"$dir/default.sh" <<'INNER'
set -euo pipefail
source "$1/scratch_env.sh"
bin=$2 out=$3
ip link set lo up
env -u VELTRANE_TEST_ADDR "$bin" >"$out" 2>&1 & p=$!
listen_addr "$out" "$p" || { echo "did not start"; exit 1; }
line=$(grep -m1 '^Veltrane ' "$out")
case $line in *" (dev)："*) want=8788 ;; *) want=8787 ;; esac
[ "$port" = "$want" ] || { kill_ours TERM "$p"; echo "listens on $port, not $want: $line"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$want/")
[ "$code" = 200 ] || { kill_ours TERM "$p"; echo "GET / on $want: $code"; exit 1; }
curl -s -o /dev/null -X POST "http://127.0.0.1:$want/api/quit"
rc=0; wait "$p" || rc=$?
[ "$rc" = 0 ] || { echo "exit $rc after /api/quit"; exit 1; }
INNER
got=$(unshare -n bash "$dir/default.sh" "$here" "$bin" "$dir/default.out" 2>&1) \
  || fail "on the product's address: $got: $(tail -n 20 "$dir/default.out")"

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
rc=0; VELTRANE_MACHINE=$m timeout 300 "$bin" --auto-clean >"$dir/fake.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "auto-clean on the fake machine: exit $rc: $(tail -n 20 "$dir/fake.out")"
[ -z "$(ls -A "$ut")" ] || fail "left in TEMP: $(ls -A "$ut")"
[ -z "$(ls -A "$c/Windows/Temp")" ] || fail "left in Windows\Temp: $(ls -A "$c/Windows/Temp")"
for f in "\$Recycle.Bin/$sid/\$RAB12CD.bin" Windows/Logs/cbs.log Users/u/AppData/Local/D3DSCache/s.bin; do
  [ -f "$c/$f" ] || fail "the auto-clean removed $f"
done
log="$c/Users/u/AppData/Local/Veltrane/autoclean.log"
[ "$(wc -l <"$log")" = 1 ] || fail "autoclean.log: $(cat "$log")"
grep -q '^{"kind":"run","time":"[0-9: -]*","freedMB":3.5,"count":2,"note":"清理 2 项（usertemp/wintemp）"}$' "$log" \
  || fail "autoclean.log: $(cat "$log")"
# The scheduled run leaves the clean's activity line, as a clean started from the page does.
act="$c/Users/u/AppData/Local/Veltrane/activity.jsonl"
{ [ "$(wc -l <"$act")" = 1 ] && grep -q '^{"time":"[0-9: -]*","kind":"清理","text":"开始清理 2 项"}$' "$act"; } \
  || fail "activity log: $(cat "$act" 2>&1)"
[ -z "$(find "$m" -name 'Veltrane*.log')" ] || fail "a process log was created"
[ ! -s "$dir/fake.out" ] || fail "output: $(cat "$dir/fake.out")"
machine 'C:\\Users\\U\\'
rc=0; VELTRANE_MACHINE=$m timeout 300 "$bin" --auto-clean >"$dir/fake.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "auto-clean with TEMP at the profile: exit $rc: $(tail -n 20 "$dir/fake.out")"
[ "$(wc -c <"$c/Users/u/Documents/thesis.docx")" = 2097152 ] || fail "the profile lost a file"
[ -f "$c/Windows/Logs/cbs.log" ] || fail "the system log went with TEMP at the profile"
echo "server process check: ok"
