// Scalar __half conversions: floating point and integers in HIP's rounding
// modes, and bit reinterpretation.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include <immintrin.h>

#include <limits>

#include "hostgpu/detail/half_types.hpp"

namespace hostgpu::detail {

template <HalfRounding Mode>
inline __half float_to_half(float value)
{
    // The raw wrapper keeps the rounded bits as they are instead of converting them as an integer
    // value.
    return __half_raw{float_to_half_bits<Mode>(value)};
}

// The integral value of a float in the given mode (SSE4.1, independent of MXCSR).
template <HalfRounding Mode>
inline float round_to_integral(float value)
{
    // Only the low lane is read back. The rounding intrinsic takes its upper lanes from the first
    // operand and the value to round from the second, so v serves as both.
    const __m128 v = _mm_set_ss(value);
    return _mm_cvtss_f32(_mm_round_ss(v, v, static_cast<int>(Mode) | _MM_FROUND_NO_EXC));
}

// As the hardware converts: NaN gives 0, values out of range saturate.
template <class Int, HalfRounding Mode>
inline Int half_to_integer(__half h)
{
    // Rounding comes before the range checks, so they test the integral value. Double holds the
    // limits of the types up to 32 bits exactly, which float would not: 2147483647 would become
    // 2147483648.
    const double value = round_to_integral<Mode>(static_cast<float>(h));
    // Must come before the range checks: NaN fails both of them and would reach the cast, which is
    // undefined for it.
    if (value != value) return 0;
    // For unsigned types the minimum is 0, so -3 becomes 0; -infinity also ends here.
    if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // For 64-bit types the maximum is not representable in double and rounds up to 2^63 or 2^64.
    // Comparing with >= keeps that first out-of-range value away from the cast. A half of 40000
    // converted to short gives 32767.
    if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace hostgpu::detail

inline __half __float2half(float value) { return __half(value); }
inline __half __float2half_rn(float value) { return __half(value); }
// Truncation does not overflow a finite input to infinity: 70000 gives 65504, the largest finite
// half.
inline __half __float2half_rz(float value)
{
    return hostgpu::detail::float_to_half<hostgpu::detail::HalfRounding::toward_zero>(value);
}
// Overflow depends on the sign here: 70000 gives 65504, but -70000 gives -infinity.
inline __half __float2half_rd(float value)
{
    return hostgpu::detail::float_to_half<hostgpu::detail::HalfRounding::down>(value);
}
// The mirror case of rounding down: 70000 gives +infinity and -70000 gives -65504.
inline __half __float2half_ru(float value)
{
    return hostgpu::detail::float_to_half<hostgpu::detail::HalfRounding::up>(value);
}
inline float __half2float(__half h) { return static_cast<float>(h); }
// Uses the double constructor, because narrowing to float first could round twice. For 1 + 2^-11 +
// 2^-40, float drops the last term and leaves a tie that rounds to 1.0; the round-to-odd step
// keeps the value above the tie, giving 1 + 2^-10.
inline __half __double2half(double value) { return __half(value); }

// Integer -> half: float is exact below 2^24, beyond which every mode gives
// the same result as from the exact integer, so converting through float
// rounds once. Half -> integer: round in the mode, then saturate.
#define HOSTGPU_HALF_INTEGER_CONVERSIONS(name, Int)                                               \
    inline __half __##name##2half_rn(Int i) { return __float2half_rn(static_cast<float>(i)); }    \
    inline __half __##name##2half_rz(Int i) { return __float2half_rz(static_cast<float>(i)); }    \
    inline __half __##name##2half_rd(Int i) { return __float2half_rd(static_cast<float>(i)); }    \
    inline __half __##name##2half_ru(Int i) { return __float2half_ru(static_cast<float>(i)); }    \
    inline Int __half2##name##_rn(__half h)                                                       \
    {                                                                                             \
        return hostgpu::detail::half_to_integer<Int, hostgpu::detail::HalfRounding::nearest>(h);  \
    }                                                                                             \
    inline Int __half2##name##_rz(__half h)                                                       \
    {                                                                                             \
        return hostgpu::detail::half_to_integer<Int, hostgpu::detail::HalfRounding::toward_zero>( \
            h);                                                                                   \
    }                                                                                             \
    inline Int __half2##name##_rd(__half h)                                                       \
    {                                                                                             \
        return hostgpu::detail::half_to_integer<Int, hostgpu::detail::HalfRounding::down>(h);     \
    }                                                                                             \
    inline Int __half2##name##_ru(__half h)                                                       \
    {                                                                                             \
        return hostgpu::detail::half_to_integer<Int, hostgpu::detail::HalfRounding::up>(h);       \
    }

// Each expansion defines eight functions, four in each direction; the first argument is pasted
// into the names and the second is the C++ type. For example, 2.5 becomes 2 with __half2int_rn and
// 3 with __half2int_ru, while integer 2049 becomes 2048 with __int2half_rn and 2050 with
// __int2half_ru.
HOSTGPU_HALF_INTEGER_CONVERSIONS(int, int)
HOSTGPU_HALF_INTEGER_CONVERSIONS(uint, unsigned int)
HOSTGPU_HALF_INTEGER_CONVERSIONS(short, short)
HOSTGPU_HALF_INTEGER_CONVERSIONS(ushort, unsigned short)
HOSTGPU_HALF_INTEGER_CONVERSIONS(ll, long long)
HOSTGPU_HALF_INTEGER_CONVERSIONS(ull, unsigned long long)
#undef HOSTGPU_HALF_INTEGER_CONVERSIONS

inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
// Returns the encoding, not the value: 1.0 gives 0x3c00, whereas __half2ushort_rn gives 1.
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
// The cast keeps the 16 bits of a negative short unchanged and avoids a narrowing error in the
// braces.
inline __half __short_as_half(short bits) { return __half_raw{static_cast<unsigned short>(bits)}; }
inline __half __ushort_as_half(unsigned short bits) { return __half_raw{bits}; }
