#!/usr/bin/env bash
# Moves that survive a kill, through the real binary on a fake machine with drives C: and D:. Each
# kill is SIGKILL of the server in the middle of the act; after each restart every file is in its
# place or listed (quarantine, organiser undo, mover record) with its original path, and the undo
# brings it back whole:
#   - the quarantine of a big file on D: (copied into the store on C:), killed with its intent written
#     (the copy under way), with the file stored but not indexed, and after its reply;
#   - the desktop organiser at about a third of 3,000 files;
#   - the app mover killed in its copy and in its cleanup;
# and besides: a writer holding a file of the program's folder (plain open, then with a lock)
# refuses the move naming the process, and with the writer gone the move keeps every line; after
# a move and a restart the list shows the program as moved and undo works; a restored 0755 file
# keeps its mode and time; a damaged startup-backup.json is kept aside, shown, and not overwritten
# by the next disable; 200 parallel saves of one settings file all succeed.
#   CRASH_MB   size of the big files (200)      CRASH_ROUNDS  rounds per quarantine kill point (3)
# Usage: e2e/crash_moves.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch crash "${1:?binary}"
mb=${CRASH_MB:-200} rounds=${CRASH_ROUNDS:-3}

call() { curl -s -X "$1" "$api$2" ${3:+--data-binary "$3"} || echo "<no reply>"; }
body() { python3 -c 'import json,sys; a=sys.argv[1:]; print(json.dumps(dict(zip(a[::2], a[1::2])), ensure_ascii=False))' "$@"; }
# The reply goes in on stdin: an organiser scan of thousands of files is longer than an argument.
get() {
  printf '%s' "$1" | python3 -c '
import json, sys
try:
    v = json.loads(sys.stdin.read())
    for k in sys.argv[1].split("."):
        v = v[int(k)] if isinstance(v, list) else v[k]
    print(str(v).lower() if isinstance(v, bool) else len(v) if isinstance(v, list) else v)
except Exception:
    print("<none>")' "$2"
}
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'; reply: $4"; }
contains() { [[ $2 == *"$3"* ]] || fail "$1: '$3' not in: $2"; }
# kill9: the server dies at once, as in a power cut for the program (the kernel keeps what it wrote).
kill9() { kill_ours KILL "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

# ---- the machine ----------------------------------------------------------------------------------
m=$dir/machine
c=$m/c d=$m/d
sid=S-1-5-21-1000-1000-1000-1001
data=$c/Users/u/AppData/Local/Veltrane
mkdir -p "$c/Users/u/Desktop" "$c/Users/u/AppData/Local/Temp" "$c/Users/u/AppData/Roaming" "$c/ProgramData" "$d" "$m/state/registry"
two_drive_profile "$m" "$sid" 'C:\Users\u\AppData\Local\Temp'
hold=$m/hold
mkdir -p "$hold"
export VELTRANE_MACHINE=$m VELTRANE_TEST_APPMOVE_HOLD=$hold
# The program to move, as the uninstall key names it, and a start-up command to switch off.
app='C:\Program Files\Foo App'
appHost="$c/Program Files/Foo App"
mkdir -p "$appHost/bin"
cat >"$m/state/registry/HKLM.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\FooApp]
"DisplayName"="Foo App"
"InstallLocation"="C:\\\\Program Files\\\\Foo App"
"Publisher"="Contoso"
"EstimatedSize"=dword:00032000
EOF
cat >"$m/state/registry/HKU.$sid.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_USERS\\$sid\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]
"Helper"="C:\\\\Tools\\\\helper.exe --quiet"
"Other"="C:\\\\Tools\\\\other.exe"
EOF

# ---- 200 parallel saves of one settings file ------------------------------------------------------
start
seq 200 | xargs -P 50 -I{} curl -s -o /dev/null -w '%{http_code}\n' -X POST "$api/popups/auto" --data-binary '{"auto":true}' >"$dir/saves"
expect "parallel saves that failed" "$(grep -cv '^200$' "$dir/saves" || true)" 0 "$(sort "$dir/saves" | uniq -c)"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$data/popups.json" || fail "popups.json is not valid JSON after the parallel saves"
[ -z "$(find "$data" -maxdepth 1 -name '*.tmp')" ] || fail "temp files left: $(ls "$data")"
echo "ok: 200 parallel saves"

# ---- quarantine killed mid-move -------------------------------------------------------------------
big="$d/Users/u/Downloads/big.bin"
mkdir -p "$(dirname "$big")"
head -c $((mb * 1048576)) /dev/urandom >"$big"
chmod 0755 "$big"
touch -d '2021-02-03 04:05:06.789' "$big"
sum=$(sha256sum "$big" | cut -d' ' -f1)
bigWin='D:\Users\u\Downloads\big.bin'
table=
qd="$data/av/quarantine"
# The three moments, found by what the move has put on disk: its intent (the copy under way), the
# stored file (not yet in the index), and the reply (in the index).
landed() {
  case $1 in
    intent) compgen -G "$qd/*.intent" >/dev/null ;;
    stored) compgen -G "$qd/q*.bin" >/dev/null ;;
    indexed) ! kill -0 "$req" 2>/dev/null ;;
  esac
}
for point in intent stored indexed; do
  for r in $(seq "$rounds"); do
    call POST /av/quarantine "$(body path "$bigWin" rule 测试 level malware)" >/dev/null &
    req=$!
    for _ in $(seq 200000); do landed "$point" && break; done
    delay=$point
    kill9
    wait 2>/dev/null || true
    # Where the kill landed, from what it left in the store.
    left=$(cd "$data/av/quarantine" 2>/dev/null && ls -A | grep -v '^index.json$' | sed 's/^q[0-9]*//; s/^\.incoming\.[0-9]*//' | sort -u | tr '\n' ' ' || true)
    start
    l=$(call GET /av/quarantine)
    n=$(get "$l" count)
    if [ -f "$big" ]; then
      expect "quarantine after a kill at $delay with the file in place" "$n" 0 "$l"
      where=place
    else
      expect "quarantine after a kill at $delay, file gone from its place" "$n" 1 "$l"
      expect "listed original" "$(get "$l" items.0.original)" "$bigWin" "$l"
      qid=$(get "$l" items.0.id)
      r2=$(call POST /av/quarantine/restore "$(body id "$qid")")
      contains "restore after the kill" "$(get "$r2" message)" 已还原到
      where=listed
    fi
    [ -f "$big" ] || fail "not back in place after a kill at $delay"
    expect "bytes after a kill at $delay" "$(sha256sum "$big" | cut -d' ' -f1)" "$sum" "$where"
    [ -z "$(find "$data/av/quarantine" -name '*.bin' -o -name '*.part' -o -name '*.intent' 2>/dev/null)" ] ||
      fail "left in the store: $(ls -la "$data/av/quarantine")"
    # The allow list the restore added would spare the file next time.
    call POST /av/allow/remove "$(body path "$bigWin")" >/dev/null
    table="$table  quarantine killed at its $point moment, round $r: left [${left:-nothing}], file $where"$'\n'
  done
