// Group quantization in place. One block of 1024 threads per group of
// consecutive values: the block finds the group's range, then every thread
// maps the vectors of four values it loaded onto 2^bits levels of that range
// and back, so the tensor keeps its element type. The stochastic kernels
// round up or down at random, with the probability that makes the result
// unbiased, drawing from each thread's own Philox4x32-10 subsequence (its
// global index) started at the module context's offset.
#include <hiprand/hiprand_kernel.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "context_random.h"
#include "custom_hip_layers.h"
#include "kernel_utils.h"

namespace {

using Seed = std::pair<uint64_t, uint64_t>;

constexpr int kThreads = 1024;
constexpr int kTile = 32;
// Vectors of four values one thread keeps between reading the group and
// writing it back: groups of up to 4 * 1024 * 256 values for round to
// nearest, 4 * 1024 * 128 for stochastic rounding.
constexpr int kNearestStore = 256;
constexpr int kStochasticStore = 128;
constexpr int kStochasticGroupLimit = 4 * kThreads * kStochasticStore;

// Start values of the running statistics, and the margin that keeps a scale
// finite for a group of equal values.
constexpr float kMaxStart = -10000.0f;
constexpr float kMinStart = 10000.0f;
constexpr double kRangeMargin = 1e-5;

// A group's statistics: the largest magnitude (symmetric), or the largest
// and smallest value (asymmetric).
template <bool asym>
struct GroupRange {
    float max = kMaxStart;
    float min = kMinStart;

    __device__ void fold(float x)
    {
        if constexpr (asym) {
            max = fmaxf(max, x);
            min = fminf(min, x);
        } else {
            max = fmaxf(max, fabsf(x));
        }
    }

