#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, from Debian's packages.
# Idempotent: when everything is present it only checks, in a second or two.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  python3 python3-dev python3-torch libtorch-dev python3-numpy python3-pytest
  pybind11-dev python3-pybind11
  libaio-dev libopenblas-openmp-dev libgtest-dev
)
# The real HIP toolchain, used only to check that every GPU unit compiles for
# the GPU targets; rocrand's headers are what hipRAND's device API includes.
if [[ "${TORVEX_WITH_HIPCC:-1}" == 1 ]]; then
  packages+=(hipcc libhiprand-dev librocrand-dev)
fi
if [[ "${TORVEX_WITH_BENCH_TOOLS:-0}" == 1 ]]; then
  packages+=(fio)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
