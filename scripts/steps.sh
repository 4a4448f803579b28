# Sourced by scripts/test.sh: timed steps and scripts run side by side.
steps_started=$SECONDS
steps_times=()

# step NAME COMMAND...: runs the command; its wall time goes into the summary. A failure ends the run
# (set -e) after saying which step failed.
step() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  steps_times+=("$(printf '%-10s %5d s' "$name" $((SECONDS - t0)))")
  if [ "$rc" != 0 ]; then
    echo "== $name failed (exit $rc)"
    steps_summary
    return "$rc"
  fi
}

# quiet COMMAND...: the command's output only when it fails.
quiet() {
  local out rc=0
  out=$(mktemp)
  "$@" >"$out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || cat "$out"
  rm -f "$out"
  return "$rc"
}

steps_summary() {
  echo "== wall times"
  printf '   %s\n' "${steps_times[@]}"
  printf '   %-10s %5d s\n' total $((SECONDS - steps_started))
}

# run_scripts JOBS LOGDIR BINARY SCRIPT...: runs `bash SCRIPT BINARY` for each script, at most JOBS
# at once, each into LOGDIR/<name>.log. One line per script as it ends; the whole log of each that
# failed. Fails when any failed.
run_scripts() {
  local jobs=$1 logs=$2 bin=$3
  shift 3
  mkdir -p "$logs"
  local -A name_of=() start_of=()
  local failed=() running=0 pid rc name
  finish() {
    rc=0
    wait -n -p pid || rc=$?
    name=${name_of[$pid]}
    running=$((running - 1))
    if [ "$rc" = 0 ]; then
      printf 'ok    %-20s %4d s\n' "$name" $((SECONDS - ${start_of[$pid]}))
    else
      printf 'FAIL  %-20s %4d s (exit %d)\n' "$name" $((SECONDS - ${start_of[$pid]})) "$rc"
      sed 's/^/    /' "$logs/$name.log"
      failed+=("$name")
    fi
  }
  for script in "$@"; do
    [ "$running" -lt "$jobs" ] || finish
    name=$(basename "$script" .sh)
    bash "$script" "$bin" >"$logs/$name.log" 2>&1 &
    name_of[$!]=$name
    start_of[$!]=$SECONDS
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do finish; done
  [ ${#failed[@]} = 0 ] || { echo "failed: ${failed[*]}"; return 1; }
}
