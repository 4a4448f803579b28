# Sourced by the process-level tests. scratch_env DIR points every per-user folder the program, its
# tools and the browser might write into inside DIR, so no test touches the real user's home or
# state: HOME, the XDG folders, TMPDIR (DIR/t, which also holds the process log) and VELTRANE_HOME
# (DIR/h). VELTRANE_FENCE roots the fence at the sourcing script: the program may act only on
# processes the script started, and machine-wide files go below the state folder. A stand-in xdg-open first on PATH records what would have been opened in DIR/opened.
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
