#!/usr/bin/env bash
# Builds the platform and the kernel suites with AddressSanitizer and runs
# them, with device memory poisoned: a kernel or copy that touches memory
# outside its buffers fails here. (The suites that load PyTorch run only in the
# plain build: PyTorch is not built with the sanitizer.)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_ASAN_BUILD_DIR:-${TORVEX_BUILD_DIR:-$root/build}-asan}
source "$root/scripts/jobs.sh"
suites=(platform_tests training_kernels_tests training_kernels_stoch_tests
        inference_kernels_tests quantizer_tests device_optimizer_tests)

cmake -S "$root" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DTORVEX_ASAN=ON >/dev/null || exit 1
cmake --build "$build" -j "$TORVEX_JOBS" --target "${suites[@]}" >/dev/null || exit 1

passed=0 failed=0
for suite in "${suites[@]}"; do
  exe=$(find "$build" -type f -name "$suite" -perm -u+x | head -n 1)
  if [[ -z $exe ]]; then
    echo "FAILED $suite: not built"; failed=$((failed + 1)); continue
  fi
  if HOSTGPU_POISON_MALLOC=1 "$exe" --gtest_brief=1 > "$build/$suite.log" 2>&1; then
    echo "ok     $suite"; passed=$((passed + 1))
  else
    echo "FAILED $suite"; tail -n 40 "$build/$suite.log"; failed=$((failed + 1))
  fi
done
echo "AddressSanitizer suites: $passed passed, $failed failed"
(( failed == 0 ))
