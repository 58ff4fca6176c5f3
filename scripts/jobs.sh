# Sourced by the build and test scripts: how many jobs to run at once. A
# translation unit that includes PyTorch's headers takes up to about 2 GiB
# in the compiler, so parallelism is bounded by memory as well as by cores.
if [[ -z ${TORVEX_JOBS:-} ]]; then
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_memory=$(( mem_kib / (2 * 1024 * 1024) ))
  (( by_memory >= 1 )) || by_memory=1
  TORVEX_JOBS=$(nproc)
  if (( by_memory < TORVEX_JOBS )); then TORVEX_JOBS=$by_memory; fi
fi
