// Rounding between binary16 and the host's float and double. F16C converts
// float to half with an explicit rounding mode (independent of MXCSR) and half
// to float exactly; values wider than float reach half through round-to-odd,
// which keeps one later round-to-nearest-even correct.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "hostgpu/detail/bit_cast.hpp"

namespace hostgpu::detail {

// Rounding immediates of F16C and SSE4.1: nearest even, toward -inf, toward
// +inf, toward 0.
enum class HalfRounding : int { nearest = 0, down = 1, up = 2, toward_zero = 3 };

inline float half_bits_to_float(std::uint16_t bits) { return _cvtsh_ss(bits); }

template <HalfRounding Mode = HalfRounding::nearest>
inline std::uint16_t float_to_half_bits(float value)
{
    return static_cast<std::uint16_t>(_cvtss_sh(value, static_cast<int>(Mode) | _MM_FROUND_NO_EXC));
}

// The float nearest below or above `value` whose last significand bit is odd,
// unless `value` is a float already. Round-to-odd to 24 bits, then
// round-to-nearest-even to 11, equals direct rounding to 11 bits (24 >= 11 + 2).
inline float round_to_odd_float(double value)
{
    const float nearest = static_cast<float>(value);
    if (std::isnan(value) || static_cast<double>(nearest) == value) return nearest;
    if (bits_as<std::uint32_t>(nearest) & 1u) return nearest;
    const float toward = value > static_cast<double>(nearest)
                             ? std::numeric_limits<float>::infinity()
                             : -std::numeric_limits<float>::infinity();
    return std::nextafter(nearest, toward);
}

// Round-to-odd of the exact sum sum + error, where sum is the double nearest
// to it and error the remainder (a TwoSum pair).
inline double round_to_odd(double sum, double error)
{
    if (error == 0.0 || !std::isfinite(sum)) return sum;
    if (bits_as<std::uint64_t>(sum) & 1u) return sum;
    return std::nextafter(sum, error > 0.0 ? std::numeric_limits<double>::infinity()
                                           : -std::numeric_limits<double>::infinity());
}

inline std::uint16_t double_to_half_bits(double value)
{
    return float_to_half_bits(round_to_odd_float(value));
}

// a * b + c rounded once to half. The product of two halves is exact in
// double; the sum's rounding error comes from TwoSum (Knuth) and is folded
// into a round-to-odd double before the final rounding.
inline std::uint16_t fused_multiply_add_to_half_bits(float a, float b, float c)
{
    const double product = static_cast<double>(a) * static_cast<double>(b);
    const double addend = static_cast<double>(c);
    const double sum = product + addend;
    const double product_part = sum - addend;
    const double addend_part = sum - product_part;
    const double error = (product - product_part) + (addend - addend_part);
    return double_to_half_bits(round_to_odd(sum, error));
}

}  // namespace hostgpu::detail
