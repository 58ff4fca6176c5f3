#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo of the
# modules at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
TORVEX_MODULE_DIR="$build/python" exec /usr/bin/python3 "$root/demo/demo.py"
