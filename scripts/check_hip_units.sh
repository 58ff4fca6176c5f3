#!/usr/bin/env bash
# Compiles every GPU unit (*.hip) of csrc/ and the platform's test kernels with
# Debian's hipcc for both GPU targets, against the real HIP headers. A unit that
# selects a kernel variant at compile time is compiled in each variant. A
# kernel of csrc/ fails the check when it spills vector registers to scratch
# memory, or keeps values there at all unless it has one of the private arrays
# below: such values make a round trip through memory at every use.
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

# Kernels with a private array that may live in scratch memory by design: the
# quantize kernels' store of a group, and the layer norms' rows past the items
# they keep in registers.
export private_array_kernels='quantize_kernel|layer_norm|LayerNormBackward2'

# The kernels of a compiler log that spill vector registers, or that use
# scratch memory without a private array, demangled.
scratch_faults() {
  awk -v allowed="$private_array_kernels" '
    /Function Name: /{name=$0; sub(/.*Function Name: /,"",name); sub(/ \[.*/,"",name)}
    /ScratchSize/{n=$0; sub(/.*lane\]: /,"",n); sub(/ .*/,"",n)
                  if (n + 0 > 0 && name !~ allowed) print "  " name " uses " n " bytes of scratch per lane"}
    /VGPRs Spill: [1-9]/{n=$0; sub(/.*Spill: /,"",n); sub(/ .*/,"",n); print "  " name " spills " n " VGPRs"}' "$1" |
    sort -u | c++filt
}
export -f scratch_faults

compile_one() {
  local root=$1 hipcc=$2 out=$3 job=$4
  local unit=${job%%|*} def=${job#*|}
  local obj="$out/$(echo "$unit$def" | tr '/=' '__').o"
  if ! "$hipcc" -std=c++17 -O2 --offload-arch=gfx900 --offload-arch=gfx906 $def \
      -Rpass-analysis=kernel-resource-usage \
      -I "$root/csrc/includes" -I "$root/platform/tests" -c "$root/$unit" -o "$obj" 2>"$obj.log"; then
    echo "FAILED $unit $def"; grep -v 'remark: ' "$obj.log"; return 1
  fi
  # The platform's test kernels use stacks on purpose.
  local faults=""
  [[ $unit == csrc/* ]] && faults=$(scratch_faults "$obj.log")
  if [[ -z $faults ]]; then
    echo "ok     $unit $def"
  else
    echo "FAILED $unit $def: values in scratch memory"; echo "$faults"; return 1
  fi
}
export -f compile_one

printf '%s\n' "${jobs[@]}" | xargs -r -d '\n' -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ "$root" "$hipcc" "$out" {} | tee "$out/summary"
passed=$(grep -c '^ok ' "$out/summary")
failed=$(grep -c '^FAILED ' "$out/summary")
echo "hipcc gfx900+gfx906: $passed units compiled, $failed failed"
[[ $failed == 0 && $passed == "${#jobs[@]}" ]]
