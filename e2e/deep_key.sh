#!/usr/bin/env bash
# A key 100,000 levels deep written into the user's hive file between runs (any program of the user
# can): the server starts, the first registry write (the autostart switch) answers and the server
# lives, the file is kept aside as it was and the reply names the copy. The program has no route
# that imports .reg files, so the refusal of a deep script is covered by the unit tests alone.
# Usage: e2e/deep_key.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch deepkey "${1:?binary}"
alive() { kill -0 "$pid" 2>/dev/null || fail "$1: the server died"; }

# A first run makes the user's hive file through the switch.
start
for on in true false; do call POST /autostart "{\"enabled\":$on}" >/dev/null; done
stop
reg=$XDG_STATE_HOME/veltrane/registry
hive=$(ls "$reg"/HKU.*.reg 2>/dev/null | head -n1)
[ -n "$hive" ] || fail "no user hive in $reg"
sid=${hive##*/HKU.}
sid=${sid%.reg}
python3 - "$hive" "$sid" <<'PY'
import sys
hive, sid = sys.argv[1], sys.argv[2]
with open(hive, 'a', encoding='utf-8') as f:
    f.write('[HKEY_USERS\\%s\\Software\\Deep\\%s]\n"x"=dword:00000001\n\n' % (sid, '\\'.join(['d'] * 100000)))
PY
before=$(sha256sum <"$hive")

start
alive start-up
r=$(call POST /autostart '{"enabled":true}')
alive "the first write"
[ "$(get "$r" enabled)" = true ] || fail "the switch did not turn on: ${r:0:400}"
notice=$(get "$r" damaged)
case $notice in *"超过 512 层"*".damaged-"*) ;; *) fail "no damage notice: ${r:0:400}" ;; esac
copies=("$hive".damaged-*)
[ "${#copies[@]}" = 1 ] && [ -f "${copies[0]}" ] || fail "not one kept copy: ${copies[*]}"
[ "$(sha256sum <"${copies[0]}")" = "$before" ] || fail "the kept copy is not the file as it was"
[ "$(stat -c %s "$hive")" -lt 10000 ] || fail "the deep key was written back: $(stat -c %s "$hive") bytes"
grep -q 'CurrentVersion\\Run\]' "$hive" || fail "the rest of the hive was not written afresh"
r=$(call GET /autostart)
[ "$(get "$r" enabled)" = true ] || fail "the switch did not stay on: ${r:0:400}"
echo "ok: a 100,000-level key in the user's hive: kept aside (${copies[0]##*/}), the switch answers: $notice"

# Across a restart the hive reads clean and the notice stays while the copy lies there.
stop
start
r=$(call POST /autostart '{"enabled":false}')
alive restart
[ "$(get "$r" enabled)" = false ] || fail "the switch did not turn off after a restart: ${r:0:400}"
[ "$(get "$r" damaged)" = "$notice" ] || fail "the notice changed after a restart: ${r:0:400}"
rm "${copies[0]}"
r=$(call GET /autostart)
[ "$(get "$r" damaged)" = "<none>" ] || fail "the notice outlived the copy: ${r:0:400}"
stop
echo "deep key: ok"
