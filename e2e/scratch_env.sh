# Sourced by the process-level tests. scratch_env DIR points every per-user folder the program, its
# tools and the browser might write into inside DIR, so no test touches the real user's home or
# state: HOME, the XDG folders, TMPDIR (DIR/t, which also holds the process log) and VELTRANE_HOME
# (DIR/h). VELTRANE_FENCE roots the fence at the sourcing script: the program may act only on
# processes the script started, and machine-wide files go below the state folder. A stand-in
# xdg-open first on PATH records what would have been opened in DIR/opened.
scratch_env() {
  local d=$1
  mkdir -p "$d/t" "$d/h" "$d/bin" "$d/home" "$d/xdg/config" "$d/xdg/data" "$d/xdg/state" "$d/xdg/cache" "$d/xdg/run"
  chmod 700 "$d/xdg/run"
  export HOME=$d/home TMPDIR=$d/t VELTRANE_HOME=$d/h
  export XDG_CONFIG_HOME=$d/xdg/config XDG_DATA_HOME=$d/xdg/data XDG_STATE_HOME=$d/xdg/state
  export XDG_CACHE_HOME=$d/xdg/cache XDG_RUNTIME_DIR=$d/xdg/run
  export VELTRANE_FENCE=$$
  printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$d" >"$d/bin/xdg-open"
  chmod +x "$d/bin/xdg-open"
  export PATH=$d/bin:$PATH
}

