// Scalar __half math functions. Square root and reciprocal are correctly
// rounded (float's result rounds once more without error, as for division).
// The reciprocal square root, an approximation on the hardware, is evaluated
// in double and rounded once here, which is correctly rounded for every half.
// The transcendental functions are the host's float functions rounded to
// half; the hardware's are approximations too, so either may differ from the
// exact result in the last bit.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include <cmath>

#include "hostgpu/detail/half_conversions.hpp"

inline __half hsqrt(__half a) { return __half(std::sqrt(static_cast<float>(a))); }
inline __half hrsqrt(__half a) { return __half(1.0 / std::sqrt(static_cast<double>(a))); }
inline __half hrcp(__half a) { return __half(1.0f / static_cast<float>(a)); }
inline __half hexp(__half a) { return __half(std::exp(static_cast<float>(a))); }
inline __half hexp2(__half a) { return __half(std::exp2(static_cast<float>(a))); }
inline __half hexp10(__half a) { return __half(std::pow(10.0f, static_cast<float>(a))); }
inline __half hlog(__half a) { return __half(std::log(static_cast<float>(a))); }
inline __half hlog2(__half a) { return __half(std::log2(static_cast<float>(a))); }
inline __half hlog10(__half a) { return __half(std::log10(static_cast<float>(a))); }
inline __half hsin(__half a) { return __half(std::sin(static_cast<float>(a))); }
inline __half hcos(__half a) { return __half(std::cos(static_cast<float>(a))); }

inline __half hceil(__half a)
{
    return __half(hostgpu::detail::round_to_integral<hostgpu::detail::HalfRounding::up>(a));
}
inline __half hfloor(__half a)
{
    return __half(hostgpu::detail::round_to_integral<hostgpu::detail::HalfRounding::down>(a));
}
inline __half htrunc(__half a)
{
    return __half(
        hostgpu::detail::round_to_integral<hostgpu::detail::HalfRounding::toward_zero>(a));
}
inline __half hrint(__half a)
{
    return __half(hostgpu::detail::round_to_integral<hostgpu::detail::HalfRounding::nearest>(a));
}
