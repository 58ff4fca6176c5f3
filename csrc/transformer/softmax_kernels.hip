// Attention softmax of the training layer: the forward pass normalises every
// row of masked scores in place, the backward pass turns the gradient of the
// probabilities into the gradient of the scores in place.
#include "attn_softmax_limits.h"
#include "attn_softmax_shape.h"
#include "custom_hip_layers.h"
#include "kernel_utils.h"
#include "row_reduce.h"
#include "stochastic_build.h"

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The stochastic build runs each block stage of the forward reductions with
// one barrier instead of two: the maximum and the sum get slot arrays of
// their own, so the sum stage's writes cannot overtake the maximum's reads.
constexpr bool kOneBarrierPerStage = kStochasticBuild;
constexpr int kSoftmaxSlotSets = kOneBarrierPerStage ? 2 : 1;
enum SoftmaxStage { kMaxStage = 0, kSumStage = 1 };

constexpr float kLog2e = 1.4426950216f;

// The backward pass serves one row per 32 lanes, four rows per block. Bounded
// to that size, the compiler may give each lane up to 256 registers, which
// the longest rows' 128 values need to stay out of scratch memory.
constexpr int kBackwardRowsPerBlock = 4;
constexpr int kBackwardThreads = 32 * kBackwardRowsPerBlock;

// The reductions with their identities: a row over a 768-thread block spans
// 24 tiles, which the tile stage pads to 32 with the identity.
struct MaxOp {
    static constexpr float identity = -std::numeric_limits<float>::infinity();
    __device__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
struct SumOp {
    static constexpr float identity = 0.0f;
    __device__ float operator()(float a, float b) const { return a + b; }
};

// Combines v over the threads of one row. The lane stage covers lane_width
// lanes; rows wider than that also combine the 32-thread groups of the row
// through the block's slots. Every thread of the row gets the result.
template <int lane_width, SoftmaxStage stage, typename Op>
__device__ float reduce_row(float v, Op op, float (*slot_sets)[32], bool block_stage,
                            int groups_per_row)
{
    return row_reduce<lane_width>(v, op, slot_sets[kOneBarrierPerStage ? stage : 0], block_stage,
                                  groups_per_row, !kOneBarrierPerStage, Op::identity);
}

}  // namespace

// Block (bx, by) serves block_rows rows of batch entry by; a row of seq4
// groups is served by row_threads threads (the whole block when block_rows
// is 1), each holding up to kMaxSoftmaxIterations groups in registers.
template <int lane_width, int block_rows, int row_threads, typename T>
__global__ void attn_softmax(T* vals, const T* attn_mask, int heads, int seq4, int iterations)
{
    (void)heads;
    __shared__ float slot_sets[kSoftmaxSlotSets][32];

    const int block_size = blockDim.x;
    const int t = threadIdx.x;
    const int row_span = std::max(seq4, block_rows == 1 ? block_size : row_threads);
    const int64_t row = (int64_t(blockIdx.y) * gridDim.x + blockIdx.x) * block_rows + t / row_span;
    const int p0 = t % row_span;
    const int64_t row_group = row * seq4;
    const int64_t mask_group = int64_t(blockIdx.y) * seq4;

    Float4 x[kMaxSoftmaxIterations];
    float m = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < kMaxSoftmaxIterations; ++i) {
        const int p = p0 + i * block_size;
        if (i >= iterations || p >= seq4) continue;
        const Float4 v = load_group4(vals, row_group + p);
        const Float4 mask = load_group4(attn_mask, mask_group + p);
        for (int k = 0; k < 4; ++k) {
            x[i].v[k] = v.v[k] + mask.v[k];
            m = fmaxf(m, x[i].v[k]);
        }
    }

    const int groups = block_size / 32;
    const int groups_per_row = block_size > seq4 ? groups / (block_size / row_span) : groups;
    const bool block_stage = seq4 > lane_width;
    m = reduce_row<lane_width, kMaxStage>(m, MaxOp{}, slot_sets, block_stage, groups_per_row);

    float s = 0.0f;
    for (int i = 0; i < kMaxSoftmaxIterations; ++i) {
        const int p = p0 + i * block_size;
        if (i >= iterations || p >= seq4) continue;
        // The hardware base-2 exponential: a fast approximation of exp(x - m).
        for (int k = 0; k < 4; ++k) x[i].v[k] = exp2f((x[i].v[k] - m) * kLog2e);
        s += ((x[i].v[0] + x[i].v[1]) + x[i].v[2]) + x[i].v[3];
    }
    s = reduce_row<lane_width, kSumStage>(s, SumOp{}, slot_sets, block_stage, groups_per_row);

    const float sum = static_cast<float>(static_cast<double>(s) + 1e-6);
    for (int i = 0; i < kMaxSoftmaxIterations; ++i) {
        const int p = p0 + i * block_size;
        if (i >= iterations || p >= seq4) continue;
        Float4 y;
        for (int k = 0; k < 4; ++k) y.v[k] = x[i].v[k] / sum;
        store_group4(vals, row_group + p, y);
    }
}

