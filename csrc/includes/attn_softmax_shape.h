// How the attention softmax forward spreads rows of scores over blocks. The
// launcher queues this shape, and the layer entries refuse calls whose rows
// it would not all serve; both read it from here. Plain C++, so that GPU
// units and host code can include it alike.
#pragma once

#include <cmath>
#include <cstdint>

// Groups of four values a thread keeps between the kernel's passes: with up
// to 1024 threads a row holds at most 8 * 4 * 1024 = 32768 values.
constexpr int kMaxSoftmaxIterations = 8;

struct AttnSoftmaxShape {
    int threads;     // block size
    int block_rows;  // rows of scores one block serves
    int iterations;  // groups of 4 values each thread keeps
};

// Rows of seq4 groups of 4 that fit a block of `threads` threads, rounded
// down to a power of two; 1 when one row fills the block.
inline int attn_softmax_rows_per_block(int threads, int64_t seq4)
{
    if (seq4 >= threads) return 1;
    const int fit = threads / static_cast<int>(seq4);
    return static_cast<int>(
        std::exp2(static_cast<double>(std::floor(std::log2(static_cast<float>(fit))))));
}

// The launch for rows of `sequence_length` scores (a multiple of 4, from 4 to
// 32764). Up to 256 values, 128-thread blocks share out short rows (rows of a
// single group go 64 to a block, two threads each); longer rows get 256
// threads, growing to 1024 from 8192 values on so that 8 groups per thread
// still cover a row.
inline AttnSoftmaxShape attn_softmax_shape(int64_t sequence_length)
{
    const int64_t seq4 = sequence_length / 4;
    if (sequence_length <= 256) {
        return {128, seq4 == 1 ? 64 : attn_softmax_rows_per_block(128, seq4),
                static_cast<int>((seq4 + 127) / 128)};
    }
    const int threads =
        seq4 <= 256 ? 256 : static_cast<int>(256 * ((sequence_length + 8191) / 8192));
    const int iterations =
        sequence_length < 8192 ? static_cast<int>((seq4 + 255) / 256) : kMaxSoftmaxIterations;
    return {threads, attn_softmax_rows_per_block(256, seq4), iterations};
}
