// __half2 functions: each lane computes as the scalar __half function does.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include "hostgpu/detail/half_arithmetic.hpp"
#include "hostgpu/detail/half_math.hpp"
#include "hostgpu/detail/vector_types.hpp"

namespace hostgpu::detail {

// Op is deduced from the scalar function named by the caller, so that name must stand for one
// function and not an overload set. The number of vector arguments selects the overload.
template <class Op>
inline __half2 lanewise(Op op, __half2 a)
{
    return __half2(op(a.x), op(a.y));
}
template <class Op>
inline __half2 lanewise(Op op, __half2 a, __half2 b)
{
    // The order in which the two lanes are evaluated is unspecified, so op must not depend on it.
    return __half2(op(a.x, b.x), op(a.y, b.y));
}
template <class Op>
inline __half2 lanewise(Op op, __half2 a, __half2 b, __half2 c)
{
    // Lanes never mix: with a multiply-add op, a = (1, 2), b = (3, 4) and c = (5, 6) give (1*3+5,
    // 2*4+6) = (8, 14).
    return __half2(op(a.x, b.x, c.x), op(a.y, b.y, c.y));
}

// Lane comparisons give 1.0 or 0.0 per lane.
inline __half2 lanewise_predicate(bool (*predicate)(__half, __half), __half2 a, __half2 b)
{
    // Built from the bit pattern, so no float conversion is involved. 0x3c00 has exponent field
    // 15, equal to the binary16 bias, and no fraction bits, which is 1.0.
    const __half one = __half_raw{0x3c00};
    const __half zero = __half_raw{0};
    // For a = (1, 5) and b = (2, 3), a less-than predicate gives (1.0, 0.0). Such a result can be
    // multiplied into another __half2 as a mask.
    return __half2(predicate(a.x, b.x) ? one : zero, predicate(a.y, b.y) ? one : zero);
}

}  // namespace hostgpu::detail

// x is the low lane and y the high lane; the low and high names below depend on this order.
inline __half2 __halves2half2(__half low, __half high) { return __half2(low, high); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 __floats2half2_rn(float low, float high)
{
    // Each float is converted on its own, so the rounding is that of the __half conversion.
    return __half2(__half(low), __half(high));
}
// Converts once and then copies, so both lanes hold the same half value.
inline __half2 __float2half2_rn(float a) { return __half2half2(__half(a)); }
inline float2 __half22float2(__half2 a) { return make_float2(a.x, a.y); }
inline __half2 __float22half2_rn(float2 a) { return __floats2half2_rn(a.x, a.y); }
inline float __low2float(__half2 a) { return static_cast<float>(a.x); }
inline float __high2float(__half2 a) { return static_cast<float>(a.y); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
// The lane from a goes low and the lane from b goes high: a = (1, 2) and b = (3, 4) give (1, 3)
// here and (2, 4) from __highs2half2.
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __lowhigh2highlow(__half2 a) { return __half2(a.y, a.x); }

// The arithmetic forms hold no numeric rules of their own. Rounding and the treatment of special
// values come from the scalar function, so a change there reaches both lanes and the operators at
// the end.
inline __half2 __hadd2(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hadd, a, b); }
inline __half2 __hsub2(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hsub, a, b); }
inline __half2 __hmul2(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hmul, a, b); }
inline __half2 __h2div(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hdiv, a, b); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c)
{
    return hostgpu::detail::lanewise(__hfma, a, b, c);
}
inline __half2 __hneg2(__half2 a) { return hostgpu::detail::lanewise(__hneg, a); }
inline __half2 __habs2(__half2 a) { return hostgpu::detail::lanewise(__habs, a); }
// Saturation is applied by the scalar function to each lane separately, so one lane being clamped
// leaves the other as it was.
inline __half2 __hadd2_sat(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise(__hadd_sat, a, b);
}
inline __half2 __hsub2_sat(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise(__hsub_sat, a, b);
}
inline __half2 __hmul2_sat(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise(__hmul_sat, a, b);
}
inline __half2 __hfma2_sat(__half2 a, __half2 b, __half2 c)
{
    return hostgpu::detail::lanewise(__hfma_sat, a, b, c);
}
inline __half2 __hmax2(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hmax, a, b); }
inline __half2 __hmin2(__half2 a, __half2 b) { return hostgpu::detail::lanewise(__hmin, a, b); }

// These comparisons return a __half2 of 1.0 and 0.0 lanes, not a bool. Use the b forms further
// down where a single condition is needed.
inline __half2 __heq2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__heq, a, b);
}
inline __half2 __hne2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hne, a, b);
}
inline __half2 __hlt2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hlt, a, b);
}
inline __half2 __hle2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hle, a, b);
}
inline __half2 __hgt2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hgt, a, b);
}
inline __half2 __hge2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hge, a, b);
}
// The u forms are HIP's unordered comparisons, in which a NaN operand makes the lane true. That
// decision rests with the scalar predicate passed in.
inline __half2 __hequ2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hequ, a, b);
}
inline __half2 __hneu2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hneu, a, b);
}
inline __half2 __hltu2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hltu, a, b);
}
inline __half2 __hleu2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hleu, a, b);
}
inline __half2 __hgtu2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hgtu, a, b);
}
inline __half2 __hgeu2(__half2 a, __half2 b)
{
    return hostgpu::detail::lanewise_predicate(__hgeu, a, b);
}
inline __half2 __hisnan2(__half2 a)
{
    // lanewise_predicate takes a pointer to a two-argument function, so the lambda ignores its
    // second argument and a is passed twice. The lambda must stay without captures, or it would no
    // longer convert to that pointer.
    return hostgpu::detail::lanewise_predicate([](__half x, __half) { return __hisnan(x); }, a, a);
}

