#!/usr/bin/env bash
# Seeds of the registry script reader: keys at the depth limit and one past it, in both headers.
set -euo pipefail
dir=$1
deep() { local i p=; for ((i = 0; i < $1; i++)); do p+='\d'; done; printf '%s' "$p"; }
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER%s]\r\n"v"=dword:00000001\r\n' "$(deep 512)" >"$dir/depth512"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_USERS\\S-1%s]\r\n;mtime=1\r\n@="x"\r\n[HKEY_CURRENT_USER\\A]\r\n' "$(deep 513)" >"$dir/depth513"
printf 'REGEDIT4\n\n[-HKEY_LOCAL_MACHINE%s]\n' "$(deep 600)" >"$dir/deepremove"
