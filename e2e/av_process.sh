#!/usr/bin/env bash
# Process-level check of the antivirus routes through the real binary: a path scan of a seeded
# folder is polled to its end, its finding is quarantined, refused a restore while its place is
# taken, then restored and trusted; the activity log has the scan and the restore, and after a
# restart the history still lists the scan. Every failing step says why.
# Usage: e2e/av_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch av "${1:?binary}"

# A text rule of the engine's own, so the sample carries no real malware pattern.
mkdir -p "$dir/h/av" "$dir/seed/sub"
printf '[{"id":"e2e","name":"测试样本","value":"veltrane-e2e-marker","score":90}]' >"$dir/h/av/rules.json"
echo clean >"$dir/seed/ok.txt"
echo "x veltrane-e2e-marker x" >"$dir/seed/sub/bad.txt"
sum=$(sha256sum "$dir/seed/sub/bad.txt" | cut -d' ' -f1)
seed=$(win "$dir/seed") bad=$(win "$dir/seed/sub/bad.txt")

start
r=$(call POST /av/scan "$(body mode custom path "$seed")")
id=$(get "$r" id)
[[ $id == av* ]] || fail "scan not started: $r"
poll "/av/progress?id=$id" done true
p=$reply
expect "scan stage" "$(get "$p" stage)" 已完成 "$p"
expect "files scanned" "$(get "$p" scanned)" 2 "$p"
expect "findings" "$(get "$p" threats)" 1 "$p"
expect "finding path" "$(get "$p" threats.0.path)" "$bad" "$p"
expect "finding name" "$(get "$p" threats.0.name)" 测试样本 "$p"
expect "finding sha256" "$(get "$p" threats.0.sha256)" "$sum" "$p"

q=$(call POST /av/quarantine "$(body path "$bad" rule 测试样本 level malware)")
qid=$(get "$q" id) store=$(get "$q" store)
[[ $qid == q* ]] || fail "quarantine refused: $q"
[ ! -e "$dir/seed/sub/bad.txt" ] || fail "the quarantined file is still in place"
[ -f "$dir/h/av/quarantine/$store" ] || fail "no stored file $store: $(ls -la "$dir/h/av/quarantine" 2>&1)"
expect "stored file sha256" "$(sha256sum "$dir/h/av/quarantine/$store" | cut -d' ' -f1)" "$sum" "$q"
l=$(call GET /av/quarantine)
expect "quarantine count" "$(get "$l" count)" 1 "$l"

echo other >"$dir/seed/sub/bad.txt"
r=$(call POST /av/quarantine/restore "$(body id "$qid")")
expect "restore onto a taken place" "$(get "$r" error)" 原位置已经有同名文件，先处理掉再还原 "$r"
expect "the other file" "$(cat "$dir/seed/sub/bad.txt")" other "$r"
rm "$dir/seed/sub/bad.txt"
r=$(call POST /av/quarantine/restore "$(body id "$qid")")
expect "restore" "$(get "$r" message)" "已还原到 $bad，并加入白名单" "$r"
expect "restored sha256" "$(sha256sum "$dir/seed/sub/bad.txt" | cut -d' ' -f1)" "$sum" "$r"
a=$(call GET /av/allow)
expect "trusted path" "$(get "$a" items.0.path)" "$bad" "$a"
expect "trust note" "$(get "$a" items.0.note)" 隔离区还原后自动信任 "$a"

logs=$(call GET "/tools/logs?n=20")
for want in "扫描|目录扫描：$seed" "隔离区|已还原并加入白名单：$bad"; do
  python3 -c '
import json, sys
items = json.loads(sys.argv[1])["items"] or []
sys.exit(0 if sys.argv[2] in [e["kind"] + "|" + e["text"] for e in items] else 1)' "$logs" "$want" ||
    fail "activity log lacks '$want': $logs"
done
stop

start
h=$(call GET "/av/history?n=5")
expect "history entries" "$(get "$h" items)" 1 "$h"
expect "history root" "$(get "$h" items.0.root)" "$seed" "$h"
expect "history mode" "$(get "$h" items.0.mode)" path "$h"
expect "history malware" "$(get "$h" items.0.malware)" 1 "$h"
s=$(call GET /av/status)
expect "last result after restart" "$(get "$s" lastResult)" "扫描 2 个文件，发现 1 个威胁、0 个可疑" "$s"
stop
echo "av process check: ok"