done
expect "restored mode" "$(stat -c %a "$big")" 755 ""
expect "restored mtime" "$(stat -c %y "$big")" "$(date -d '2021-02-03 04:05:06.789' '+%Y-%m-%d %H:%M:%S.%N %z')" ""
# A restore that runs to its end also keeps them.
q=$(call POST /av/quarantine "$(body path "$bigWin" rule 测试 level malware)")
[ ! -e "$big" ] || fail "not quarantined: $q"
expect "stored copy mode" "$(stat -c %a "$data/av/quarantine/$(get "$q" store)")" 600 "$q"
r=$(call POST /av/quarantine/restore "$(body id "$(get "$q" id)")")
expect "restored mode after a whole restore" "$(stat -c %a "$big")" 755 "$r"
expect "restored mtime after a whole restore" "$(stat -c %Y "$big")" "$(date -d '2021-02-03 04:05:06' +%s)" "$r"
rm -f "$big"
echo "ok: quarantine kills and restores"

# ---- desktop organiser killed at about a third of 3,000 files ------------------------------------
desk="$c/Users/u/Desktop"
python3 - "$desk" "$dir/paths.json" <<'EOF'
import json, os, sys
desk, out = sys.argv[1], sys.argv[2]
paths = []
for i in range(3000):
    name = 'f%04d.txt' % i
    open(os.path.join(desk, name), 'w').write('file %d\n' % i)
    paths.append('C:\\Users\\u\\Desktop\\' + name)
