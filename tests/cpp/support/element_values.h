// Element values of the C++ suites: float64 views of float and __half
// values, roundings to the element type, and reproducible random inputs.
#pragma once

#include <hip/hip_fp16.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace kernel_test {

template <typename T>
const char* type_name()
{
    return std::is_same<T, __half>::value ? "half" : "float";
}

inline double as_double(float x) { return x; }
inline double as_double(__half x) { return __half2float(x); }

// Rounds a value to T once (through float, which is exact for the values the
// tests convert: float inputs, or results that are already floats).
template <typename T>
T to_type(float x)
{
    if constexpr (std::is_same<T, __half>::value) {
        return __float2half(x);
    } else {
        return x;
    }
}

// A float64 value rounded once to T.
template <typename T>
T round_to(double x)
{
    if constexpr (std::is_same<T, __half>::value) {
        return __double2half(x);
    } else {
        return static_cast<float>(x);
    }
}

// Each value rounded once to T (float values convert exactly to float64 on
// the way).
template <typename T, typename S>
std::vector<T> as_type(const std::vector<S>& v)
{
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = round_to<T>(static_cast<double>(v[i]));
    return out;
}

template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v)
{
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) d[i] = as_double(v[i]);
    return d;
}

// Values uniform in [lo, hi), rounded to T; the same seed gives the same values.
template <typename T>
std::vector<T> random_values(size_t n, float lo, float hi, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = to_type<T>(dist(gen));
    return v;
}

}  // namespace kernel_test
