// f16 operands are widened exactly and results rounded once, to nearest even.
#include "test_rocblas_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using rocblas_test::half_bits_to_double;

class F16Rounding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rocblas_create_handle(&handle_), rocblas_status_success); }
    void TearDown() override { rocblas_destroy_handle(handle_); }

    // D (m x 1) = A (m x k) * B (k x 1), all f16.
    std::vector<uint16_t> multiply(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
    {
        const int m = static_cast<int>(a.size() / b.size());
        const int k = static_cast<int>(b.size());
        std::vector<uint16_t> d(m, 0x7e00);
        const float alpha = 1.0f, beta = 0.0f;
        EXPECT_EQ(rocblas_gemm_ex(handle_, rocblas_operation_none, rocblas_operation_none, m, 1, k,
                                  &alpha, a.data(), rocblas_datatype_f16_r, m, b.data(),
                                  rocblas_datatype_f16_r, k, &beta, d.data(),
                                  rocblas_datatype_f16_r, m, d.data(), rocblas_datatype_f16_r, m,
                                  rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0),
                  rocblas_status_success);
        return d;
    }

    rocblas_handle handle_ = nullptr;
};

TEST_F(F16Rounding, EveryHalfValueSurvivesMultiplicationByOne)
{
    std::vector<uint16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
    const std::vector<uint16_t> d = multiply(all, {0x3c00});
    for (int i = 0; i < 65536; ++i) {
        const double want = half_bits_to_double(all[i]);
        const double got = half_bits_to_double(d[i]);
        if (std::isnan(want))
            ASSERT_TRUE(std::isnan(got)) << "bits " << i;
        else
            ASSERT_EQ(got, want) << "bits " << i;  // zeros compare equal whatever their sign
    }
}

struct RoundingCase {
    uint16_t a1, a2;  // D = a1 + a2 / 2, exact in f32
    uint16_t expected;
};

TEST_F(F16Rounding, ResultsRoundToNearestEven)
{
    const RoundingCase cases[] = {
        {0x3c00, 0x1400, 0x3c00},  // 1 + 2^-11: tie, to the even 1
        {0x3c01, 0x1400, 0x3c02},  // (1 + 2^-10) + 2^-11: tie, up to the even neighbour
        {0x3c00, 0x1600, 0x3c01},  // above the tie
        {0x3c00, 0x1000, 0x3c00},  // below the tie
        {0xbc00, 0x9400, 0xbc00},  // negative tie
        {0xbc01, 0x9400, 0xbc02},
        {0x7bff, 0x5000, 0x7c00},  // 65504 + 16 = 65520 rounds to infinity
        {0x7bff, 0x4fc0, 0x7bff},  // 65504 + 15.5 stays finite
        {0x0000, 0x0001, 0x0000},  // half the smallest subnormal: tie, to 0
        {0x0000, 0x0003, 0x0002},  // 1.5 subnormal steps: tie, to 2
    };
    const size_t m = std::size(cases);
    std::vector<uint16_t> a(2 * m);
    for (size_t i = 0; i < m; ++i) {
        a[i] = cases[i].a1;
        a[m + i] = cases[i].a2;
    }
    const std::vector<uint16_t> d = multiply(a, {0x3c00, 0x3800});
    for (size_t i = 0; i < m; ++i)
        EXPECT_EQ(d[i], cases[i].expected) << "case " << i << ": got " << std::hex << d[i];
}

}  // namespace
