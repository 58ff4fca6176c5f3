// The kernels that the platform benchmark launches.
#pragma once

#include <hip/hip_runtime.h>

// y = a * x + y over n floats (n a multiple of 4): four floats per thread,
// 512-thread blocks.
void launch_axpy4(float a, const float* x, float* y, int n);

// Threads per block of the block sum.
constexpr int kBlockSumThreads = 1024;
// block_sums[b] = sum of x[b * 1024 * per_thread ...] over 1024 * per_thread
// floats, reduced through shared memory with two barriers.
void launch_block_sum(const float* x, int per_thread, int blocks, float* block_sums);

// Threads per block of the synchronisation loops.
constexpr int kSyncThreads = 1024;
// One block of 1024 threads that meets `rounds` times at __syncthreads, or
// exchanges `rounds` times with __shfl_xor across its wavefronts; out[t] gets
// a value that depends on every round, so none is optimised away.
void launch_barrier_loop(int rounds, float* out);
void launch_shuffle_loop(int rounds, float* out);
// The same as the barrier loop with up to kStraightBarriers rounds, written
// out in straight-line code as kernels are: each barrier at a call site of
// its own.
constexpr int kStraightBarriers = 16;
void launch_barrier_run(int rounds, float* out);
