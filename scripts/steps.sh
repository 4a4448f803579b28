# Sourced by scripts/test.sh: timed steps and scripts run side by side.
steps_started=$SECONDS
steps_times=()

steps_cpu=()

# cpu_now: the CPU seconds this shell's waited-for children have used so far (user + system).
# times runs in this shell (a command substitution would ask a subshell with no children).
children_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu_now=$(tail -n 1 "$f" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] } printf "%d", s }')
  rm -f "$f"
}

# step NAME COMMAND...: runs the command; its wall time and CPU seconds go into the summary. A
# failure ends the run (set -e) after saying which step failed.
step() {
  local name=$1 t0=$SECONDS rc=0 c0
  children_cpu
  c0=$cpu_now
  shift
  echo "== $name"
  "$@" || rc=$?
  children_cpu
  local cpu=$((cpu_now - c0))
  steps_cpu+=("$name $cpu")
  steps_times+=("$(printf '%-10s %5d s %7d cpu-s' "$name" $((SECONDS - t0)) "$cpu")")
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
  echo "== wall times and CPU seconds"
  printf '   %s\n' "${steps_times[@]}"
  children_cpu
  printf '   %-10s %5d s %7d cpu-s\n' total $((SECONDS - steps_started)) "$cpu_now"
  steps_budget
}

# Each step's CPU seconds against .ci/budget ("step seconds" lines, measured on two cores): a step
# that grew past its budget is named, so each landing shows its cost. Never fails the run.
steps_budget() {
  local budget=${STEPS_BUDGET:-.ci/budget} line name cpu want over=0 cores
  [ -f "$budget" ] || return 0
  for line in "${steps_cpu[@]}"; do
    name=${line% *} cpu=${line#* }
    want=$(awk -v n="$name" '$1 == n { print $2 }' "$budget")
    [ -n "$want" ] || continue
    if [ "$cpu" -gt "$want" ]; then
      printf '   budget: %s used %d cpu-s, over its %d (+%d%%)\n' "$name" "$cpu" "$want" $(((cpu - want) * 100 / want))
      over=1
    fi
  done
  # Wider runs wait less but spend more: parallel jobs contend for caches and poll each other.
  cores=$(nproc)
  if [ "$over" = 1 ] && [ "$cores" -gt 2 ]; then
    printf '   budget: set on two cores; this run had %d, which spends more CPU seconds for the same work\n' "$cores"
  fi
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
