// Dropout with byte masks. Every thread draws from its own Philox4x32-10
// subsequence (its global index), started at the training context's offset;
// one draw of four uniforms decides one group of four elements, whose four
// mask bytes are stored as one 32-bit word.
#include <hiprand/hiprand_kernel.h>

#include "context_random.h"
#include "custom_hip_layers.h"
#include "kernel_utils.h"
#include "stochastic_build.h"

namespace {

// The stochastic build computes the __half forward, mask re-application and
// in-place gradient in packed half precision (half(scale) times a pair of
// halves, then times the pair of mask values); the plain build multiplies in
// float and rounds once.
constexpr bool kPackedHalf = kStochasticBuild;

using Seed = std::pair<uint64_t, uint64_t>;

// The three forms of dropout_kernel are overloads; these name each one's
// signature where a launch has to pick it.
template <typename T>
using BiasDropoutKernel = void (*)(int, int, float, const T*, T*, uint8_t*, Seed);
template <typename T>
using BiasResidualDropoutKernel = void (*)(int, int, float, const T*, const T*, const T*, T*,
                                           uint8_t*, Seed);
template <typename T>
using PlainDropoutKernel = void (*)(int, float, T*, const T*, uint8_t*, Seed);
template <typename T>
using InPlaceGradKernel = void (*)(int, float, T*, uint8_t*);
template <typename T>
using OutOfPlaceGradKernel = void (*)(int, float, const T*, T*, uint8_t*);

__host__ __device__ inline float dropout_scale(float ratio)
{
    return static_cast<float>(1.0 / (1.0 - static_cast<double>(ratio)));
}

__device__ inline hiprandStatePhilox4_32_10_t thread_generator(const Seed& seed)
{
    hiprandStatePhilox4_32_10_t state;
    hiprand_init(seed.first, static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x,
                 seed.second, &state);
    return state;
}

// Mask word of one draw: byte k is 1 when uniform k is above ratio.
__device__ inline uint32_t keep_word(hiprandStatePhilox4_32_10_t& state, float ratio)
{
    const float4 u = hiprand_uniform4(&state);
    return static_cast<uint32_t>(u.x > ratio) | static_cast<uint32_t>(u.y > ratio) << 8 |
           static_cast<uint32_t>(u.z > ratio) << 16 | static_cast<uint32_t>(u.w > ratio) << 24;
}

__device__ inline float mask_byte(uint32_t word, int k)
{
    return static_cast<float>((word >> (8 * k)) & 0xff);
}

__device__ inline uint32_t load_mask_word(const uint8_t* mask, int64_t g)
{
    return reinterpret_cast<const uint32_t*>(mask)[g];
}

__device__ inline void store_mask_word(uint8_t* mask, int64_t g, uint32_t word)
{
    reinterpret_cast<uint32_t*>(mask)[g] = word;
}

// Elements [first, first + count) of a group from / into an array, for the
// partial group at the end of an array; lanes past count hold zero.
template <typename T>
__device__ inline Group4<T> load_partial(const T* p, int64_t first, int count)
{
    Group4<T> g;
    for (int k = 0; k < 4; ++k) g.v[k] = k < count ? p[first + k] : from_float<T>(0.0f);
    return g;
}

template <typename T>
__device__ inline void store_partial(T* p, int64_t first, int count, const Group4<T>& g)
{
    for (int k = 0; k < count; ++k) p[first + k] = g.v[k];
}

__device__ inline uint32_t load_partial_mask(const uint8_t* mask, int64_t first, int count)
{
    uint32_t word = 0;
    for (int k = 0; k < count; ++k) word |= static_cast<uint32_t>(mask[first + k]) << (8 * k);
    return word;
}

__device__ inline void store_partial_mask(uint8_t* mask, int64_t first, int count, uint32_t word)
{
    for (int k = 0; k < count; ++k) mask[first + k] = static_cast<uint8_t>(word >> (8 * k));
}

// Each value times scale, then times its mask byte taken as a number: in
// float, rounded once to T, or (packed) as two pairs of half multiplies.
template <typename T, bool packed>
__device__ inline Group4<T> scale_by_mask(const Group4<T>& x, float scale, uint32_t word)
{
    Group4<T> y;
    if constexpr (packed && std::is_same<T, __half>::value) {
        const __half2 scale2 = __half2half2(__float2half(scale));
        for (int k = 0; k < 4; k += 2) {
            const __half2 m = __halves2half2(__float2half(mask_byte(word, k)),
                                             __float2half(mask_byte(word, k + 1)));
            const __half2 r = __hmul2(__hmul2(__halves2half2(x.v[k], x.v[k + 1]), scale2), m);
            y.v[k] = __low2half(r);
            y.v[k + 1] = __high2half(r);
        }
    } else {
        for (int k = 0; k < 4; ++k)
            y.v[k] = from_float<T>((to_float(x.v[k]) * scale) * mask_byte(word, k));
    }
    return y;
}

// Runs group(j) for this thread's complete groups of four of n elements (a
// grid-stride loop), then partial(first, count) for the one to three
// elements past the last complete group, on the thread whose turn that group
// would be, so that they are handled exactly once.
template <typename Group, typename Partial>
__device__ inline void for_each_group(int n, Group group, Partial partial)
{
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    const int64_t idx = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t groups = n / 4;
    for (int64_t j = idx; j < groups; j += stride) group(j);
    const int rest = n - static_cast<int>(4 * groups);
    if (rest > 0 && idx == groups % stride) partial(4 * groups, rest);
}

template <typename T>
__global__ void dropout_kernel(int N, float ratio, T* out, const T* vals, uint8_t* mask, Seed seed)
{
    const float scale = dropout_scale(ratio);
    hiprandStatePhilox4_32_10_t state = thread_generator(seed);
    for_each_group(
        N,
        [&](int64_t j) {
            const uint32_t word = keep_word(state, ratio);
            store_mask_word(mask, j, word);
            store_group4_raw(out, j,
                             scale_by_mask<T, kPackedHalf>(load_group4_raw(vals, j), scale, word));
        },
        [&](int64_t first, int count) {
            const uint32_t word = keep_word(state, ratio);
            store_partial_mask(mask, first, count, word);
            store_partial(
                out, first, count,
                scale_by_mask<T, kPackedHalf>(load_partial(vals, first, count), scale, word));
        });
}

// Re-applies an existing mask; the generator is not used.
template <typename T>
__device__ inline Group4<T> reapply_mask(const Group4<T>& x, float scale, uint32_t word)
{
    if constexpr (std::is_same<T, float>::value) {
        Group4<float> y;
        for (int k = 0; k < 4; ++k) y.v[k] = mask_byte(word, k) != 0.0f ? x.v[k] * scale : 0.0f;
        return y;
    } else {
        return scale_by_mask<T, kPackedHalf>(x, scale, word);
    }
}

template <typename T>
__global__ void dropout_kernel_bwd(int N, float ratio, const T* vals, T* out, uint8_t* mask, Seed)
{
    const float scale = dropout_scale(ratio);
    for_each_group(
        N,
        [&](int64_t j) {
            store_group4_raw(
                out, j, reapply_mask(load_group4_raw(vals, j), scale, load_mask_word(mask, j)));
        },
        [&](int64_t first, int count) {
            store_partial(out, first, count,
                          reapply_mask(load_partial(vals, first, count), scale,
                                       load_partial_mask(mask, first, count)));
        });
}

// Bias forms: N groups of four, the bias repeating every dim / 4 groups. A
// row shorter than one group has no bias groups and nothing is computed.
template <typename Op>
__device__ inline void for_each_bias_group(int N, int dim, Op op)
{
    const int64_t bias_groups = dim / 4;
    if (bias_groups <= 0) return;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t j = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; j < N;
         j += stride) {
        op(j, static_cast<uint64_t>(j) % static_cast<uint64_t>(bias_groups));
    }
}

