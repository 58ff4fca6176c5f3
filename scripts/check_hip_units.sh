#!/usr/bin/env bash
# Compiles every GPU unit (*.hip) of csrc/ and the platform's test kernels with
# Debian's hipcc for both GPU targets, against the real HIP headers. A unit that
# selects a kernel variant at compile time is compiled in each variant. A
# kernel that spills vector registers to scratch memory fails the check: its
# values then make a round trip through memory on every use.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hipcc=${HIPCC:-/usr/bin/hipcc}
if [[ ! -x $hipcc ]]; then
  echo "hipcc not found at $hipcc" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

mapfile -t units < <(cd "$root" && find csrc platform/tests -name '*.hip' | sort)
jobs=()
for u in "${units[@]}"; do
  jobs+=("$u|")
  if grep -qE 'TORVEX_STOCHASTIC_KERNELS|"stochastic_build\.h"' "$root/$u"; then
    jobs+=("$u|-DTORVEX_STOCHASTIC_KERNELS=1")
  fi
done

# The kernels of a compiler log whose vector registers spill, demangled.
spilling_kernels() {
  awk '/Function Name: /{name=$0; sub(/.*Function Name: /,"",name); sub(/ \[.*/,"",name)}
       /VGPRs Spill: [1-9]/{n=$0; sub(/.*Spill: /,"",n); sub(/ .*/,"",n); print "  " name " spills " n " VGPRs"}' "$1" |
    sort -u | c++filt
}
export -f spilling_kernels

compile_one() {
  local root=$1 hipcc=$2 out=$3 job=$4
  local unit=${job%%|*} def=${job#*|}
  local obj="$out/$(echo "$unit$def" | tr '/=' '__').o"
  if ! "$hipcc" -std=c++17 -O2 --offload-arch=gfx900 --offload-arch=gfx906 $def \
      -Rpass-analysis=kernel-resource-usage \
      -I "$root/csrc/includes" -I "$root/platform/tests" -c "$root/$unit" -o "$obj" 2>"$obj.log"; then
    echo "FAILED $unit $def"; grep -v 'remark: ' "$obj.log"; return 1
  fi
  local spills
  spills=$(spilling_kernels "$obj.log")
  if [[ -z $spills ]]; then
    echo "ok     $unit $def"
  else
    echo "FAILED $unit $def: vector registers spill"; echo "$spills"; return 1
  fi
}
export -f compile_one

printf '%s\n' "${jobs[@]}" | xargs -r -d '\n' -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ "$root" "$hipcc" "$out" {} | tee "$out/summary"
passed=$(grep -c '^ok ' "$out/summary")
failed=$(grep -c '^FAILED ' "$out/summary")
echo "hipcc gfx900+gfx906: $passed units compiled, $failed failed"
[[ $failed == 0 && $passed == "${#jobs[@]}" ]]
