#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
build=${VELTRANE_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVELTRANE_TEST_ENDPOINTS=ON >/dev/null
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900
# A short fuzz run of each parser of outside input (seconds per target).
FUZZ_OUT=build/fuzz bash scripts/fuzz-smoke.sh "${VELTRANE_FUZZ_SECONDS:-5}"
# The real program as a process: single instance, hand-over and quit.
bash e2e/server_process.sh "$build/veltrane"
# The signature-database update from a loopback mirror, kept across a restart.
bash e2e/avdb_process.sh "$build/veltrane"
# Scans, quarantine, restore and history of the antivirus through the real binary.
bash e2e/av_process.sh "$build/veltrane"
# The protection switches of the antivirus kept across a restart.
bash e2e/avprotect_process.sh "$build/veltrane"
bash e2e/skin_routes.sh "$build/veltrane"
# A store install from a loopback vendor, stopped after the download.
bash e2e/store_process.sh "$build/veltrane"
# The memory tools on real children of the test, behind the fence.
bash e2e/memory_process.sh "$build/veltrane"
# The cleaner and the activity log with a folder swapped mid-run and a full data disk.
bash e2e/clean_safety.sh "$build/veltrane"
# The window on a virtual display, and the fallback to the default browser without one.
bash e2e/window_xvfb.sh "$build/veltrane"
# Pop-ups on a virtual display: a child's window listed and closed through the route.
bash e2e/popups_xvfb.sh "$build/veltrane"
# The front end in Debian's chromium (playwright-core pinned by the lockfile; no browser download).
npm ci --no-audit --no-fund --loglevel=error && node e2e/run.js "$build/veltrane"
