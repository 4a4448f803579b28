#!/usr/bin/env bash
# The user's stored state is the user's alone, through the real binary under the usual umask 022: a
# data folder and a file an older run left open to all are tightened at start; after a scan, a
# quarantine, a clean and a setting change every folder below the data and state folders is 0700 and
# every file (the process log too) 0600, and another uid can read none of them. Then the organiser's
# undo on a full data disk puts all 30 files back, and after a restart that batch is not offered
# again. The data folder is a small file system of its own in a private mount namespace.
# Usage: e2e/stored_private.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/scratch_env.sh"
in_mount_namespace "$0" "$@"
source "$(dirname "$0")/server_scratch.sh"
server_scratch private "${1:?binary}"
need curl setpriv python3
trap 'rc=$?; trap - ERR; set +e; kill_ours TERM "$pid" $reap; on_failure_show_logs $rc "$dir"; umount "$dir/h" 2>/dev/null; remove_dir "$dir"' EXIT
umask 022
mount -t tmpfs -o size=8m,mode=0755 tmpfs "$dir/h" || fail "cannot mount a small file system on $dir/h"
state=$XDG_STATE_HOME/veltrane
desk=$HOME/Desktop
mkdir -p "$desk" "$dir/seed" "$dir/h/old" "$dir/h/av"
echo '{}' >"$dir/h/old/left.json"
printf '[{"id":"e2e","name":"测试样本","value":"veltrane-e2e-marker","score":90}]' >"$dir/h/av/rules.json"
echo "x veltrane-e2e-marker x" >"$dir/seed/bad.txt"
[ "$(stat -c %a "$dir/h/old/left.json")" = 644 ] || fail "the umask did not give 0644"

# ---- a few acts, then every stored entry is the user's alone -------------------------------------------------
start
r=$(call POST /av/scan "$(body mode custom path "$(win "$dir/seed")")")
id=$(get "$r" id)
[[ $id == av* ]] || fail "scan not started: $r"
poll "/av/progress?id=$id" done true
echo tool >"$desk/tool.exe"
q=$(call POST /av/quarantine "$(body path "$(win "$desk/tool.exe")" rule t level malware)")
[ ! -e "$desk/tool.exe" ] || fail "not quarantined: $q"
echo junk >"$dir/t/junk.tmp"
r=$(call POST /clean/run '{"keys":["usertemp"]}')
poll "/clean/progress?id=$(get "$r" id)" done true
r=$(call POST /autoclean/set '{"enabled":true,"time":"3:5"}')
expect "setting saved" "$(get "$r" enabled)" true "$r"

log=$(ls "$dir"/t/Veltrane*.log) || fail "no process log"
[ -d "$state" ] || fail "no state folder at $state"
checked=0
# The recycle bin's files go back to the user as they came; its folders are the user's.
while IFS= read -r line; do
  kind=${line%% *} rest=${line#* } mode=${rest%% *} path=${rest#* }
  case $kind in
    d) want=700 ;;
    f) want=600; [[ $path == "$state/RecycleBin/"* ]] && continue ;;
    *) fail "$path: a $kind among the stored state" ;;
  esac
  expect "mode of $path" "$mode" "$want" "$line"
  if [ "$kind" = f ] && setpriv --reuid 12345 --regid 12345 --clear-groups cat "$path" >/dev/null 2>&1; then
    fail "another uid read $path"
  fi
  checked=$((checked + 1))
done < <(find "$dir/h" "$state" "$log" -printf '%y %m %p\n')
for f in "$dir/h/activity.jsonl" "$dir/h/old/left.json" "$state/tasks"; do
  [ -e "$f" ] || fail "$f is missing: the acts did not reach it"
done
[ "$checked" -ge 15 ] || fail "only $checked entries checked"
echo "ok: $checked stored entries the user's alone"

# ---- the organiser's undo on a full data disk, then a restart ---------------------------------------------
python3 - "$desk" "$dir/paths.json" <<'EOF'
import json, os, sys
desk, out = sys.argv[1], sys.argv[2]
paths = []
for i in range(30):
    name = 'f%02d.txt' % i
    open(os.path.join(desk, name), 'w').write('file %d\n' % i)
    paths.append('C:' + os.path.join(desk, name).replace('/', '\\'))
json.dump({'paths': paths}, open(out, 'w'))
EOF
r=$(curl -s -X POST "$api/deskorg/apply" --data-binary @"$dir/paths.json")
expect "organised" "$(get "$r" moved)" 30 "$r"
dd if=/dev/zero of="$dir/h/filler" bs=64k 2>/dev/null || true
u=$(call POST /deskorg/undo)
expect "moved back on a full disk" "$(get "$u" moved)" 30 "$u"
expect "undo errors" "$(get "$u" errors)" 1 "$u"
[[ $(get "$u" errors.0) == 撤销日志写入失败：*磁盘空间不足。 ]] || fail "undo error: $u"
expect "desktop after undo" "$(find "$desk" -maxdepth 1 -name 'f*.txt' | wc -l)" 30 "$u"
s=$(call GET /deskorg/scan)
expect "offered again in this run" "$(get "$s" lastBatch)" "<none>" "$s"
stop
start
s=$(call GET /deskorg/scan)
expect "offered again after a restart" "$(get "$s" lastBatch)" "<none>" "$s"
u=$(call POST /deskorg/undo)
[[ $u == *没有可撤销的整理记录* ]] || fail "undo after the restart: $u"
rm -f "$dir/h/filler"
stop
echo "ok: an undo that could not be written down is not offered again"