# kill_ours SIGNAL PID...: sends SIGNAL to each PID that is still one of this script's processes (a
# descendant of this shell). Once a process has ended and been reaped its pid goes to the next new
# process, and with pid_max at 32768 a busy machine comes round to it in seconds: a kill of a helper
# that already ended must never reach whatever has its number now (another test's server or browser).
kill_ours() {
  local sig=$1 p
  shift
  for p in "$@"; do
    # One that ends between the two is reaped by this shell on its own: not a failure.
    if [ -n "$p" ] && is_ours "$p"; then kill "-$sig" "$p" 2>/dev/null || true; fi
  done
  return 0
}
# is_ours PID: true when PID descends from this shell.
is_ours() {
  local p=$1 s i
  for ((i = 0; i < 64 && p > 1; i++)); do
    { read -r s <"/proc/$p/stat"; } 2>/dev/null || return 1
    s=${s##*) }  # the fields after "pid (name) ": state, parent, ...
    p=${s#* }
    p=${p%% *}
    [ "$p" = "$$" ] && return 0
  done
  return 1
}

# scratch_dir NAME: a fresh folder for one run, in TMPDIR (else /tmp), never beside the binary: the
# build folder may be read-only, and where it lies must not matter.
scratch_dir() { mktemp -d "${TMPDIR:-/tmp}/veltrane-$1.XXXXXX"; }

# Each run listens on a loopback port of its own: the test build takes VELTRANE_TEST_ADDR, port 0
# being any free one, and prints "Veltrane <version> (<edition>)：http://<address>/" once it serves.
# listen_addr OUT PID [FROM] waits for that line in OUT (read from byte FROM on) and sets port and
# base; it fails as soon as PID has ended, or after 60 s.
listen_addr() {
  local out=$1 p=$2 from=${3:-0} got
  for _ in $(seq 600); do
    got=$(tail -c +"$((from + 1))" "$out" 2>/dev/null | sed -n 's|^Veltrane .*：http://127\.0\.0\.1:\([0-9][0-9]*\)/$|\1|p' | head -n1)
    if [ -n "$got" ]; then
      port=$got base=http://127.0.0.1:$got
      return 0
    fi
    kill -0 "$p" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# first_line FILE [TRIES]: the first line a background child writes to FILE, once there is one;
# looked for every 0.1 s, at most TRIES times (100). A background child's redirection is opened in
# the child, so FILE may not exist yet: that counts as no line, not as a failure.
first_line() {
  local i line
  for ((i = 0; i < ${2:-100}; i++)); do
    line=$(head -n1 "$1" 2>/dev/null || true)
    [ -n "$line" ] && { printf '%s\n' "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# start_display DIR: a virtual 1600x1000 X display of its own (the X server takes the first free
# number itself, so runs side by side never meet), with its authority file in DIR; sets DISPLAY,
# XAUTHORITY and display_pid. stop_display ends it.
start_display() {
  local d=$1 cookie n=
  cookie=$(mcookie)
  : >"$d/xauth"
  xauth -q -f "$d/xauth" add :0 . "$cookie"
  : >"$d/display.no"
  Xvfb -displayfd 3 -auth "$d/xauth" -nolisten tcp -screen 0 1600x1000x24 3>"$d/display.no" >"$d/xvfb.out" 2>&1 &
  display_pid=$!
  for _ in $(seq 300); do
    n=$(head -n1 "$d/display.no")
    [ -n "$n" ] && break
    kill -0 "$display_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$n" ] || { tail -n 20 "$d/xvfb.out"; return 1; }
  # The server reads every cookie in its file whatever display it names; clients look theirs up.
  xauth -q -f "$d/xauth" add ":$n" . "$cookie"
  export DISPLAY=:$n XAUTHORITY=$d/xauth
}
# window_sized WxH: the id of the first window of that size on the display, or nothing. A window
# that goes while the tree is read (the toolkit's passing windows at start) fails that read; it
# counts as none found yet.
window_sized() { { xwininfo -root -tree 2>/dev/null || true; } | awk -v s="$1" '$0 ~ " " s "\\+" {print $1; exit}'; }
stop_display() {
  [ -n "${display_pid:-}" ] || return 0
  kill_ours TERM "$display_pid"
  wait "$display_pid" 2>/dev/null || true
  display_pid=
  unset DISPLAY XAUTHORITY
}

# remove_dir DIR: the scratch folder goes, even while a child the program left (a web process)
# still writes its last cache files into it.
remove_dir() {
  for _ in $(seq 50); do rm -rf "$1" 2>/dev/null && return 0; sleep 0.1; done
  rm -rf "$1"
}

# show_logs DIR: the end of every log below DIR (what the program, the display, the windows and
# the helpers printed, and the program's process log), each under its name. The exit traps call it
# when the test fails, before the folder goes, so a failure carries what explains it.
show_logs() {
  local f n=0
  while IFS= read -r -d '' f; do
    [ -s "$f" ] || continue
    n=$((n + 1))
    [ "$n" -le 40 ] || { echo "--- (more logs left out)"; break; }
    echo "--- ${f#"$1"/} (its last 30 lines)"
    tail -n 30 "$f" | cut -c1-500
  done < <(find "$1" -xdev -type f \( -name '*.out' -o -name '*.err' -o -name '*.log' -o -name out \) -print0 2>/dev/null | sort -z)
}

# on_failure_show_logs RC DIR: show_logs DIR when RC, an exit trap's first $?, says the test failed.
on_failure_show_logs() { [ "$1" = 0 ] || { echo "=== logs of the failed test"; show_logs "$2"; }; }

# fail_on_error: a command that fails outside a check ends the test through fail, naming it,
# rather than silently through set -e.
fail_on_error() { trap 'fail "line $LINENO: $BASH_COMMAND (exit $?)"' ERR; }

# need TOOL...: a missing tool fails the test, naming it.
need() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null || { echo "FAIL: $t is missing"; exit 1; }; done
}

# two_drive_profile M SID TEMP [EXE]: M/machine.json for a fake machine of user u with drives C:
# (M/c) and D: (M/d), the usual profile folders, TEMP and TMP set to TEMP, and the program's own
# Windows path EXE when given.
two_drive_profile() {
  python3 - "$@" <<'PY'
import json, sys
m, sid, temp = sys.argv[1:4]
U = 'C:\\Users\\u'
env = {'USERPROFILE': U, 'APPDATA': U + '\\AppData\\Roaming', 'LOCALAPPDATA': U + '\\AppData\\Local',
       'TEMP': temp, 'TMP': temp, 'VELTRANE_HOME': U + '\\AppData\\Local\\Veltrane', 'USERNAME': 'u',
       'SystemDrive': 'C:', 'SystemRoot': 'C:\\Windows', 'windir': 'C:\\Windows', 'ProgramData': 'C:\\ProgramData',
       'ALLUSERSPROFILE': 'C:\\ProgramData', 'ProgramFiles': 'C:\\Program Files', 'PUBLIC': 'C:\\Users\\Public'}
profile = {'mounts': {'C:\\': 'c', 'D:\\': 'd'}, 'drives': [{'letter': 'C', 'type': 'fixed'}, {'letter': 'D', 'type': 'fixed'}],
           'env': env, 'userName': 'u', 'userSid': sid, 'computerName': 'E2EPC', 'searchPath': []}
if len(sys.argv) > 4:
    profile['exePath'] = sys.argv[4]
json.dump(profile, open(m + '/machine.json', 'w'))
PY
}

# uninstall_entry M NAME LOCATION SIZE_KB [LINES]: the machine's HKLM file holding one uninstall
# entry of NAME installed at the Windows path LOCATION (an App.exe there as its icon), by Contoso,
# then the registry file lines LINES.
uninstall_entry() {
  python3 - "$@" <<'PY'
import sys
m, name, loc, size = sys.argv[1:5]
esc = loc.replace('\\', '\\\\')
key = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\' + name
open(m + '/state/registry/HKLM.reg', 'w').write(
    'Windows Registry Editor Version 5.00\n\n[' + key + ']\n"DisplayName"="' + name + '"\n"InstallLocation"="' + esc +
    '"\n"DisplayIcon"="' + esc + '\\\\' + name + '.exe"\n"Publisher"="Contoso"\n"EstimatedSize"=dword:' +
    format(int(size), '08x') + '\n' + (sys.argv[5] if len(sys.argv) > 5 else ''))
PY
}

# in_mount_namespace "$0" "$@": the script runs again, once, in a private mount namespace of its
# own, so its mounts vanish with it.
in_mount_namespace() {
  [ -n "${VELTRANE_MOUNT_NS:-}" ] && return 0
  command -v unshare >/dev/null || { echo "FAIL: unshare (util-linux) is missing"; exit 1; }
  VELTRANE_MOUNT_NS=1 exec unshare -m --propagation private bash "$@"
}
