#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the shipped build beside it, and runs every test. Each step's wall
# time and CPU seconds are printed at the end, and a step that used more than .ci/budget gives it is
# named (the run goes on).
#   VELTRANE_TEST_BUILD  build folder (build/test)       VELTRANE_TEST_JOBS  parallel suites (nproc)
#   VELTRANE_E2E_JOBS  parallel browser suites (half the cores, at least two)
#   VELTRANE_FUZZ_SECONDS  fuzz time per target (5)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
steps_reaper "$PWD/scripts/test.sh" "$@"
step setup bash scripts/setup.sh test
build=${VELTRANE_TEST_BUILD:-build/test}
# The tests run the python3 the set-up installed, with its Debian modules (python3-pefile): one from
# elsewhere earlier on PATH is passed over (a version manager's shim also costs half a second a call,
# and the scripts call it in their polling loops).
mkdir -p "$build/tools"
ln -sfn /usr/bin/python3 "$build/tools/python3"
export PATH="$PWD/$build/tools:$PATH"
jobs=${VELTRANE_TEST_JOBS:-$(nproc)}
# Line tables are enough for the sanitizers' stacks; full debug information costs a third of the
# build. Test sources build unoptimised and without the undefined-behaviour checks
# (VELTRANE_TEST_CXX_FLAGS), which halve and then cut another third of their compile time; the code
# under test keeps both sanitizers, and the test sources keep the address checks. The test build's
# executables are not position-independent: a million relocations fewer halve the program's link and
# take a fifth off each of its starts, which the process and browser tests make hundreds of (the
# release build keeps the default).
step configure quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVELTRANE_TEST_CXX_FLAGS="-O0 -fno-sanitize=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS=-no-pie -DVELTRANE_TEST_ENDPOINTS=ON -Wno-dev
step build ninja -C "$build" --quiet
# The shipped build as scripts/run.sh makes it, for the process scripts that run it too: a fault of
# its threads or signals may not show in the sanitizers' build. Beside the unit tests, which leave
# cores idle.
release_build() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
  ninja -C build/release --quiet veltrane
}
step_bg release release_build
# The unit tests leave a core idle for most of their last minute, which the fuzz build fills.
step_bg unit ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 --progress
# clang's thread-safety analysis over the sources that hold annotated mutexes (base/mutex.h), from the
# test build's compile commands: a member touched without its mutex fails the run.
step_bg locks bash scripts/thread-safety.sh "$build"
# A short fuzz run of each parser of outside input (seconds per target).
step_bg fuzz env FUZZ_OUT=build/fuzz bash scripts/fuzz-smoke.sh "${VELTRANE_FUZZ_SECONDS:-5}"
steps_wait
# The real program as a process, each script on a port and in a scratch folder of its own.
bin=$build/veltrane
# Longest first, so that the last to start are short and no core waits alone at the end.
process=(
  e2e/appmove_hostile.sh    # the mover and its undo with holders, a reopening writer, kills in the undo, modes
  e2e/crash_moves.sh        # quarantine, organiser and mover killed mid-move, held files, damaged records
  e2e/stored_damage.sh      # each stored list file truncated, garbled, re-encoded, mistyped, cut: served, named, refused
  e2e/destroy_acts.sh       # dedup, quarantine, organiser, bind mounts, shared temp, deep chains, two acts at once
  e2e/destroy_below.sh      # mounts, links, writers, hard links and shared temp below the folder an act judged
  e2e/clean_safety.sh       # a folder swapped mid-run and a full data disk
  e2e/stored_private.sh     # stored state 0600/0700 under umask 022, unreadable to another uid; organiser undo on a full disk
  e2e/destroy_judge.sh      # shred, clean, repair temp and restore judged where paths really lie
  e2e/window_xvfb.sh        # the window on a virtual display, the browser fallback without one
  e2e/peer_flood.sh         # another user's connections closed at accept, the owner answered
  e2e/sigterm_load.sh       # SIGTERM in the middle of scans, streams and the pop-up watch, both builds: exit 0
  e2e/server_process.sh     # single instance, hand-over and quit
  e2e/popups_xvfb.sh        # a child's, xmessage's and a chromium app's window listed and closed
  e2e/memory_process.sh     # the memory tools on real children, behind the fence
  e2e/av_process.sh         # scans, quarantine, restore and history
  e2e/avdb_process.sh       # the signature update from a loopback mirror, kept across a restart
  e2e/hostnames.sh          # names Windows cannot spell: scanned, counted, quarantined, shredded
  e2e/av_load_process.sh    # the engine loads behind a serving listener
  e2e/avprotect_process.sh  # the protection switches kept across a restart
  e2e/skin_routes.sh        # skins through the real binary
  e2e/store_process.sh      # a store install from a loopback vendor, stopped after the download
  e2e/deep_key.sh           # a 100,000-level key in the user's hive: kept aside, the first write answers
)
# The mover's writer rounds and undo kills, fewer than a full run (20 and 3) prints for a review.
export APPMOVE_ROUNDS=${APPMOVE_ROUNDS:-6} APPMOVE_KILLS=${APPMOVE_KILLS:-1}
# SIGTERM under load: a few rounds here, of each build; a review runs its 50.
export SIGTERM_ROUNDS=${SIGTERM_ROUNDS:-5} VELTRANE_RELEASE_BIN=$PWD/build/release/veltrane
step process run_scripts "$jobs" build/process-logs "$bin" "${process[@]}"
# The front end in Debian's chromium (playwright-core pinned by the lockfile; no browser download).
step npm npm ci --no-audit --no-fund --loglevel=error
step browser node e2e/run.js "$bin"
steps_summary
