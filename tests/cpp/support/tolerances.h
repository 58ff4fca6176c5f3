// How far a kernel's results may lie from their float64 references, by the
// element type they are stored in, and the element-wise comparisons that
// report the first few values outside.
#pragma once

#include <hip/hip_fp16.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "element_values.h"

namespace kernel_test {

// Unit roundoff of the element type a result is stored in.
template <typename T>
constexpr double unit_roundoff()
{
    return std::is_same<T, __half>::value ? 0x1p-11 : 0x1p-24;
}

// An error every bound allows: the smallest subnormal of half, or one far
// below float's.
template <typename T>
constexpr double smallest_error()
{
    return std::is_same<T, __half>::value ? 0x1p-24 : 0x1p-140;
}

// Largest |result - reference| accepted for a value computed in float and
// stored as T: `roundings` roundings to T of the stored value, plus float
// roundoff over `length` operations on terms of total size `magnitude` (the
// sum of absolute values of the terms, or an operand whose cancellation the
// result inherits).
template <typename T>
double tolerance(double reference, double magnitude = 0.0, int length = 1, int roundings = 2)
{
    return roundings * unit_roundoff<T>() * std::fabs(reference) +
           4.0 * 0x1p-24 * length * std::fabs(magnitude) + smallest_error<T>();
}

// Largest accepted error of a value computed in float through `roundings`
// roundings to T of intermediates of size `magnitude`, plus float roundoff
// over `length` operations on terms of that size.
template <typename T>
double allowed_error(double magnitude, int roundings, int length)
{
    return (roundings * unit_roundoff<T>() + 4.0 * 0x1p-24 * length) * std::fabs(magnitude) +
           smallest_error<T>();
}

// Element-wise bit equality, reporting the first few differences.
template <typename T>
void expect_bits_equal(const std::vector<T>& got, const std::vector<T>& expected,
                       const std::string& what)
{
    ASSERT_EQ(got.size(), expected.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        if (std::memcmp(&got[i], &expected[i], sizeof(T)) != 0) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is "
                          << as_double(got[i]) << ", expected " << as_double(expected[i]);
            ++reported;
        }
    }
}

// Compares got[i] with reference[i] within allowed[i].
template <typename T>
void expect_within(const std::vector<T>& got, const std::vector<double>& reference,
                   const std::vector<double>& allowed, const std::string& what)
{
    ASSERT_EQ(got.size(), reference.size()) << what;
    ASSERT_EQ(allowed.size(), reference.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        const double g = as_double(got[i]);
        if (!(std::fabs(g - reference[i]) <= allowed[i])) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is " << g
                          << ", expected " << reference[i] << " within " << allowed[i];
            ++reported;
        }
    }
}

// Compares got[i] with reference[i] within tolerance<T>(reference, magnitude[i],
// length); reports the first few mismatches with `what` and their index.
template <typename T>
void expect_near_all(const std::vector<T>& got, const std::vector<double>& reference,
                     const std::vector<double>& magnitude, int length, const std::string& what)
{
    std::vector<double> allowed(reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        allowed[i] = tolerance<T>(reference[i], magnitude.empty() ? 0.0 : magnitude[i], length);
    }
    expect_within(got, reference, allowed, what);
}

template <typename T>
void expect_near_all(const std::vector<T>& got, const std::vector<double>& reference,
                     const std::string& what)
{
    expect_near_all(got, reference, {}, 1, what);
}

}  // namespace kernel_test
