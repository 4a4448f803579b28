#!/usr/bin/env bash
# Seeds of the update scripts' output, in the shapes PowerShell prints.
set -euo pipefail
dir=$1
printf '%s' '{"osVersion":"Microsoft Windows 10 Pro 10.0.19045","osBuild":"19045","hotfix":[{"id":"KB5032189","description":"Security Update","installed":"2023-11-15"}],"autoUpdateDisabled":false}' > "$dir/hotfix"
printf '%s' '{"ok":true,"skipped":false,"count":2,"updates":[{"title":"a","kb":"KB1","severity":"Critical","sizeMB":0.04},{"title":"b","kb":"","severity":"","sizeMB":0.06}]}' > "$dir/pending"
printf '%s' '{"ok":true,"skipped":true,"count":0,"updates":[],"note":"off"}' > "$dir/skipped"
printf '%s' '{"ok":false,"error":"0x8024402C"}' > "$dir/failed"