// One row of softmax_length values per 32 lanes; lane x holds the positions
// x + 32 i, i < N, in registers.
template <typename T, int N>
__global__ void __launch_bounds__(kBackwardThreads)
    softmax_backward_kernel_v2(T* grad, const T* output, int softmax_length)
{
    const int x = threadIdx.x;
    const int64_t row = int64_t(blockIdx.x) * blockDim.y + threadIdx.y;
    const int64_t base = row * softmax_length + x;

    float g[N];
    float y[N];
    float s = 0.0f;
    for (int i = 0; i < N; ++i) {
        if (x + 32 * i >= softmax_length) continue;
        g[i] = to_float(grad[base + 32 * i]);
        y[i] = to_float(output[base + 32 * i]);
        s = fmaf(y[i], g[i], s);
    }
    for (int mask = 1; mask < 32; mask *= 2) s += __shfl_xor(s, mask, 32);
    for (int i = 0; i < N; ++i) {
        if (x + 32 * i >= softmax_length) continue;
        grad[base + 32 * i] = from_float<T>(y[i] * (g[i] - s));
    }
}

namespace {

template <int lane_width, int block_rows, int row_threads, typename T>
void queue_attn_softmax(dim3 grid, int threads, T* vals, const T* attn_mask, int heads, int seq4,
                        int iterations, hipStream_t stream)
{
    hipLaunchKernelGGL(HIP_KERNEL_NAME(attn_softmax<lane_width, block_rows, row_threads, T>), grid,
                       dim3(threads), 0, stream, vals, attn_mask, heads, seq4, iterations);
}

template <int N, typename T>
void queue_softmax_backward(T* out_grad, const T* soft_inp, int rows, int seq_length,
                            hipStream_t stream)
{
    hipLaunchKernelGGL(HIP_KERNEL_NAME(softmax_backward_kernel_v2<T, N>),
                       dim3(rows / kBackwardRowsPerBlock), dim3(32, kBackwardRowsPerBlock), 0,
                       stream, out_grad, soft_inp, seq_length);
}

}  // namespace

dim3 get_attn_softmax_grid(int batch_size, int heads, int sequence_length, int threads)
{
    const int rows = attn_softmax_rows_per_block(threads, sequence_length / 4);
    return dim3(heads * sequence_length / rows, batch_size, 1);
}

template <typename T>
void launch_attn_softmax(T* vals, const T* attn_mask, int batch_size, int heads,
                         int sequence_length, hipStream_t stream)
{
    require_attn_softmax_length(sequence_length);
    const int seq4 = sequence_length / 4;
    const AttnSoftmaxShape shape = attn_softmax_shape(sequence_length);
    const dim3 grid(heads * sequence_length / shape.block_rows, batch_size);
    const int threads = shape.threads, iterations = shape.iterations;
    if (sequence_length <= 8)
        queue_attn_softmax<2, 64, 2>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                     stream);
    else if (sequence_length <= 16)
        queue_attn_softmax<4, 32, 4>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                     stream);
    else if (sequence_length <= 32)
        queue_attn_softmax<8, 16, 8>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                     stream);
    else if (sequence_length <= 64)
        queue_attn_softmax<16, 8, 16>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                      stream);
    else if (sequence_length <= 128)
        queue_attn_softmax<32, 4, 32>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                      stream);
    else if (sequence_length <= 256)
        queue_attn_softmax<32, 2, 64>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                      stream);
    else if (sequence_length <= 512)
        queue_attn_softmax<32, 2, 128>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                       stream);
    else
        queue_attn_softmax<32, 1, 128>(grid, threads, vals, attn_mask, heads, seq4, iterations,
                                       stream);
}

template <typename T>
void launch_attn_softmax_backward_v2(T* out_grad, const T* soft_inp, int batch_size, int heads,
                                     int seq_length, hipStream_t stream)
{
    require_softmax_backward_length(seq_length);
    const int rows = batch_size * heads * seq_length;
    if (seq_length <= 32)
        queue_softmax_backward<1>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 64)
        queue_softmax_backward<2>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 128)
        queue_softmax_backward<4>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 256)
        queue_softmax_backward<8>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 384)
        queue_softmax_backward<12>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 512)
        queue_softmax_backward<16>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 768)
        queue_softmax_backward<24>(out_grad, soft_inp, rows, seq_length, stream);
    else if (seq_length <= 1024)
        queue_softmax_backward<32>(out_grad, soft_inp, rows, seq_length, stream);
    else
        queue_softmax_backward<64>(out_grad, soft_inp, rows, seq_length, stream);
}

template void launch_attn_softmax<float>(float*, const float*, int, int, int, hipStream_t);
template void launch_attn_softmax<__half>(__half*, const __half*, int, int, int, hipStream_t);
template void launch_attn_softmax_backward_v2<float>(float*, const float*, int, int, int,
                                                     hipStream_t);
template void launch_attn_softmax_backward_v2<__half>(__half*, const __half*, int, int, int,
                                                      hipStream_t);
