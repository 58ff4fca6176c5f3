// Expansion of int8 weights into float or half before a GEMM: each value times
// the float scale of its quantization group.
#include "../includes/inference_kernels.h"
#include "kernel_utils.h"

namespace {

constexpr unsigned kThreads = 1024;

// Plain form: block (bx, by) converts W consecutive 4-byte words of whole
// rows, all in quantization group bx, `loops` words per thread.
template <typename T>
__global__ void dequantize_kernel(T* output, const int8_t* input, const float* qscale,
                                  unsigned /* row words */, unsigned W, unsigned loops)
{
    const unsigned bid = blockIdx.x * gridDim.y + blockIdx.y;
    const float scale = qscale[blockIdx.x];
    const auto* words = reinterpret_cast<const Pack<int8_t, 4>*>(input);
    for (unsigned i = 0; i < loops; ++i) {
        const unsigned w = threadIdx.x + blockDim.x * i;
        if (w >= W) continue;
        const Pack<int8_t, 4> q = words[bid * W + w];
        Float4 f;
        for (int k = 0; k < 4; ++k) f.v[k] = static_cast<float>(q.v[k]) * scale;
        store_group4(output, bid * W + w, f);
    }
}

__device__ inline unsigned at_least_one(unsigned x) { return x > 0 ? x : 1; }
__device__ inline unsigned at_most(unsigned x, unsigned limit) { return x < limit ? x : limit; }

// Merged form: a weight of 2^merge_count parts along the block index, each
// with `groups` groups; the scales of the parts of one group are adjacent.
template <typename T>
__global__ void dequantize_kernel(T* output, const int8_t* input, const float* qscale,
                                  unsigned output_size, unsigned hidden_dim, unsigned groups,
                                  unsigned merge_count)
{
    const unsigned parts = 1u << merge_count;
    // A part narrower than one block, or a group smaller than one value,
    // leaves values past the last whole group; they take the last scale
    // rather than one past the end.
    const unsigned mh = at_least_one(hidden_dim >> merge_count);
    const unsigned group_size = at_least_one(mh * output_size / groups);
    const unsigned b = blockIdx.x;
    const unsigned q = at_most(b / mh, parts - 1);
    const unsigned b_in_part = b - (b / mh) * mh;
    for (unsigned j = threadIdx.x; j < output_size; j += blockDim.x) {
        const unsigned g = at_most((j * mh + b_in_part) / group_size, groups - 1);
        const unsigned p = b * output_size + j;
        output[p] = from_float<T>(static_cast<float>(input[p]) * qscale[g * parts + q]);
    }
}

template <typename T>
using PlainKernel = void (*)(T*, const int8_t*, const float*, unsigned, unsigned, unsigned);
template <typename T>
using MergedKernel = void (*)(T*, const int8_t*, const float*, unsigned, unsigned, unsigned,
                              unsigned);

}  // namespace

namespace inference {

template <typename T>
void launch_dequantize(T* output, const int8_t* input, const float* qscale, unsigned output_size,
                       unsigned hidden_dim, unsigned groups, hipStream_t stream)
{
    const unsigned hid = hidden_dim / 4;
    // Rows of fewer than 4 values hold no word, and no groups no scale.
    if (hid == 0 || groups == 0) return;
    // Several short rows share a block so that blocks stay full.
    const unsigned rows_per_block = hid > kThreads ? 1 : kThreads / hid;
    const unsigned loops = (hid - 1) / kThreads + 1;
    const unsigned blocks_per_group = output_size / rows_per_block / groups;
    // Fewer rows than one block per group: a grid of no blocks would be
    // refused and leave its error pending.
    if (blocks_per_group == 0) return;
    hipLaunchKernelGGL(static_cast<PlainKernel<T>>(dequantize_kernel),
                       dim3(groups, blocks_per_group), dim3(kThreads), 0, stream, output, input,
                       qscale, hid, rows_per_block * hid, loops);
}

template <typename T>
void launch_dequantize(T* output, const int8_t* input, const float* qscale, unsigned output_size,
                       unsigned hidden_dim, unsigned groups, unsigned merge_count,
                       hipStream_t stream)
{
    // Without groups there is no scale; 2^32 parts or more have no index; a
    // weight of no columns asks for a grid of no blocks, which would be
    // refused and leave its error pending; one of no rows has nothing to
    // expand, and its grid of a block per column need not fit a launch.
    if (groups == 0 || merge_count >= 32 || hidden_dim == 0 || output_size == 0) return;
    hipLaunchKernelGGL(static_cast<MergedKernel<T>>(dequantize_kernel), dim3(hidden_dim),
                       dim3(kThreads), 0, stream, output, input, qscale, output_size, hidden_dim,
                       groups, merge_count);
}

#define TORVEX_INSTANTIATE_DEQUANTIZE(T)                                                    \
    template void launch_dequantize<T>(T*, const int8_t*, const float*, unsigned, unsigned, \
                                       unsigned, hipStream_t);                              \
    template void launch_dequantize<T>(T*, const int8_t*, const float*, unsigned, unsigned, \
                                       unsigned, unsigned, hipStream_t);
TORVEX_INSTANTIATE_DEQUANTIZE(float)
TORVEX_INSTANTIATE_DEQUANTIZE(__half)
#undef TORVEX_INSTANTIATE_DEQUANTIZE

}  // namespace inference