    __device__ void combine(const GroupRange& other)
    {
        max = fmaxf(max, other.max);
        if constexpr (asym) min = fminf(min, other.min);
    }
};

template <bool asym>
__device__ inline GroupRange<asym> shfl_xor(const GroupRange<asym>& r, int mask)
{
    GroupRange<asym> out;
    out.max = __shfl_xor(r.max, mask, kTile);
    if constexpr (asym) out.min = __shfl_xor(r.min, mask, kTile);
    return out;
}

template <bool asym>
__device__ inline GroupRange<asym> shfl_down(const GroupRange<asym>& r, unsigned int delta)
{
    GroupRange<asym> out;
    out.max = __shfl_down(r.max, delta, kTile);
    if constexpr (asym) out.min = __shfl_down(r.min, delta, kTile);
    return out;
}

template <bool asym>
__device__ inline GroupRange<asym> shfl_lane0(const GroupRange<asym>& r)
{
    GroupRange<asym> out;
    out.max = __shfl(r.max, 0, kTile);
    if constexpr (asym) out.min = __shfl(r.min, 0, kTile);
    return out;
}

// Combines the ranges of all threads of the block; every thread receives the
// result. Tiles of 32 lanes reduce by butterfly, lane 0 of each tile leaves
// its result in a shared slot, and each tile then reduces the slots with
// shuffle-down steps up to the number of tiles (or, with `all_tile_steps`,
// over the whole tile; the two agree for 1024-thread blocks).
template <bool asym>
__device__ GroupRange<asym> block_range(GroupRange<asym> r, bool all_tile_steps)
{
    __shared__ float slots[asym ? 2 * kTile : kTile];
    const int lane = threadIdx.x % kTile;
    const int tile = threadIdx.x / kTile;
    const int tiles = blockDim.x / kTile;

    for (int mask = 1; mask < kTile; mask <<= 1) r.combine(shfl_xor(r, mask));
    if (lane == 0) {
        slots[tile] = r.max;
        if constexpr (asym) slots[kTile + tile] = r.min;
    }
    __syncthreads();
    if (lane < tiles) {
        r.max = slots[lane];
        if constexpr (asym) r.min = slots[kTile + lane];
    }
    const int steps_below = all_tile_steps ? kTile : tiles;
    for (int delta = 1; delta < steps_below; delta <<= 1) r.combine(shfl_down(r, delta));
    return shfl_lane0(r);
}

// Round half away from zero.
__device__ inline float round_half_away(float v)
{
    const float whole = truncf(v);
    return whole + (fabsf(v - whole) >= 0.5f ? copysignf(1.0f, v) : 0.0f);
}

// Truncation toward zero, as a round trip through a 32-bit int gives it for
// every level a group of finite values reaches (below 2^30 in magnitude),
// zero included as +0. Unlike that round trip it keeps NaN as NaN: the int
// conversion of NaN (from a NaN or infinite value, or a range that overflows)
// is undefined, and on the host gives INT_MIN, a level far outside the group.
__device__ inline float truncate_level(float v)
{
    const float whole = truncf(v);
    return whole == 0.0f ? 0.0f : whole;
}

// Rounding to odd: an inexact result keeps the neighbour whose last
// significand bit is 1, so that a later rounding to a format at least two
// bits narrower is the correct rounding of the exact value.
__device__ inline double odd_neighbour(double rounded, double error)
{
    if (error == 0.0 || (__double_as_longlong(rounded) & 1) != 0) return rounded;
    return nextafter(rounded, error > 0.0 ? HUGE_VAL : -HUGE_VAL);
}

__device__ inline float to_float_odd(double x)
{
    const float f = static_cast<float>(x);
    const double error = x - static_cast<double>(f);
    if (error == 0.0 || (__float_as_uint(f) & 1) != 0) return f;
    return nextafterf(f, error > 0.0 ? HUGE_VALF : -HUGE_VALF);
}

// a * b + c rounded once to T. For __half the exact product (two 24-bit
// significands fit a double) and c are summed exactly as a double plus its
// error, then narrowed by rounding to odd to double and float, so that the
// final rounding to half is that of the exact value.
template <typename T>
__device__ inline T fma_once(float a, float b, float c)
{
    if constexpr (std::is_same<T, __half>::value) {
        const double product = static_cast<double>(a) * static_cast<double>(b);
        const double addend = static_cast<double>(c);
        const double sum = product + addend;
        const double back = sum - product;
        const double error = (product - (sum - back)) + (addend - back);
        return __float2half(to_float_odd(odd_neighbour(sum, error)));
    } else {
        return fmaf(a, b, c);
    }
}

__device__ inline float symmetric_scale(float max, int bits)
{
    return static_cast<float>(static_cast<double>(1 << bits) /
                              (static_cast<double>(2.0f * max) + kRangeMargin));
}

__device__ inline float asymmetric_step(const GroupRange<true>& r, int bits)
{
    return static_cast<float>((static_cast<double>(r.max - r.min) + kRangeMargin) /
                              static_cast<double>(static_cast<float>(1 << bits)));
}

// The four rules; each maps one value x, given the uniform draw u of its
// component where the rule is stochastic.

// x * q_scale rounded to the nearest level, no clamping.
struct SymmetricNearest {
    using Range = GroupRange<false>;
    float q_scale;
    float inv;
    __device__ SymmetricNearest(const GroupRange<false>& r, int bits)
        : q_scale(symmetric_scale(r.max, bits)), inv(1.0f / q_scale)
    {
    }
    template <typename T>
    __device__ T apply(float x, float) const
    {
        return from_float<T>(round_half_away(x * q_scale) * inv);
    }
};

// (x - min) / step rounded to the nearest level, no clamping.
struct AsymmetricNearest {
    using Range = GroupRange<true>;
    float step;
    float inv;
    float min;
    __device__ AsymmetricNearest(const GroupRange<true>& r, int bits)
        : step(asymmetric_step(r, bits)), inv(1.0f / step), min(r.min)
    {
    }
    template <typename T>
    __device__ T apply(float x, float) const
    {
        return fma_once<T>(round_half_away((x - min) * inv), step, min);
    }
};

// Truncate toward zero, then step away from zero with probability equal to
// the remainder, staying within the signed levels.
struct SymmetricStochastic {
    using Range = GroupRange<false>;
    float q_scale;
    float q_min;
    float q_max;
    __device__ SymmetricStochastic(const GroupRange<false>& r, int bits)
        : q_scale(symmetric_scale(r.max, bits)),
          q_min(-static_cast<float>(1 << (bits - 1))),
          q_max(static_cast<float>((1 << (bits - 1)) - 1))
    {
    }
    template <typename T>
    __device__ T apply(float x, float u) const
    {
        float q = truncate_level(x * q_scale);
        const float err = fabsf(x - q / q_scale) * q_scale;
        if (u < err && q > q_min && q < q_max) q += x > 0.0f ? 1.0f : -1.0f;
        return from_float<T>(q / q_scale);
    }
};

// Truncate the level above min, then step up with probability equal to the
// remainder, staying below the top level. The __half form multiplies by the
// inverse step where the float form divides.
struct AsymmetricStochastic {
    using Range = GroupRange<true>;
    float step;
    float inv;
    float min;
    float q_range;
    __device__ AsymmetricStochastic(const GroupRange<true>& r, int bits)
        : step(asymmetric_step(r, bits)),
          inv(1.0f / step),
          min(r.min),
          q_range(static_cast<float>((1 << bits) - 1))
    {
    }
    template <typename T>
    __device__ T apply(float x, float u) const
    {
        float q;
        float err;
        if constexpr (std::is_same<T, __half>::value) {
            q = truncate_level((x - min) * inv);  // never below 0: x >= min
            err = fabsf(x - fmaf(q, step, min)) * inv;
        } else {
            q = truncate_level((x - min) / step);
            err = fabsf(x - fmaf(q, step, min)) / step;
        }
        if (u < err && q < q_range) q += 1.0f;
        return fma_once<T>(q, step, min);
    }
};

// Draws of the four uniforms of a vector: none for round to nearest.
struct NoDraw {
    __device__ float4 operator()() const { return make_float4(0.0f, 0.0f, 0.0f, 0.0f); }
};

struct PhiloxDraw {
    hiprandStatePhilox4_32_10_t* state;
    __device__ float4 operator()() const { return hiprand_uniform4(state); }
};

// The frame of all four kernels for the group of block blockIdx.x, made of
// group_vectors vectors. Thread t reads vectors t, t + 1024, ... (at most
// `store` of them), the block combines the ranges, and each thread rewrites
// its vectors in load order with the rule built from the group's range, one
// draw per vector. Every thread reaches the reduction, so that its shuffles
// and barrier see the whole block; a thread without vectors adds only the
// start values.
template <typename Rule, int store, typename T, typename Draw>
__device__ void quantize_group(T* vals, int group_vectors, int bits, bool all_tile_steps, Draw draw)
{
    const int first = static_cast<int>(blockIdx.x) * group_vectors;
    const int stride = static_cast<int>(blockDim.x);

    Group4<T> held[store];
    int count = 0;
    typename Rule::Range range;
    for (int i = static_cast<int>(threadIdx.x); i < group_vectors && count < store; i += stride) {
        held[count] = load_group4_raw(vals, first + i);
        for (int k = 0; k < 4; ++k) range.fold(to_float(held[count].v[k]));
        ++count;
    }
    range = block_range(range, all_tile_steps);
    if (count == 0) return;

    const Rule rule(range, bits);
    for (int j = 0; j < count; ++j) {
        const float4 u4 = draw();
        const float u[4] = {u4.x, u4.y, u4.z, u4.w};
        Group4<T> out;
        for (int k = 0; k < 4; ++k) out.v[k] = rule.template apply<T>(to_float(held[j].v[k]), u[k]);
        store_group4_raw(vals, first + static_cast<int>(threadIdx.x) + j * stride, out);
    }
}

// The generator of this thread: subsequence = its global index as a 32-bit
// signed int, widened.
__device__ inline hiprandStatePhilox4_32_10_t thread_generator(const Seed& seed)
{
    const int index = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    hiprandStatePhilox4_32_10_t state;
    hiprand_init(seed.first, static_cast<uint64_t>(static_cast<int64_t>(index)), seed.second,
                 &state);
    return state;
}

// The __half form reduces the tile slots with all five shuffle-down steps.
template <typename T>
__global__ void __launch_bounds__(1024) quantize_kernel(T* vals, int group_vectors, int num_bits)
{
    quantize_group<SymmetricNearest, kNearestStore>(vals, group_vectors, num_bits,
                                                    std::is_same<T, __half>::value, NoDraw{});
}

template <typename T>
__global__ void __launch_bounds__(1024)
    quantize_kernel_asym(T* vals, int group_vectors, int num_bits)
{
    quantize_group<AsymmetricNearest, kNearestStore>(vals, group_vectors, num_bits, false,
                                                     NoDraw{});
}

// The group count is part of the stochastic kernels' arguments but not
// needed: a thread past the whole groups has no vector of its own group.
template <typename T>
__global__ void __launch_bounds__(1024)
    sr_quantize_kernel(T* vals, int group_vectors, int /*groups*/, int num_bits, Seed seed)
{
    hiprandStatePhilox4_32_10_t state = thread_generator(seed);
    quantize_group<SymmetricStochastic, kStochasticStore>(vals, group_vectors, num_bits, false,
                                                          PhiloxDraw{&state});
}

template <typename T>
__global__ void __launch_bounds__(1024)
    sr_quantize_kernel_asym(T* vals, int group_vectors, int /*groups*/, int num_bits, Seed seed)
{
    hiprandStatePhilox4_32_10_t state = thread_generator(seed);
    quantize_group<AsymmetricStochastic, kStochasticStore>(vals, group_vectors, num_bits, false,
                                                           PhiloxDraw{&state});
}

// A stochastic group must fit the threads' stores; refused before the
// context's offset moves.
void check_stochastic_group(int total_count, int group_num)
{
    if (total_count / group_num > kStochasticGroupLimit) {
        throw std::runtime_error("Stochastic quantization takes at most 524288 values per group.");
    }
}

// The context's random state for one stochastic launch; every thread may draw
// (values per group) / 1024 values of its subsequence.
Seed stochastic_seed(int total_count, int group_num)
{
    const uint32_t increment =
        (static_cast<uint32_t>(total_count) / static_cast<uint32_t>(group_num)) >> 10;
    return torvex_context_increment_offset(increment);
}

}  // namespace

