// Products that need no multiplication: k = 0 or alpha = 0 give D = beta * C
// without reading A or B (which may be null), and beta = 0 then writes zeros
// without reading C.
#include "test_rocblas_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using rocblas_test::ElementBuffer;
using rocblas_test::kHalfNaN;

// When k is 0 the test passes a null alpha and ignores the value given here; c_null is used only
// together with beta 0.
struct ScalingCase {
    const char* name;
    int k;
    float alpha, beta;
    bool c_null;
    int batch;
};

// The nonzero betas are powers of two in magnitude, so scaling C is exact in f16 as well as f32
// and results can be compared for equality.
const ScalingCase kScalingCases[] = {
    {"k0_beta2", 0, 1.0f, 2.0f, false, 1},
    {"k0_beta0_c_nan", 0, 1.0f, 0.0f, false, 1},
    {"k0_beta0_c_null", 0, 1.0f, 0.0f, true, 1},
    {"alpha0_beta_minus1", 3, 0.0f, -1.0f, false, 1},
    {"alpha0_beta0_c_nan", 3, 0.0f, 0.0f, false, 1},
    {"k0_batched", 0, 1.0f, 0.5f, false, 3},
};

using ScalingParam = std::tuple<rocblas_datatype, ScalingCase>;
class QuickPaths : public ::testing::TestWithParam<ScalingParam> {};

// Uses the strided batched call even for a batch of 1. A and B are null in each case.
TEST_P(QuickPaths, DIsBetaTimesC)
{
    const auto [type, sc] = GetParam();
    rocblas_handle handle;
    ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success);
    const int m = 5, n = 4, ldc = 6, ldd = 7;
    // Strides 26 and 29 leave a gap after each matrix, and the different leading dimensions expose
    // a mix-up of C's layout with D's.
    const int64_t stride_c = ldc * n + 2, stride_d = ldd * n + 1;
    ElementBuffer c(type, stride_c * sc.batch), d(type, stride_d * sc.batch);
    // The pattern is 0x3c00 plus (37 * i) % 900, at most 899 of the 1024 mantissa steps, so C
    // holds values from 1 to below 2.
    for (int64_t i = 0; i < c.size(); ++i)
        c.set(i, sc.beta == 0.0f ? kHalfNaN : static_cast<uint16_t>(0x3c00 + 37 * i % 900));
    // NaN equals nothing, so an element that is never written fails the comparison below.
    for (int64_t i = 0; i < d.size(); ++i) d.set(i, kHalfNaN);
    void* c_ptr = sc.c_null ? nullptr : c.data();
    // The operands must not be read: null A and B, and (k = 0) a null alpha.
    const float* alpha = sc.k == 0 ? nullptr : &sc.alpha;
    // ldb is given as k, so it is 0 in the k = 0 rows, and the call must still succeed.
    ASSERT_EQ(rocblas_gemm_strided_batched_ex(
                  handle, rocblas_operation_none, rocblas_operation_none, m, n, sc.k, alpha,
                  nullptr, type, m, 0, nullptr, type, sc.k, 0, &sc.beta, c_ptr, type, ldc, stride_c,
                  d.data(), type, ldd, stride_d, sc.batch, rocblas_datatype_f32_r,
                  rocblas_gemm_algo_standard, 0, 0),
              rocblas_status_success);
    for (int b = 0; b < sc.batch; ++b)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < m; ++i) {
                // Beta 0 needs its own branch: multiplying the NaN in C by 0 would give NaN, not
                // the required zero.
                const double want =
                    sc.beta == 0.0f ? 0.0 : sc.beta * c.get(b * stride_c + j * ldc + i);
                ASSERT_EQ(d.get(b * stride_d + j * ldd + i), want)
                    << sc.name << " batch " << b << " (" << i << ", " << j << ")";
            }
    // Index m = 5 is the first padding row of column 0, since ldd is 7.
    ASSERT_TRUE(std::isnan(d.get(m))) << "padding row of D was written";
    rocblas_destroy_handle(handle);
}

// Each case runs for both types, with names such as f32_k0_batched.
INSTANTIATE_TEST_SUITE_P(
    Rocblas, QuickPaths,
    ::testing::Combine(::testing::Values(rocblas_datatype_f32_r, rocblas_datatype_f16_r),
                       ::testing::ValuesIn(kScalingCases)),
    [](const ::testing::TestParamInfo<ScalingParam>& info) {
        return std::string(std::get<0>(info.param) == rocblas_datatype_f16_r ? "f16_" : "f32_") +
               std::get<1>(info.param).name;
    });

}  // namespace
