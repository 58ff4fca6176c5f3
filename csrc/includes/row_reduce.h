// Reductions over the threads that serve one row of a block, for rows that
// span part of a 32-thread tile, one tile or several consecutive tiles.
#pragma once

#include <hip/hip_runtime.h>

// Combines v with op over a row: butterflies across lane_width lanes, then,
// with block_stage, across the row's tiles_per_row tiles through `slots` (one
// per tile of the block). Every thread of the row gets the result. Lanes past
// the block's tile count enter the tile stage as `identity`, op's identity
// element; it reaches a result only when a row's tiles are not a power of two
// (one row over a block of 24 tiles). Without barrier_after_read, `slots` may be written again only after
// a later barrier.
template <int lane_width, typename Op>
__device__ inline float row_reduce(float v, Op op, float* slots, bool block_stage,
                                   int tiles_per_row, bool barrier_after_read, float identity)
{
    for (int mask = 1; mask < lane_width; mask *= 2) v = op(v, __shfl_xor(v, mask, lane_width));
    if (!block_stage) return v;

    const int t = threadIdx.x;
    const int lane = t % 32;
    if (lane == 0) slots[t / 32] = v;
    __syncthreads();
    v = lane < static_cast<int>(blockDim.x) / 32 ? slots[lane] : identity;
    if (barrier_after_read) __syncthreads();
    for (int mask = 1; mask < tiles_per_row; mask *= 2) v = op(v, __shfl_xor(v, mask, 32));
    return __shfl(v, t / 32, 32);
}
