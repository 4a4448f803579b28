# Sourced by scripts/test.sh: timed steps and scripts run side by side.
steps_started=$SECONDS
steps_times=()
steps_cpu=()

# steps_reaper "$0" "$@": runs the calling script again as a child subreaper (prctl
# PR_SET_CHILD_SUBREAPER, kept across exec; perl is on every Debian machine). A process whose parent
# ends before it (the browser's renderers and helpers) is then handed to this shell, which reaps it,
# and its CPU seconds count in the step that started it instead of vanishing with init: without
# this a browser run showed a third of what it used.
steps_reaper() {
  local nr
  [ -z "${STEPS_REAPER:-}" ] || return 0
  case $(uname -m) in x86_64) nr=157 ;; aarch64) nr=167 ;; *) return 0 ;; esac
  command -v perl >/dev/null || return 0
  export STEPS_REAPER=1
  exec perl -e 'syscall(shift, 36, 1, 0, 0, 0) == 0 or warn "prctl: $!\n"; exec @ARGV or die "exec: $!\n"' \
    "$nr" bash "$@"
}

# times_cpu FILE: the CPU seconds (user + system) on the children's line of what `times` wrote.
times_cpu() { tail -n 1 "$1" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] } printf "%d", s }'; }

# cpu_now: the CPU seconds this shell's waited-for children have used so far (user + system).
# times runs in this shell (a command substitution would ask a subshell with no children).
children_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu_now=$(times_cpu "$f")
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

# step_bg NAME COMMAND...: starts a step beside the next step_bg ones; its output waits in a log
# until steps_wait prints it. For a step that leaves a core idle (the unit tests' tail) beside one
# that fills it. Its CPU seconds are those of its own children; no plain step may run before
# steps_wait, or it would count the ones that end during it.
steps_bg=()
step_bg() {
  local name=$1 log
  shift
  echo "== $name (side by side with the next, output when it ends)"
  log=$(mktemp)
  (
    t0=$SECONDS rc=0
    "$@" >"$log" 2>&1 || rc=$?
    times >"$log.times"
    echo "$rc $((SECONDS - t0))" >"$log.rc"
  ) &
  steps_bg+=("$name $! $log")
}

# steps_wait: waits for every step_bg step in the order they started, prints each one's output and
# adds it to the summary; fails (after the summary) when any of them failed.
steps_wait() {
  local entry name pid log rc=0 src secs cpu
  for entry in "${steps_bg[@]}"; do
    read -r name pid log <<<"$entry"
    wait "$pid" || true
    echo "== $name"
    cat "$log"
    read -r src secs <"$log.rc" 2>/dev/null || { src=1 secs=0; }
    cpu=0
    [ -s "$log.times" ] && cpu=$(times_cpu "$log.times")
    steps_cpu+=("$name $cpu")
    steps_times+=("$(printf '%-10s %5d s %7d cpu-s' "$name" "$secs" "$cpu")")
    rm -f "$log" "$log.times" "$log.rc"
    if [ "$src" != 0 ]; then
      echo "== $name failed (exit $src)"
      rc=$src
    fi
  done
  steps_bg=()
  if [ "$rc" != 0 ]; then
    steps_summary
    return "$rc"
  fi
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
