// A thread's own values of a row, kept between the passes of a row kernel.
//
// They live in two private arrays, in load order. The first R items are in
// `in_registers`, which the visits below walk in loops of constant length:
// the GPU compiler unrolls them, every index is then known, and the array
// stays in registers. The rest, which only long rows have, are in
// `in_memory`: indexed at run time, it lives in scratch memory on the GPU. A
// kernel that may run with 1024 threads has at most 64 registers per lane, too
// few for the longest rows. The two must be separate arrays: one part indexed
// at run time keeps a whole aggregate in memory.
#pragma once

#include <hip/hip_runtime.h>

// How many of a row's n items thread t of `threads` owns: t, t + threads,
// ... below n.
__device__ inline int owned_items(int t, int threads, int n)
{
    return t < n ? (n - 1 - t) / threads + 1 : 0;
}

// f(i, item i) for the first `count` items (at most R + M), in order.
template <typename Item, int R, int M, typename F>
__device__ inline void each_item(int count, Item (&in_registers)[R], Item (&in_memory)[M], F f)
{
    for (int i = 0; i < R; ++i) {
        if (i < count) f(i, in_registers[i]);
    }
    for (int i = R; i < count; ++i) f(i, in_memory[i - R]);
}

// The same from the last item to the first.
template <typename Item, int R, int M, typename F>
__device__ inline void each_item_reversed(int count, Item (&in_registers)[R], Item (&in_memory)[M],
                                          F f)
{
    for (int i = count - 1; i >= R; --i) f(i, in_memory[i - R]);
    for (int i = R - 1; i >= 0; --i) {
        if (i < count) f(i, in_registers[i]);
    }
}
