// The kernel language's synchronisation points, entered from a GPU thread.
#include <hip/hip_runtime.h>

#include <cstdio>
#include <cstdlib>

#include "exec/block_scheduler.hpp"

namespace {

// Ends the process with a message naming `what` when no scheduler is active, so callers get a
// valid reference without checking.
hostgpu::exec::BlockScheduler& scheduler_of_caller(const char* what) {
  hostgpu::exec::BlockScheduler* s = hostgpu::exec::BlockScheduler::active();
  if (s == nullptr) {
    std::fprintf(stderr, "hostgpu: %s called outside a kernel\n", what);
    std::abort();
  }
  return *s;
}

struct BarrierResult {
  uint32_t true_count;
  uint32_t threads;
};

BarrierResult block_barrier(int predicate) {
  const uint64_t r = scheduler_of_caller("__syncthreads").barrier(predicate);
  // The scheduler packs two counts into one word: 0x400000003 unpacks to true_count 3 and threads
  // 4, for which __syncthreads_and returns 0 and __syncthreads_or returns 1.
  return BarrierResult{static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)};
}

}  // namespace

namespace hostgpu { namespace detail {

uint64_t wave_exchange(const WaveRequest& request) {
  return scheduler_of_caller("a wavefront operation").wave(request);
}

} }

extern "C" {

// Passes a predicate of 0 and discards the counts; only the wait matters here.
void __syncthreads(void) { block_barrier(0); }

int __syncthreads_count(int predicate) { return static_cast<int>(block_barrier(predicate).true_count); }

int __syncthreads_and(int predicate) {
  const BarrierResult r = block_barrier(predicate);
  return r.true_count == r.threads;
}

int __syncthreads_or(int predicate) { return block_barrier(predicate).true_count != 0; }
}
