#!/usr/bin/env bash
# Seeds of the threat-intelligence backend's replies; the first byte picks the HTTP status.
set -euo pipefail
dir=$1
printf '%s' 'a{"code":0,"msg":"ok","data":{"accepted":1,"merged":2,"invalid":3,"rejected":4,"reject_reason":"r"}}' > "$dir/report"
printf '%s' 'a{"code":0,"data":{"items":[{"sha256":"ABC","verdict":"malicious","risk_score":90,"virus_name":"x","queued":true,"queue_status":1},{"sha256":"abc"}]}}' > "$dir/verdicts"
printf '%s' 'e{"code":429,"msg":""}' > "$dir/limited"
printf '%s' 'f<html>down</html>' > "$dir/html"
printf '%s' 'a{"code":"0","data":{"accepted":1e30,"items":null}}' > "$dir/mismatch"
