# Sourced by every run under the sanitizer build:
#   source scripts/sanitizer_env.sh <sanitizer build dir>
# exports the environment a sanitized process needs.
#
# Debian's interpreter does not link libstdc++: libasan must be loaded first
# and libstdc++ right after it, or libasan finds no __cxa_throw to forward to
# and the first C++ exception aborts. Both are the ones of the compiler the
# build used, found at run time. Device memory is poisoned, so a kernel that
# reads what no one wrote sees garbage. Each process writes its address
# reports to a file of its own under TORVEX_SANITIZER_REPORTS
# (<build dir>/sanitizer-reports), where the caller looks for them: a report
# from a child whose output a test swallows lands there too. Undefined
# behaviour is reported on standard error and stops the process (exit code 1):
# next to libasan, libubsan cannot be given a log file of its own, and
# UBSAN_OPTIONS' log_path would move libasan's reports instead.
torvex_sanitizer_env() {
  local build=$1 cxx lib found preload=""
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
  cxx=${cxx:-c++}
  for lib in libasan.so libstdc++.so.6; do
    found=$("$cxx" -print-file-name="$lib")
    if [[ $found != /* || ! -e $found ]]; then
      echo "sanitizer_env: $cxx has no $lib" >&2
      return 1
    fi
    preload+=${preload:+:}$(realpath "$found")
  done
  export TORVEX_SANITIZER_REPORTS=$(realpath -m "$build/sanitizer-reports")
  mkdir -p "$TORVEX_SANITIZER_REPORTS" || return 1
  export LD_PRELOAD=$preload${LD_PRELOAD:+:$LD_PRELOAD}
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$TORVEX_SANITIZER_REPORTS/asan
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export HOSTGPU_POISON_MALLOC=1
  # Tells the Python suites that they run sanitized (see tests/conftest.py).
  export TORVEX_SANITIZED=1
}
torvex_sanitizer_env "${1:?usage: source sanitizer_env.sh <sanitizer build dir>}"
