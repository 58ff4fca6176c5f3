// AVX2/FMA/F16C building blocks for the host optimizers and the host copy.
//
// A vector operand is an array of `span` AVX_Data (span = 1, 4 or 8); a scalar
// used by every lane is one AVX_Data with the value broadcast. Half-mode loads
// and stores address fp16 arrays through float pointers: vector k starts at
// byte offset 16k, i.e. at float offset 4k. Arrays need only element alignment.
#pragma once

#include <immintrin.h>

#define SIMD_WIDTH 8

union AVX_Data {
    __m256 data;
};

inline AVX_Data simd_broadcast(float value) { return AVX_Data{_mm256_set1_ps(value)}; }

// Vector k of dst = elements 8k..8k+7 of src (fp32, or fp16 widened exactly).
template <int span>
inline void simd_load(AVX_Data* dst, const float* src, bool half_precision)
{
    if (half_precision) {
        const int width = 1;  // counted in 16-byte chunks
        const __m128i* base = reinterpret_cast<const __m128i*>(src);
        for (int k = 0; k < span; ++k)
            dst[k].data = _mm256_cvtph_ps(_mm_loadu_si128(base + k * width));
    } else {
        const int width = SIMD_WIDTH;  // counted in floats
        for (int k = 0; k < span; ++k) dst[k].data = _mm256_loadu_ps(src + k * width);
    }
}

// Inverse of simd_load. The fp16 narrowing rounds to nearest even whatever
// the processor's rounding-control setting is.
template <int span>
inline void simd_store(float* dst, const AVX_Data* src, bool half_precision)
{
    if (half_precision) {
        const int width = 4;  // 16 bytes, counted in floats
        for (int k = 0; k < span; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * width),
                             _mm256_cvtps_ph(src[k].data, _MM_FROUND_TO_NEAREST_INT));
    } else {
        const int width = SIMD_WIDTH;
        for (int k = 0; k < span; ++k) _mm256_storeu_ps(dst + k * width, src[k].data);
    }
}

namespace simd_detail {

// An operand seen as `span` vectors: an array (stride 1) or one broadcast
// vector (stride 0).
struct Operand {
    const AVX_Data* base;
    int stride;
    Operand(const AVX_Data* array) : base(array), stride(1) {}
    Operand(const AVX_Data& broadcast) : base(&broadcast), stride(0) {}
    __m256 operator[](int k) const { return base[k * stride].data; }
};

}  // namespace simd_detail

// dst = src_m_l * src_m_r + src_a with one rounding; src_m_r and src_a may
// each be one broadcast vector.
template <int span>
inline void simd_fma(AVX_Data* dst, const AVX_Data* src_m_l, simd_detail::Operand src_m_r,
                     simd_detail::Operand src_a)
{
    for (int k = 0; k < span; ++k)
        dst[k].data = _mm256_fmadd_ps(src_m_l[k].data, src_m_r[k], src_a[k]);
}

// Lane-wise product, sum and quotient, each rounded once; src_a_r may be one
// broadcast vector.
template <int span>
inline void simd_mul(AVX_Data* dst, const AVX_Data* src_a_l, simd_detail::Operand src_a_r)
{
    for (int k = 0; k < span; ++k) dst[k].data = _mm256_mul_ps(src_a_l[k].data, src_a_r[k]);
}

template <int span>
inline void simd_add(AVX_Data* dst, const AVX_Data* src_a_l, simd_detail::Operand src_a_r)
{
    for (int k = 0; k < span; ++k) dst[k].data = _mm256_add_ps(src_a_l[k].data, src_a_r[k]);
}

template <int span>
inline void simd_div(AVX_Data* dst, const AVX_Data* src_a_l, simd_detail::Operand src_a_r)
{
    for (int k = 0; k < span; ++k) dst[k].data = _mm256_div_ps(src_a_l[k].data, src_a_r[k]);
}

template <int span>
inline void simd_sqrt(AVX_Data* dst, const AVX_Data* src)
{
    for (int k = 0; k < span; ++k) dst[k].data = _mm256_sqrt_ps(src[k].data);
}
