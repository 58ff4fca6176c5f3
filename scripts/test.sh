#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites under
# ctest, the Python suites under pytest, all of them again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the check that every
# GPU unit compiles with the real HIP toolchain for gfx900 and gfx906.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh" || exit 1
bash "$root/scripts/build.sh" || exit 1

status=0
echo "== C++ tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

echo "== Python tests (pytest)"
TORVEX_MODULE_DIR="$build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests" || status=1

echo "== Every suite under AddressSanitizer and UndefinedBehaviorSanitizer"
bash "$root/scripts/test_asan.sh" || status=1

echo "== GPU units under the real HIP toolchain"
bash "$root/scripts/check_hip_units.sh" || status=1

exit $status