// The b forms are true when the comparison holds in both lanes.
inline bool __hbeq2(__half2 a, __half2 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
// Not the negation of __hbeq2: for (1, 2) and (1, 3) the low lanes are equal and the high lanes
// differ, so both functions return false.
inline bool __hbne2(__half2 a, __half2 b) { return __hne(a.x, b.x) && __hne(a.y, b.y); }
inline bool __hblt2(__half2 a, __half2 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }
inline bool __hble2(__half2 a, __half2 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }
inline bool __hbgt2(__half2 a, __half2 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }
inline bool __hbge2(__half2 a, __half2 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }
inline bool __hbequ2(__half2 a, __half2 b) { return __hequ(a.x, b.x) && __hequ(a.y, b.y); }
inline bool __hbneu2(__half2 a, __half2 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }
inline bool __hbltu2(__half2 a, __half2 b) { return __hltu(a.x, b.x) && __hltu(a.y, b.y); }
inline bool __hbleu2(__half2 a, __half2 b) { return __hleu(a.x, b.x) && __hleu(a.y, b.y); }
inline bool __hbgtu2(__half2 a, __half2 b) { return __hgtu(a.x, b.x) && __hgtu(a.y, b.y); }
inline bool __hbgeu2(__half2 a, __half2 b) { return __hgeu(a.x, b.x) && __hgeu(a.y, b.y); }

// The math functions pass each lane to the scalar function of the same base name, so accuracy and
// results outside the domain are decided there.
inline __half2 h2sqrt(__half2 a) { return hostgpu::detail::lanewise(hsqrt, a); }
inline __half2 h2rsqrt(__half2 a) { return hostgpu::detail::lanewise(hrsqrt, a); }
inline __half2 h2rcp(__half2 a) { return hostgpu::detail::lanewise(hrcp, a); }
inline __half2 h2exp(__half2 a) { return hostgpu::detail::lanewise(hexp, a); }
inline __half2 h2exp2(__half2 a) { return hostgpu::detail::lanewise(hexp2, a); }
inline __half2 h2exp10(__half2 a) { return hostgpu::detail::lanewise(hexp10, a); }
inline __half2 h2log(__half2 a) { return hostgpu::detail::lanewise(hlog, a); }
inline __half2 h2log2(__half2 a) { return hostgpu::detail::lanewise(hlog2, a); }
inline __half2 h2log10(__half2 a) { return hostgpu::detail::lanewise(hlog10, a); }
inline __half2 h2sin(__half2 a) { return hostgpu::detail::lanewise(hsin, a); }
inline __half2 h2cos(__half2 a) { return hostgpu::detail::lanewise(hcos, a); }
inline __half2 h2ceil(__half2 a) { return hostgpu::detail::lanewise(hceil, a); }
inline __half2 h2floor(__half2 a) { return hostgpu::detail::lanewise(hfloor, a); }
inline __half2 h2trunc(__half2 a) { return hostgpu::detail::lanewise(htrunc, a); }
inline __half2 h2rint(__half2 a) { return hostgpu::detail::lanewise(hrint, a); }

inline __half2 operator+(const __half2& a, const __half2& b) { return __hadd2(a, b); }
inline __half2 operator-(const __half2& a, const __half2& b) { return __hsub2(a, b); }
inline __half2 operator*(const __half2& a, const __half2& b) { return __hmul2(a, b); }
inline __half2 operator/(const __half2& a, const __half2& b) { return __h2div(a, b); }
// The compound forms compute the whole result from copies before assigning, so a += a reads both
// old lanes. They return a itself, which allows chaining.
inline __half2& operator+=(__half2& a, const __half2& b) { return a = __hadd2(a, b); }
inline __half2& operator-=(__half2& a, const __half2& b) { return a = __hsub2(a, b); }
inline __half2& operator*=(__half2& a, const __half2& b) { return a = __hmul2(a, b); }
inline __half2& operator/=(__half2& a, const __half2& b) { return a = __h2div(a, b); }
inline __half2 operator+(const __half2& a) { return a; }
inline __half2 operator-(const __half2& a) { return __hneg2(a); }
inline bool operator==(const __half2& a, const __half2& b) { return __hbeq2(a, b); }
// Uses the unordered form and, like the other operators, needs the comparison to hold in both
// lanes. It is true only if both lanes differ, so it cannot stand in for !(a == b).
inline bool operator!=(const __half2& a, const __half2& b) { return __hbneu2(a, b); }
// The relational operators give no total order: for (1, 5) and (2, 3) both < and >= are false.
// They therefore do not suit sorting or ordered containers, which need a strict weak ordering.
inline bool operator<(const __half2& a, const __half2& b) { return __hblt2(a, b); }
inline bool operator<=(const __half2& a, const __half2& b) { return __hble2(a, b); }
inline bool operator>(const __half2& a, const __half2& b) { return __hbgt2(a, b); }
inline bool operator>=(const __half2& a, const __half2& b) { return __hbge2(a, b); }
