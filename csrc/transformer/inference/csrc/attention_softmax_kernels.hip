// Masked, scaled softmax of attention score rows, in place. A row of up to
// 32768 keys is served by r consecutive 32-thread tiles (r a power of two);
// each thread keeps its up to 8 steps of 4 keys in registers between the
// maximum, the exponentials and the normalisation, so every score is read and
// written once.
#include "../includes/inference_kernels.h"
#include "kernel_utils.h"
#include "row_reduce.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

constexpr int kThreads = 1024;
constexpr int kTile = 32;
constexpr int kMaxSteps = 8;
constexpr int kMaxKeys = 32768;
// Masked keys take this score rather than -inf, so a fully masked row stays finite.
constexpr float kMasked = -10000.0f;
constexpr float kLog2e = 1.442695f;

// Every thread of the block takes part in the reductions, those past the
// last row included, so that all of them meet the barriers.
template <typename T>
__global__ void attn_softmax_v2(T* vals, const T* mask, const T* alibi, float layer_scale,
                                bool triangular, bool /* recompute */, bool local_attention,
                                int window_size, int total_count, int heads, int sequence_length,
                                int num_seq, int head_offset, int mask_stride, int mp_size,
                                int iterations, int reduce_width)
{
    __shared__ float slots[kTile];
    const int tiles_per_row = reduce_width / kTile;
    const int tile = threadIdx.x / kTile;
    const int rows_per_block = (static_cast<int>(blockDim.x) / kTile) / tiles_per_row;
    const int row = static_cast<int>(blockIdx.x) * rows_per_block + tile / tiles_per_row;
    const int w = threadIdx.x % reduce_width;
    const int steps = iterations < kMaxSteps ? iterations : kMaxSteps;
    const bool active = row < total_count;
    T* scores = vals + row * sequence_length;

    // Every loop over x runs to the constant kMaxSteps and skips the steps
    // past `steps`: unrolled, x stays in registers, where a loop bound the
    // compiler cannot see would put it in scratch memory.
    float x[kMaxSteps][4];
    for (auto& step : x) {
        for (float& v : step) v = kMasked;
    }
    if (active) {
        const int q = row % num_seq;
        const int b = row / (heads * num_seq);
        const int h = (row / num_seq) % heads;
        // The queries are the last num_seq of the sequence_length positions:
        // over the cache, query q stands at key position sequence_length -
        // num_seq + q (one past it would leave the window a key short and, with
        // its group bound, can mask every key of the row).
        const int pos = q + sequence_length - num_seq;
        // In 64 bits: a window below pos - 2^31 would overflow an int.
        const int64_t lo = local_attention && pos >= window_size ? int64_t{pos} - window_size : -1;
        const int glo =
            local_attention && pos / 4 > window_size / 4 ? pos / 4 - window_size / 4 : 0;
        // A mask without rows has nothing to add. Row offsets are formed in
        // 64 bits: a mask or alibi tensor may hold more than 2^31 - 1 values,
        // and mp_size * heads may exceed an int even where b is 0.
        const T* mask_row =
            mask && mask_stride > 0
                ? mask + (int64_t{b} * mask_stride + row % mask_stride) * sequence_length
                : nullptr;
        const T* alibi_row =
            alibi ? alibi + (int64_t{b} * mp_size * heads + head_offset + h) * sequence_length
                  : nullptr;
        for (int i = 0; i < kMaxSteps; ++i) {
            const int k = 4 * w + 4 * reduce_width * i;
            if (i >= steps || (triangular && k / 4 > q / 4) || k / 4 < glo || k >= sequence_length)
                continue;
            for (int j = 0; j < 4; ++j) {
                const int kj = k + j;
                if (kj >= sequence_length) break;
                float v = (triangular && kj > q) || kj <= lo ? kMasked
                                                             : to_float(scores[kj]) * layer_scale;
                if (alibi_row) v += to_float(alibi_row[kj]);
                if (mask_row) v += to_float(mask_row[kj]);
                x[i][j] = v;
            }
        }
    }

    float m = kMasked;
    for (int i = 0; i < kMaxSteps; ++i) {
        if (i >= steps) continue;
        for (float v : x[i]) m = fmaxf(m, v);
    }
    const bool several_tiles = tiles_per_row > 1;
    m = row_reduce<kTile>(
        m, [](float a, float b) { return fmaxf(a, b); }, slots, several_tiles, tiles_per_row, true,
        -INFINITY);

    float sum = 0.0f;
    for (int i = 0; i < kMaxSteps; ++i) {
        if (i >= steps) continue;
        for (float& v : x[i]) {
            v = exp2f((v - m) * kLog2e);
            sum += v;
        }
    }
    sum = row_reduce<kTile>(
        sum, [](float a, float b) { return a + b; }, slots, several_tiles, tiles_per_row, true,
        0.0f);
    const float d = static_cast<float>(static_cast<double>(sum) + 0.000001);

    if (!active) return;
    for (int i = 0; i < kMaxSteps; ++i) {
        if (i >= steps) continue;
        const int k = 4 * w + 4 * reduce_width * i;
        for (int j = 0; j < 4 && k + j < sequence_length; ++j)
            scores[k + j] = from_float<T>(x[i][j] / d);
    }
}

// Tiles per row: enough 1024-key tiles for the row, rounded up to a power of
// two so that whole rows fill a block and the butterflies pair whole rows.
int tiles_per_row(int sequence_length)
{
    const int needed = (sequence_length - 1) / 1024 + 1;
    int r = 1;
    while (r < needed) r *= 2;
    return r;
}

}  // namespace

namespace inference {

int64_t attn_softmax_blocks(int64_t rows, int sequence_length)
{
    if (sequence_length > kMaxKeys) throw std::runtime_error("Unsupport Seq_Length!");
    const int rows_per_block = (kThreads / kTile) / tiles_per_row(sequence_length);
    return (rows - 1) / rows_per_block + 1;
}

template <typename T>
void launch_attn_softmax_v2(T* vals, const T* mask, const T* alibi, float layer_scale,
                            bool triangular, bool recompute, bool local_attention, int window_size,
                            int batch_size, int heads, int num_seq, int sequence_length,
                            int head_offset, int mask_stride, int mp_size, hipStream_t stream)
{
    // Rows of no keys have nothing to normalise, and their grid need not fit
    // a launch (a refused one would leave its error pending).
    if (sequence_length <= 0) return;
    const int total_count = batch_size * heads * num_seq;
    const auto blocks = static_cast<unsigned>(attn_softmax_blocks(total_count, sequence_length));
    const int r = tiles_per_row(sequence_length);
    const int reduce_width = kTile * r;
    const int iterations = (sequence_length - 1) / (128 * r) + 1;
    hipLaunchKernelGGL(attn_softmax_v2<T>, dim3(blocks), dim3(kThreads), 0, stream, vals, mask,
                       alibi, layer_scale, triangular, recompute, local_attention, window_size,
                       total_count, heads, sequence_length, num_seq, head_offset, mask_stride,
                       mp_size, iterations, reduce_width);
}

template void launch_attn_softmax_v2<float>(float*, const float*, const float*, float, bool, bool,
                                            bool, int, int, int, int, int, int, int, int,
                                            hipStream_t);
template void launch_attn_softmax_v2<__half>(__half*, const __half*, const __half*, float, bool,
                                             bool, bool, int, int, int, int, int, int, int, int,
                                             hipStream_t);

}  // namespace inference