json.dump({'paths': paths}, open(out, 'w'))
EOF
curl -s -X POST "$api/deskorg/apply" --data-binary @"$dir/paths.json" >/dev/null &
arch="$desk/整理归档/文档"
for _ in $(seq 3000); do
  [ "$(find "$arch" -type f 2>/dev/null | wc -l)" -ge 1000 ] && break
  sleep 0.01
done
kill9
wait 2>/dev/null || true
moved=$(find "$arch" -type f 2>/dev/null | wc -l)
left=$(find "$desk" -maxdepth 1 -type f | wc -l)
expect "every organiser file somewhere" "$((moved + left))" 3000 "moved $moved, left $left"
[ "$moved" -gt 0 ] && [ "$moved" -lt 3000 ] || fail "the kill did not land mid-batch: $moved moved"
start
s=$(call GET /deskorg/scan)
expect "undo batch after the kill" "$(get "$s" lastBatch.count)" "$moved" "$(get "$s" lastBatch.id)"
u=$(call POST /deskorg/undo)
expect "undone" "$(get "$u" moved)" "$moved" "$u"
expect "desktop after undo" "$(find "$desk" -maxdepth 1 -type f | wc -l)" 3000 "$u"
expect "file bytes after undo" "$(cat "$desk/f0001.txt")" "file 1" "$u"
table="$table  organiser kill at $moved of 3000: undo put $moved back"$'\n'
find "$desk" -maxdepth 1 -type f -delete
echo "ok: organiser kill"

# ---- the app mover --------------------------------------------------------------------------------
head -c $((mb * 1048576)) /dev/urandom >"$appHost/bin/data.pak"
# Many small files after the big one keep the copy going long enough for a kill to land in it.
for i in $(seq 3000); do echo "part $i" >"$appHost/bin/p$i.txt"; done
appSum=$(cd "$appHost" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
treeSum() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1); }
dstHost="$d/AppMove/其他厂商/Foo App"
run() { call POST /appmove/run "$(body path "$app" target 'D:\AppMove')"; }

# Killed in the copy: the source was never touched; the partial copy goes at the next start.
# The test build holds the mover at a step while hold/hold-<step> exists, after making at-<step>:
# a copy at page-cache speed is over before any watcher could land a kill in it.
touch "$hold/hold-copy"
j=$(run)
[ "$(get "$j" phase)" = copy ] || fail "mover did not start: $j"
for _ in $(seq 1500); do [ -e "$hold/at-copy" ] && break; sleep 0.02; done
[ -e "$hold/at-copy" ] || fail "the mover never began its copy"
kill9
rm -f "$hold/hold-copy" "$hold/at-copy"
[ -d "$dstHost" ] || fail "the kill came before the copy began"
start
p=$(call GET /appmove/progress)
expect "mover record after a kill in copy" "$(get "$p" error)" "搬移被中断，已回退（源目录完好，目标副本已清理）" "$p"
[ ! -e "$dstHost" ] || fail "partial copy left: $(du -sh "$dstHost")"
expect "source after a kill in copy" "$(treeSum "$appHost")" "$appSum" "$p"
table="$table  mover kill in copy: source whole, partial copy removed"$'\n'

# A writer holding a file of the folder: refused before anything changes, naming the process.
( exec 3>>"$appHost/bin/app.log"; for i in $(seq 25); do echo "line $i" >&3; done; exec sleep 60 ) &
writer=$!
reap="$reap $writer"
for _ in $(seq 600); do [ "$(wc -l <"$appHost/bin/app.log" 2>/dev/null || echo 0)" -ge 25 ] && break; sleep 0.05; done
j=$(run)
contains "refusal with a file open" "$(get "$j" error)" "源目录被占用（"
contains "refusal names the writer" "$(get "$j" error)" "pid $writer"
[ ! -e "$dstHost" ] || fail "a refused move made a copy"
kill_ours TERM "$writer"; wait "$writer" 2>/dev/null || true
python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
for i in range(26, 51):
    f.write("line %d\n" % i)
