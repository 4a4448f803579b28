#!/usr/bin/env bash
# Seeds of the JSON reader: the values of the Go-compatibility table, one file each.
set -euo pipefail
dir=$1
i=0
cut -f4 base/testdata/json/golden.txt | while IFS= read -r line; do
  i=$((i + 1)); printf '%s' "$line" > "$dir/golden$i.json"
done
