#!/usr/bin/env bash
# Process-level check of the start order through the real binary: with the engine's store load held
# (the test build's VELTRANE_TEST_AV_HOLD), the page and the API answer, the status says the engine
# is loading, a scan waits for the store instead of reporting a clean result, a store job is refused
# with the reason, and a second copy still hands over; once the hold is lifted the status is ready
# with the whole store and the waiting scan finds the file the store names.
# Usage: e2e/av_load_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch avload "${1:?binary}"

mkdir -p "$dir/h/av" "$dir/seed"
echo "held-load sample" >"$dir/seed/bad.bin"
sum=$(sha256sum "$dir/seed/bad.bin" | cut -d' ' -f1)
printf 's\t%s\t%s\tTest.Held\t\n' "$sum" "$(stat -c %s "$dir/seed/bad.bin")" >"$dir/h/av/hashes.tsv"
export VELTRANE_TEST_AV_HOLD=$dir/hold

start
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$base/")
expect "the page while loading" "$code" 200 ""
s=$(call GET /av/status)
expect "status while loading" "$(get "$s" loading)" true "$s"
expect "store while loading" "$(get "$s" hashCount)" 0 "$s"

r=$(call POST /av/scan "$(body mode custom path "$(win "$dir/seed")")")
id=$(get "$r" id)
[[ $id == av* ]] || fail "scan not started: $r"
poll "/av/progress?id=$id" stage 等待病毒库加载 100
p=$reply
expect "scan stage while loading" "$(get "$p" stage)" 等待病毒库加载 "$p"

u=$(call POST /av/db/update '{}')
expect "store update while loading" "$(get "$u" error)" 病毒库正在加载，请稍候再试 "$u"

# The second copy needs nothing of the engine to hand over: with the first copy's load still held
# it ends at once (a copy that loaded its own stores first would wait for the hold).
rc=0; VELTRANE_TEST_ADDR=127.0.0.1:$port timeout 60 "$bin" >"$dir/second.out" 2>&1 || rc=$?
expect "second copy's exit" "$rc" 0 "$(tail -n 5 "$dir/second.out")"
! grep -q "端口已被其他程序占用" "$dir/second.out" || fail "second copy did not hand over: $(tail -n 5 "$dir/second.out")"

# Still waiting, after all of the above, for as long as the load is held.
p=$(call GET "/av/progress?id=$id")
expect "scan done while loading" "$(get "$p" done)" false "$p"
touch "$dir/hold"
poll /av/status loading false 300
s=$reply
expect "status after the load" "$(get "$s" loading)" false "$s"
expect "store after the load" "$(get "$s" hashCount)" 1 "$s"
poll "/av/progress?id=$id" done true 600
p=$reply
expect "scan stage" "$(get "$p" stage)" 已完成 "$p"
expect "findings" "$(get "$p" threats)" 1 "$p"
expect "finding name" "$(get "$p" threats.0.name)" Test.Held "$p"
stop
echo "PASS av_load_process"
