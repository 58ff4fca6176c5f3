#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo of the
# modules at work (train, checkpoint, resume, serve, device optimizers), each
# stage beside its plain PyTorch counterpart. Exits non-zero when a stage does
# not run or does not agree. Arguments go to the demo (--short: fewer steps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# -B: the demo leaves no files behind, bytecode caches included.
TORVEX_MODULE_DIR="$build/python" exec /usr/bin/python3 -B "$root/demo/demo.py" "$@"