f.flush()
print("locked", flush=True)
time.sleep(60)' "$appHost/bin/app.log" >"$dir/locker.out" &
locker=$!
reap="$reap $locker"
for _ in $(seq 600); do grep -q locked "$dir/locker.out" 2>/dev/null && break; sleep 0.05; done
j=$(run)
contains "refusal with a lock" "$(get "$j" error)" "pid $locker"
kill_ours TERM "$locker"; wait "$locker" 2>/dev/null || true
appSum=$(treeSum "$appHost")

# With the writers gone the move runs; killed in its cleanup, the next start finishes it.
j=$(run)
[ "$(get "$j" phase)" = copy ] || fail "mover did not start after the writers left: $j"
for _ in $(seq 100000); do
  grep -q '"phase": "cleanup"' "$data/appmove/job.json" 2>/dev/null && break
  grep -q '"done": true' "$data/appmove/job.json" 2>/dev/null && break
done
kill9
rec=$(cat "$data/appmove/job.json")
start
p=$(call GET /appmove/progress)
expect "mover phase after the restart" "$(get "$p" phase)" done "$p"
expect "mover failed after the restart" "$(get "$p" failed)" false "$p"
[ ! -e "$appHost.moving" ] || fail "moved-aside source left after the restart"
[ -L "$appHost" ] || fail "the old path is no link after the move"
expect "lines through the link" "$(wc -l <"$appHost/bin/app.log")" 50 "$p"
expect "copy bytes" "$(treeSum "$dstHost")" "$appSum" "$p"
if [[ $rec == *'"phase": "cleanup"'* ]]; then table="$table  mover kill in cleanup: finished at the restart"$'\n'
else table="$table  mover kill in cleanup: missed (the job had ended), restart only"$'\n'; fi

# After the move and a restart: listed as moved, and undo brings it back.
stop
start
l=$(call GET /appmove/list)
expect "listed as movable" "$(get "$l" 0.canMove)" false "$l"
contains "listed as moved" "$(get "$l" 0.why)" "已经搬到 D:\\AppMove"
u=$(call POST /appmove/undo)
contains "undo" "$(get "$u" message)" "已搬回"
[ -d "$appHost" ] && [ ! -L "$appHost" ] || fail "undo left no folder at the old path: $u"
expect "source bytes after undo" "$(treeSum "$appHost")" "$appSum" "$u"
[ ! -e "$dstHost" ] || fail "copy left on D: after undo"
echo "ok: mover"

# ---- a damaged start-up record file ---------------------------------------------------------------
printf '[{"scope":"HKCU","name":"Helper","command":"C:\\\\Tools\\\\hel' >"$data/startup-backup.json"
damaged=$(cat "$data/startup-backup.json")
s=$(call GET /startup)
contains "damage shown" "$(get "$s" damaged)" "startup-backup.json 已损坏，原文件原样留在 "
contains "the cut record named" "$(get "$s" damaged)" "读不出、只在副本里的 1 条：Helper。"
aside=$(ls "$data" | grep '^startup-backup.json.damaged-' | head -n1)
[ -n "$aside" ] || fail "no kept copy: $(ls "$data")"
expect "kept copy" "$(cat "$data/$aside")" "$damaged" "$s"
t=$(call POST /startup/toggle '{"scope":"HKCU","name":"Other","enabled":false}')
contains "disable after the damage" "$(get "$t" message) $t" 已禁用
expect "kept copy after the disable" "$(cat "$data/$aside")" "$damaged" "$t"
contains "fresh records" "$(cat "$data/startup-backup.json")" '"name": "Other"'
s=$(call GET /startup)
contains "shown while the copy lies there" "$(get "$s" damaged)" "$aside"
rm "$data/$aside"
s=$(call GET /startup)
[ "$(get "$s" damaged)" = "<none>" ] || fail "still shown after the copy went: $s"
echo "ok: damaged start-up records"

stop
printf 'kill table (%s MB files):\n%s' "$mb" "$table"
echo "PASS"
