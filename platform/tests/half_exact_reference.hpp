// Reference rounding of exact values to IEEE binary16, written from the
// standard's definition with integer arithmetic only (independent of the
// floating point code under test). An exact value is
// (-1)^negative * numerator / denominator * 2^exponent.
#pragma once

#include <cstdint>

namespace half_reference {

using u128 = unsigned __int128;

enum class Rounding { nearest_even, toward_zero, down, up };

inline int bit_length(u128 v)
{
    int n = 0;
    while (v != 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

// floor(log2(numerator / denominator)), both nonzero.
inline int floor_log2_ratio(u128 numerator, u128 denominator)
{
    int t = bit_length(numerator) - bit_length(denominator);
    const bool below = t >= 0 ? numerator < (denominator << t) : (numerator << -t) < denominator;
    return below ? t - 1 : t;
}

inline std::uint16_t round_to_half(bool negative, u128 numerator, u128 denominator, int exponent,
                                   Rounding mode = Rounding::nearest_even)
{
    const std::uint16_t sign = negative ? 0x8000 : 0;
    if (numerator == 0) return sign;
    const int e = floor_log2_ratio(numerator, denominator) + exponent;
    // Quantum 2^k: 11 significant bits for normal values, 2^-24 below 2^-14;
    // above the largest binade the exponent is unbounded until overflow.
    int k = (e > -14 ? e : -14) - 10;
    const int shift = exponent - k;
    const u128 num = shift >= 0 ? numerator << shift : numerator;
    const u128 den = shift >= 0 ? denominator : denominator << -shift;
    u128 m = num / den;
    const u128 twice_remainder = 2 * (num - m * den);
    bool up = false;
    switch (mode) {
        case Rounding::nearest_even:
            up = twice_remainder > den || (twice_remainder == den && (m & 1));
            break;
        case Rounding::toward_zero: break;
        case Rounding::down: up = negative && twice_remainder != 0; break;
        case Rounding::up: up = !negative && twice_remainder != 0; break;
    }
    if (up) ++m;
    if (m == 0) return sign;
    if (m == 2048) {
        m = 1024;
        ++k;
    }
    if (k + 25 >= 31) {  // beyond the largest finite half, 65504
        const bool to_infinity = mode == Rounding::nearest_even ||
                                 (mode == Rounding::up && !negative) ||
                                 (mode == Rounding::down && negative);
        return sign | (to_infinity ? 0x7c00 : 0x7bff);
    }
    return static_cast<std::uint16_t>(sign | (((k + 24) << 10) + static_cast<int>(m)));
}

// The operations below take finite halves (bit patterns) and return the
// correctly rounded result; division needs a nonzero divisor.

// A finite half as (-1)^negative * magnitude * 2^-24.
struct ScaledHalf {
    bool negative;
    std::uint64_t magnitude;
};

inline ScaledHalf scaled(std::uint16_t bits)
{
    const unsigned exponent_field = (bits >> 10) & 0x1f;
    const std::uint64_t fraction = bits & 0x3ff;
    const std::uint64_t magnitude =
        exponent_field == 0 ? fraction : (fraction | 0x400) << (exponent_field - 1);
    return {(bits & 0x8000) != 0, magnitude};
}

inline bool is_finite(std::uint16_t bits) { return (bits & 0x7c00) != 0x7c00; }

// Exact signed integer arithmetic on scaled halves.
struct Signed {
    bool negative;
    u128 magnitude;
};

inline Signed signed_of(ScaledHalf h) { return {h.negative, h.magnitude}; }

inline Signed add(Signed a, Signed b)
{
    if (a.negative == b.negative) return {a.negative, a.magnitude + b.magnitude};
    if (a.magnitude >= b.magnitude) return {a.negative, a.magnitude - b.magnitude};
    return {b.negative, b.magnitude - a.magnitude};
}

// An exact zero result is +0 in round-to-nearest unless both terms are -0.
inline std::uint16_t round_sum(Signed sum, bool both_negative, int exponent)
{
    if (sum.magnitude == 0) return both_negative ? 0x8000 : 0;
    return round_to_half(sum.negative, sum.magnitude, 1, exponent);
}

inline std::uint16_t exact_add(std::uint16_t a, std::uint16_t b)
{
    const ScaledHalf x = scaled(a), y = scaled(b);
    return round_sum(add(signed_of(x), signed_of(y)), x.negative && y.negative, -24);
}

inline std::uint16_t exact_sub(std::uint16_t a, std::uint16_t b)
{
    return exact_add(a, b ^ 0x8000);
}

inline std::uint16_t exact_mul(std::uint16_t a, std::uint16_t b)
{
    const ScaledHalf x = scaled(a), y = scaled(b);
    const bool negative = x.negative != y.negative;
    return round_to_half(negative, static_cast<u128>(x.magnitude) * y.magnitude, 1, -48);
}

inline std::uint16_t exact_div(std::uint16_t a, std::uint16_t b)
{
    const ScaledHalf x = scaled(a), y = scaled(b);
    return round_to_half(x.negative != y.negative, x.magnitude, y.magnitude, 0);
}

inline std::uint16_t exact_fma(std::uint16_t a, std::uint16_t b, std::uint16_t c)
{
    const ScaledHalf x = scaled(a), y = scaled(b), z = scaled(c);
    const Signed product{x.negative != y.negative, static_cast<u128>(x.magnitude) * y.magnitude};
    const Signed addend{z.negative, static_cast<u128>(z.magnitude) << 24};
    return round_sum(add(product, addend), product.negative && z.negative, -48);
}

}  // namespace half_reference
