#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages), builds the program and starts it. Arguments are
# passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
ninja -C build/release veltrane
exec ./build/release/veltrane "$@"