template <typename T>
void launch_quantize_kernel(T* vals, int total_count, int group_num, int num_bits,
                            hipStream_t stream)
{
    const int group_vectors = total_count / group_num / 4;
    hipLaunchKernelGGL(quantize_kernel<T>, dim3(group_num), dim3(kThreads), 0, stream, vals,
                       group_vectors, num_bits);
}

template <typename T>
void launch_quantize_kernel_asym(T* vals, int total_count, int group_num, int num_bits,
                                 hipStream_t stream)
{
    const int group_vectors = total_count / group_num / 4;
    hipLaunchKernelGGL(quantize_kernel_asym<T>, dim3(group_num), dim3(kThreads), 0, stream, vals,
                       group_vectors, num_bits);
}

template <typename T>
void launch_sr_quantize_kernel(T* vals, int total_count, int group_num, int num_bits,
                               hipStream_t stream)
{
    check_stochastic_group(total_count, group_num);
    const Seed seed = stochastic_seed(total_count, group_num);
    const int group_vectors = total_count / group_num / 4;
    hipLaunchKernelGGL(sr_quantize_kernel<T>, dim3(group_num), dim3(kThreads), 0, stream, vals,
                       group_vectors, group_num, num_bits, seed);
}

template <typename T>
void launch_sr_quantize_kernel_asym(T* vals, int total_count, int group_num, int num_bits,
                                    hipStream_t stream)
{
    check_stochastic_group(total_count, group_num);
    const Seed seed = stochastic_seed(total_count, group_num);
    const int group_vectors = total_count / group_num / 4;
    hipLaunchKernelGGL(sr_quantize_kernel_asym<T>, dim3(group_num), dim3(kThreads), 0, stream, vals,
                       group_vectors, group_num, num_bits, seed);
}

#define INSTANTIATE_QUANTIZE_LAUNCHERS(T)                                         \
    template void launch_quantize_kernel<T>(T*, int, int, int, hipStream_t);      \
    template void launch_quantize_kernel_asym<T>(T*, int, int, int, hipStream_t); \
    template void launch_sr_quantize_kernel<T>(T*, int, int, int, hipStream_t);   \
    template void launch_sr_quantize_kernel_asym<T>(T*, int, int, int, hipStream_t);

INSTANTIATE_QUANTIZE_LAUNCHERS(float)
INSTANTIATE_QUANTIZE_LAUNCHERS(__half)
