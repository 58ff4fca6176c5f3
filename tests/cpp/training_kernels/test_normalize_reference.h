// Shared by the layer norm tests: random layer inputs, float64 row statistics
// as the kernels define them (biased variance plus epsilon), the tolerance of
// results whose element-wise steps the __half kernels round to half, and the
// check of the size-limit error.
#pragma once

#include "kernel_test_support.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace norm_test {

using namespace kernel_test;

// Inputs of a layer norm of rows x hidden values: x in [-1, 1), gamma in
// [0.5, 1.5) (well away from zero, since the invertible backward divides by
// it), beta in [-0.5, 0.5).
template <typename T>
struct LayerInputs {
    LayerInputs(int rows_, int hidden_, uint32_t seed)
        : rows(rows_),
          hidden(hidden_),
          x(random_values<T>(size_t(rows_) * hidden_, -1.0f, 1.0f, seed)),
          gamma(random_values<T>(hidden_, 0.5f, 1.5f, seed + 1)),
          beta(random_values<T>(hidden_, -0.5f, 0.5f, seed + 2))
    {
    }
    int rows;
    int hidden;
    std::vector<T> x;
    std::vector<T> gamma;
    std::vector<T> beta;
};

struct RowStats {
    double mean;
    double var;  // biased variance plus epsilon
    double mean_abs;
};

template <typename T>
std::vector<RowStats> row_stats(const LayerInputs<T>& in, double epsilon)
{
    std::vector<RowStats> stats(in.rows);
    for (int r = 0; r < in.rows; ++r) {
        const T* row = in.x.data() + size_t(r) * in.hidden;
        double sum = 0.0, abs_sum = 0.0;
        for (int k = 0; k < in.hidden; ++k) {
            sum += as_double(row[k]);
            abs_sum += std::fabs(as_double(row[k]));
        }
        const double mean = sum / in.hidden;
        double squares = 0.0;
        for (int k = 0; k < in.hidden; ++k)
            squares += (as_double(row[k]) - mean) * (as_double(row[k]) - mean);
        stats[r] = {mean, squares / in.hidden + epsilon, abs_sum / in.hidden};
    }
    return stats;
}

// Float kernels: float arithmetic, where the row sums shift the statistics by
// a few roundings of the terms. __half kernels: also the half roundings of the
// element-wise steps (about four on the terms of the result).
template <typename T>
double layer_norm_tolerance(double reference, double magnitude)
{
    if constexpr (std::is_same<T, __half>::value) {
        return 2.0 * unit_roundoff<__half>() * std::fabs(reference) + 4.0 * 0x1p-11 * magnitude +
               0x1p-24;
    } else {
        return tolerance<float>(reference, magnitude, 4);
    }
}

// `launch` must throw "Unsupport hidden_dim.".
template <typename Launch>
void expect_unsupported_hidden(Launch launch, const std::string& what)
{
    try {
        launch();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupport hidden_dim.") << what;
    }
}

}  // namespace norm_test