template <typename T>
__global__ void dropout_kernel(int N, int dim, float ratio, const T* bias, T* out, uint8_t* mask,
                               Seed seed)
{
    const float scale = dropout_scale(ratio);
    hiprandStatePhilox4_32_10_t state = thread_generator(seed);
    for_each_bias_group(N, dim, [&](int64_t j, int64_t bias_group) {
        const uint32_t word = keep_word(state, ratio);
        Float4 v = load_group4(out, j);
        const Float4 b = load_group4(bias, bias_group);
        for (int k = 0; k < 4; ++k) v.v[k] = ((v.v[k] + b.v[k]) * scale) * mask_byte(word, k);
        store_group4(out, j, v);
        store_mask_word(mask, j, word);
    });
}

__device__ inline float add_residual(float sum_scaled, float m, float residual)
{
    return fmaf(sum_scaled, m, residual);
}
__device__ inline __half add_residual(float sum_scaled, float m, __half residual)
{
    return __hadd(__float2half(sum_scaled * m), residual);
}

template <typename T>
__global__ void dropout_kernel(int N, int dim, float ratio, const T* input, const T* residual,
                               const T* bias, T* out, uint8_t* mask, Seed seed)
{
    const float scale = dropout_scale(ratio);
    hiprandStatePhilox4_32_10_t state = thread_generator(seed);
    for_each_bias_group(N, dim, [&](int64_t j, int64_t bias_group) {
        const uint32_t word = keep_word(state, ratio);
        const Float4 x = load_group4(input, j);
        const Float4 b = load_group4(bias, bias_group);
        const Group4<T> r = load_group4_raw(residual, j);
        Group4<T> y;
        for (int k = 0; k < 4; ++k)
            y.v[k] = add_residual((x.v[k] + b.v[k]) * scale, mask_byte(word, k), r.v[k]);
        store_group4_raw(out, j, y);
        store_mask_word(mask, j, word);
    });
}

