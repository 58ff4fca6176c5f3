// Scalar __half arithmetic and comparisons. Each operation rounds once to
// nearest even: the exact result of + - * / of two halves, rounded to float
// and then to half, is correctly rounded because float carries at least
// 2 * 11 + 2 bits; the fused multiply-add rounds its exact value once.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include <cmath>

#include "hostgpu/detail/half_types.hpp"

namespace hostgpu::detail {

// Clamp to [0, 1] as the saturating instructions do; NaN becomes +0.
inline __half saturate(__half h)
{
    const float value = static_cast<float>(h);
    // Written as a negated comparison so that NaN, for which every comparison is false, leaves
    // here along with negative values and -0. The result is the bit pattern of +0.
    if (!(value > 0.0f)) return __half_raw{0};
    // A value strictly between 0 and 1 returns with its original bits; 1.0 and above, +infinity
    // included, give exactly 1.0.
    return value < 1.0f ? h : __half(1.0f);
}

}  // namespace hostgpu::detail

inline __half __hadd(__half a, __half b)
{
    // The float sum of 1 and 2^-11 is exact; the constructor then sees a tie between 1 and 1 +
    // 2^-10 and picks the even neighbour, 1.0.
    return __half(static_cast<float>(a) + static_cast<float>(b));
}
inline __half __hsub(__half a, __half b)
{
    return __half(static_cast<float>(a) - static_cast<float>(b));
}
inline __half __hmul(__half a, __half b)
{
    return __half(static_cast<float>(a) * static_cast<float>(b));
}
inline __half __hdiv(__half a, __half b)
{
    // A zero divisor needs no branch: float division gives an infinity of the right sign, or NaN
    // for 0/0, and both survive the conversion to half.
    return __half(static_cast<float>(a) / static_cast<float>(b));
}
inline __half __hfma(__half a, __half b, __half c)
{
    // The helper returns a bit pattern, so it must be wrapped in __half_raw. Passed straight to
    // __half, the 16-bit integer would select the integer constructor and be converted as a
    // number: 0x3c00 would become 15360 instead of 1.0.
    return __half_raw{hostgpu::detail::fused_multiply_add_to_half_bits(a, b, c)};
}
// Flipping only the sign bit turns +0 into -0, which subtracting from zero would not do, and keeps
// NaN payloads. The cast is needed because the operands promote to a wider type and braces reject
// narrowing.
inline __half __hneg(__half a) { return __half_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}; }
inline __half __habs(__half a) { return __half_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}; }

// Clamping comes after the rounded operation: 0.75 + 0.5 gives 1.25 and then 1.0, while a NaN sum
// ends as +0.
inline __half __hadd_sat(__half a, __half b) { return hostgpu::detail::saturate(__hadd(a, b)); }
inline __half __hsub_sat(__half a, __half b) { return hostgpu::detail::saturate(__hsub(a, b)); }
inline __half __hmul_sat(__half a, __half b) { return hostgpu::detail::saturate(__hmul(a, b)); }
inline __half __hfma_sat(__half a, __half b, __half c)
{
    return hostgpu::detail::saturate(__hfma(a, b, c));
}

// Maximum and minimum return the other operand when one is NaN.
inline __half __hmax(__half a, __half b)
{
    // Widening is exact and fmax returns one of its operands, so converting back does not alter a
    // numeric result. NaN comes out only when both operands are NaN.
    return __half(std::fmax(static_cast<float>(a), static_cast<float>(b)));
}
inline __half __hmin(__half a, __half b)
{
    return __half(std::fmin(static_cast<float>(a), static_cast<float>(b)));
}

// Ordered comparisons are false when an operand is NaN, the unordered (u)
// forms true.
inline bool __heq(__half a, __half b) { return static_cast<float>(a) == static_cast<float>(b); }
inline bool __hne(__half a, __half b)
{
    // Not written as the negation of __heq, since that would be true for NaN. With a NaN operand
    // both comparisons fail and the result is false.
    return static_cast<float>(a) < static_cast<float>(b) ||
           static_cast<float>(a) > static_cast<float>(b);
}
inline bool __hlt(__half a, __half b) { return static_cast<float>(a) < static_cast<float>(b); }
inline bool __hle(__half a, __half b) { return static_cast<float>(a) <= static_cast<float>(b); }
inline bool __hgt(__half a, __half b) { return static_cast<float>(a) > static_cast<float>(b); }
inline bool __hge(__half a, __half b) { return static_cast<float>(a) >= static_cast<float>(b); }
// The unordered forms negate the opposite ordered comparison: with a NaN the inner call is false,
// so the outer result is true.
inline bool __hequ(__half a, __half b) { return !__hne(a, b); }
inline bool __hneu(__half a, __half b) { return !__heq(a, b); }
inline bool __hltu(__half a, __half b) { return !__hge(a, b); }
inline bool __hleu(__half a, __half b) { return !__hgt(a, b); }
inline bool __hgtu(__half a, __half b) { return !__hle(a, b); }
inline bool __hgeu(__half a, __half b) { return !__hlt(a, b); }
// With the sign masked off, 0x7c00 is infinity; larger patterns have a full exponent and a nonzero
// fraction, which means NaN.
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
inline bool __hisinf(__half a) { return (a.__x & 0x7fffu) == 0x7c00u; }

inline __half operator+(const __half& a, const __half& b) { return __hadd(a, b); }
inline __half operator-(const __half& a, const __half& b) { return __hsub(a, b); }
inline __half operator*(const __half& a, const __half& b) { return __hmul(a, b); }
inline __half operator/(const __half& a, const __half& b) { return __hdiv(a, b); }
inline __half& operator+=(__half& a, const __half& b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, const __half& b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, const __half& b) { return a = __hmul(a, b); }
inline __half& operator/=(__half& a, const __half& b) { return a = __hdiv(a, b); }
inline __half operator+(const __half& a) { return a; }
inline __half operator-(const __half& a) { return __hneg(a); }
// 0x3c00 is 1.0. From 2048 upward halves are 2 apart, so 2048 + 1 is a tie that rounds back to
// 2048 and the increment no longer changes the value.
inline __half& operator++(__half& a) { return a += __half_raw{0x3c00}; }
inline __half& operator--(__half& a) { return a -= __half_raw{0x3c00}; }
inline __half operator++(__half& a, int)
{
    const __half before = a;
    ++a;
    return before;
}
inline __half operator--(__half& a, int)
{
    const __half before = a;
    --a;
    return before;
}
inline bool operator==(const __half& a, const __half& b) { return __heq(a, b); }
// Uses the unordered form so that NaN != NaN is true, as for built-in floats; __hne would return
// false there.
inline bool operator!=(const __half& a, const __half& b) { return __hneu(a, b); }
inline bool operator<(const __half& a, const __half& b) { return __hlt(a, b); }
inline bool operator<=(const __half& a, const __half& b) { return __hle(a, b); }
inline bool operator>(const __half& a, const __half& b) { return __hgt(a, b); }
inline bool operator>=(const __half& a, const __half& b) { return __hge(a, b); }
