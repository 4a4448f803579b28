#!/usr/bin/env bash
# Seeds of the device backend's replies: the shapes the backend sends.
set -euo pipefail
dir=$1
printf '%s' '{"code":0,"msg":"","data":{"uid":42,"configVersion":1e6,"user":{"username":"a"},"entitlement":{"plan":"p"}}}' > "$dir/attach"
printf '%s' '{"code":0,"data":{"version":"v1","items":{"ti_report":"off","n":[1,{"x":null}]}}}' > "$dir/config"
printf '%s' '{"code":0,"data":{"items":[{"title":"t","body":"b"},"x",null]}}' > "$dir/notice"
printf '%s' '{"code":7,"msg":" ","data":null}' > "$dir/refused"