// float: one element per step. __half: groups of four with the mask word, the
// in-place form packed in the stochastic build.
template <typename T, bool packed>
__device__ inline void apply_gradient_mask(int N, float scale, const T* vals, T* vals_out,
                                           const uint8_t* mask)
{
    for_each_group(
        N,
        [&](int64_t j) {
            store_group4_raw(
                vals_out, j,
                scale_by_mask<T, packed>(load_group4_raw(vals, j), scale, load_mask_word(mask, j)));
        },
        [&](int64_t first, int count) {
            store_partial(vals_out, first, count,
                          scale_by_mask<T, packed>(load_partial(vals, first, count), scale,
                                                   load_partial_mask(mask, first, count)));
        });
}

template <typename Op>
__device__ inline void for_each_element(int N, Op op)
{
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < N;
         i += stride)
        op(i);
}

template <typename T>
__global__ void dropout_grad_kernel(int N, float scale, T* vals, uint8_t* mask)
{
    if constexpr (std::is_same<T, float>::value) {
        for_each_element(
            N, [&](int64_t i) { vals[i] = vals[i] * (scale * static_cast<float>(mask[i])); });
    } else {
        apply_gradient_mask<T, kPackedHalf>(N, scale, vals, vals, mask);
    }
}

template <typename T>
__global__ void dropout_grad_kernel(int N, float scale, const T* vals, T* vals_out, uint8_t* mask)
{
    if constexpr (std::is_same<T, float>::value) {
        for_each_element(
            N, [&](int64_t i) { vals_out[i] = (scale * vals[i]) * static_cast<float>(mask[i]); });
    } else {
        apply_gradient_mask<T, false>(N, scale, vals, vals_out, mask);
    }
}

// Offset advance per launch: the 32-bit outputs that each thread draws when
// the element count fills whole grid steps.
uint64_t offset_increment(int total, int grid, int block)
{
    return (static_cast<uint32_t>(total) / static_cast<uint32_t>(grid)) /
           static_cast<uint32_t>(block);
}

}  // namespace

