// A float sum over all threads of a block, in 32-thread tiles.
#pragma once

#include <hip/hip_runtime.h>

// Sum over the block (flat rank): shuffle-down within 32-thread tiles, then
// the tiles' sums through `slots` (one per tile). Every thread gets the total.
// Without barrier_after_read, `slots` may be written again only after a later
// barrier.
__device__ inline float block_sum(float v, float* slots, bool barrier_after_read)
{
    const int t = threadIdx.x;
    const int lane = t % 32;
    const int tiles = static_cast<int>(blockDim.x) / 32;
    for (int d = 1; d < 32; d *= 2) v += __shfl_down(v, d, 32);
    if (lane == 0) slots[t / 32] = v;
    __syncthreads();
    if (lane < tiles) v = slots[lane];
    if (barrier_after_read) __syncthreads();
    for (int d = 1; d < tiles; d *= 2) v += __shfl_down(v, d, 32);
    return __shfl(v, 0, 32);
}
