#!/usr/bin/env bash
# Seeds of the Defender query's output and of its time texts, in the shapes PowerShell prints.
set -euo pipefail
dir=$1
printf '%s\r\n' 'WARNING: slow' '{"ok":true,"rt":true,"av":true,"as":true,"sig":"1.403.1200.0","sigAt":"\/Date(1700000000000)\/","age":3,"tamper":true,"mode":"Normal","qs":"","qe":"2024/3/5 10:20:30","threats":null}' 'PS C:\>' > "$dir/status"
printf '%s' '{"ok":true,"threats":[{"name":"Trojan:Win32/X","path":"file:_C:\\a.exe","time":"2024-03-05 10:20"},{"name":" ","path":"","time":""}]}' > "$dir/threats"
printf '%s' '{"ok":false}' > "$dir/absent"
printf '%s' '0001-01-01T00:00:00Z' > "$dir/zero-time"
printf '%s' '/Date(-62135596800000)/' > "$dir/date-ms"
printf '%s\r\n' 'Scan starting...' '-----' 'Scan finished.' '===' > "$dir/scan-log"