template <typename T>
void launch_dropout(T* out, const T* vals, uint8_t* mask, int total, int dim, float ratio,
                    hipStream_t stream, bool bwd)
{
    // Long rows: twice the blocks at half the threads.
    const bool long_rows = dim > 512;
    const int grid = long_rows ? 2 * grid_stride_blocks(total / 4) : grid_stride_blocks(total / 4);
    const int block = long_rows ? kGridStrideThreads / 2 : kGridStrideThreads;
    const Seed seed = torvex_context_increment_offset(offset_increment(total, grid, block));
    if (bwd) {
        hipLaunchKernelGGL(dropout_kernel_bwd<T>, dim3(grid), dim3(block), 0, stream, total, ratio,
                           vals, out, mask, seed);
    } else {
        hipLaunchKernelGGL(static_cast<PlainDropoutKernel<T>>(dropout_kernel<T>), dim3(grid),
                           dim3(block), 0, stream, total, ratio, out, vals, mask, seed);
    }
}

template <typename T>
void launch_dropout(T* out, const T* bias, uint8_t* mask, int rows, int dim, float ratio,
                    hipStream_t stream)
{
    const int total = rows * dim;
    const int grid = grid_stride_blocks(total / 4);
    const Seed seed =
        torvex_context_increment_offset(offset_increment(total, grid, kGridStrideThreads));
    hipLaunchKernelGGL(static_cast<BiasDropoutKernel<T>>(dropout_kernel<T>), dim3(grid),
                       dim3(kGridStrideThreads), 0, stream, total / 4, dim, ratio, bias, out, mask,
                       seed);
}

template <typename T>
void launch_dropout(T* out, const T* input, const T* residual, const T* bias, uint8_t* mask,
                    int rows, int dim, float ratio, hipStream_t stream)
{
    const int total = rows * dim;
    const int grid = grid_stride_blocks(total / 4);
    const Seed seed =
        torvex_context_increment_offset(offset_increment(total, grid, kGridStrideThreads));
    hipLaunchKernelGGL(static_cast<BiasResidualDropoutKernel<T>>(dropout_kernel<T>), dim3(grid),
                       dim3(kGridStrideThreads), 0, stream, total / 4, dim, ratio, input, residual,
                       bias, out, mask, seed);
}

template <typename T>
void launch_dropout_grad(T* vals, uint8_t* mask, int total, float ratio, hipStream_t stream)
{
    hipLaunchKernelGGL(static_cast<InPlaceGradKernel<T>>(dropout_grad_kernel<T>),
                       dim3(grid_stride_blocks(total / 4)), dim3(kGridStrideThreads), 0, stream,
                       total, dropout_scale(ratio), vals, mask);
}

template <typename T>
void launch_dropout_grad(T* vals_out, const T* vals, uint8_t* mask, int total, float ratio,
                         hipStream_t stream)
{
    hipLaunchKernelGGL(static_cast<OutOfPlaceGradKernel<T>>(dropout_grad_kernel<T>),
                       dim3(grid_stride_blocks(total / 4)), dim3(kGridStrideThreads), 0, stream,
                       total, dropout_scale(ratio), vals, vals_out, mask);
}

#define TORVEX_INSTANTIATE_DROPOUT(T)                                                            \
    template void launch_dropout<T>(T*, const T*, uint8_t*, int, int, float, hipStream_t, bool); \
    template void launch_dropout<T>(T*, const T*, uint8_t*, int, int, float, hipStream_t);       \
    template void launch_dropout<T>(T*, const T*, const T*, const T*, uint8_t*, int, int, float, \
                                    hipStream_t);                                                \
    template void launch_dropout_grad<T>(T*, uint8_t*, int, float, hipStream_t);                 \
    template void launch_dropout_grad<T>(T*, const T*, uint8_t*, int, float, hipStream_t);
TORVEX_INSTANTIATE_DROPOUT(float)
TORVEX_INSTANTIATE_DROPOUT(__half)
