// Reference rounding of exact values to IEEE binary16, written from the
// standard's definition with integer arithmetic only (independent of the
// floating point code under test). An exact value is
// (-1)^negative * numerator / denominator * 2^exponent.
#pragma once

#include <cstdint>

namespace half_reference {

using u128 = unsigned __int128;

enum class Rounding { nearest_even, toward_zero, down, up };

inline int bit_length(u128 v) {
  int n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// floor(log2(numerator / denominator)), both nonzero.
inline int floor_log2_ratio(u128 numerator, u128 denominator) {
  int t = bit_length(numerator) - bit_length(denominator);
  const bool below = t >= 0 ? numerator < (denominator << t) : (numerator << -t) < denominator;
  return below ? t - 1 : t;
}

inline std::uint16_t round_to_half(bool negative, u128 numerator, u128 denominator, int exponent,
                                   Rounding mode = Rounding::nearest_even) {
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
    case Rounding::nearest_even: up = twice_remainder > den || (twice_remainder == den && (m & 1)); break;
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
    const bool to_infinity = mode == Rounding::nearest_even || (mode == Rounding::up && !negative) ||
                             (mode == Rounding::down && negative);
    return sign | (to_infinity ? 0x7c00 : 0x7bff);
  }
  return static_cast<std::uint16_t>(sign | (((k + 24) << 10) + static_cast<int>(m)));
}

// A finite half as (-1)^negative * magnitude * 2^-24.
struct ScaledHalf {
  bool negative;
  std::uint64_t magnitude;
};

inline ScaledHalf scaled(std::uint16_t bits) {
  const unsigned exponent_field = (bits >> 10) & 0x1f;
  const std::uint64_t fraction = bits & 0x3ff;
  const std::uint64_t magnitude =
      exponent_field == 0 ? fraction : (fraction | 0x400) << (exponent_field - 1);
  return {(bits & 0x8000) != 0, magnitude};
}

inline bool is_finite(std::uint16_t bits) { return (bits & 0x7c00) != 0x7c00; }

}  // namespace half_reference
