#!/usr/bin/env bash
# Configures and builds everything into ${TORVEX_BUILD_DIR:-build}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$root/build}
source "$root/scripts/jobs.sh"
cmake -S "$root" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
cmake --build "$build" -j "$TORVEX_JOBS"
