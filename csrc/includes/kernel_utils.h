// Helpers shared by the kernels: the block count of the grid-stride loops,
// value conversions and adds, and loads and stores of small value groups with
// widening to float.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

// The kernels fix their arithmetic order, fused multiply-adds included; keep
// the device compiler from contracting other products and sums.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// Threads per block of the grid-stride kernels.
constexpr int kGridStrideThreads = 512;

// Blocks for a grid-stride loop over n units of per-thread work: one unit per
// thread, capped at 262144 blocks (larger inputs loop), and never fewer than
// one block, so that an empty input is still a valid launch.
inline int grid_stride_blocks(int n)
{
    return std::max(1, std::min(262144, (n + kGridStrideThreads - 1) / kGridStrideThreads));
}

// N consecutive values moved as one aligned vector access: a group of four
// floats is one 16-byte access, four halves one 8-byte access.
template <typename T, int N>
struct alignas(sizeof(T) * N) Pack {
    T v[N];
};

template <typename T>
using Group4 = Pack<T, 4>;

using Float4 = Pack<float, 4>;

// Values in one 16-byte group: 4 floats or 8 halves.
template <typename T>
constexpr int kGroupValues = 16 / sizeof(T);

template <typename T>
using Group16 = Pack<T, kGroupValues<T>>;

__device__ inline float to_float(float x) { return x; }
__device__ inline float to_float(__half x) { return __half2float(x); }

// Rounds once, to nearest even, for __half.
template <typename T>
__device__ inline T from_float(float x)
{
    if constexpr (std::is_same<T, __half>::value) {
        return __float2half(x);
    } else {
        return x;
    }
}

// a + b in T: for __half one correctly rounded half add, as each lane of a
// packed add.
__device__ inline float add_values(float a, float b) { return a + b; }
__device__ inline __half add_values(__half a, __half b) { return __hadd(a, b); }

// Group g of p (elements 4g .. 4g + 3), as stored.
template <typename T>
__device__ inline Group4<T> load_group4_raw(const T* p, int64_t g)
{
    return reinterpret_cast<const Group4<T>*>(p)[g];
}

template <typename T>
__device__ inline void store_group4_raw(T* p, int64_t g, const Group4<T>& group)
{
    reinterpret_cast<Group4<T>*>(p)[g] = group;
}

// Group g of p widened to float.
template <typename T>
__device__ inline Float4 load_group4(const T* p, int64_t g)
{
    const Group4<T> raw = load_group4_raw(p, g);
    Float4 f;
    for (int k = 0; k < 4; ++k) f.v[k] = to_float(raw.v[k]);
    return f;
}

// Stores four float values as group g of p, each rounded once to T.
template <typename T>
__device__ inline void store_group4(T* p, int64_t g, const Float4& f)
{
    Group4<T> raw;
    for (int k = 0; k < 4; ++k) raw.v[k] = from_float<T>(f.v[k]);
    store_group4_raw(p, g, raw);
}
