#!/usr/bin/env bash
# Builds every module and every suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs all of them with device memory
# poisoned: the C++ suites under ctest and the Python suites under pytest,
# against the sanitizer build. A kernel or copy that touches memory outside
# its buffers, or any undefined behaviour, fails here: undefined behaviour
# stops the process that meets it, and every address report, from any
# process, fails the run and its first lines are printed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TORVEX_ASAN_BUILD_DIR:-${TORVEX_BUILD_DIR:-$root/build}-asan}")
source "$root/scripts/jobs.sh"

cmake -S "$root" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DTORVEX_ASAN=ON "$@" >/dev/null || exit 1
cmake --build "$build" -j "$TORVEX_JOBS" >/dev/null || exit 1

source "$root/scripts/sanitizer_env.sh" "$build" || exit 1
rm -rf "$TORVEX_SANITIZER_REPORTS" && mkdir -p "$TORVEX_SANITIZER_REPORTS" || exit 1

status=0
echo "-- C++ suites (ctest, sanitized)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

echo "-- Python suites (pytest, sanitized)"
TORVEX_MODULE_DIR="$build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests" || status=1

shopt -s nullglob
reports=("$TORVEX_SANITIZER_REPORTS"/*)
for report in "${reports[@]}"; do
  echo "-- sanitizer report $report (first 40 lines)"
  head -n 40 "$report"
done
echo "sanitizer reports: ${#reports[@]}"
(( ${#reports[@]} == 0 )) || status=1
exit $status
