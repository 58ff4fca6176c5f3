// The rocBLAS GEMM wrappers against a float64 loop written from the
// definition C = alpha * op(A) * op(B) + beta * C, column-major, in the
// transpose combinations and strides the layer and the timing use.
#include <gtest/gtest.h>

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cublas_wrappers_hip.h"
#include "device_buffer.h"
#include "element_values.h"
#include "tolerances.h"

namespace {

using kernel_test::as_doubles;
using kernel_test::as_type;
using kernel_test::DeviceBuffer;
using kernel_test::unit_roundoff;

constexpr rocblas_operation N = rocblas_operation_none;
constexpr rocblas_operation T = rocblas_operation_transpose;

struct GemmCase {
    rocblas_operation op_a, op_b;
    int m, n, k;
    int batch;
    int pad;  // extra elements between batch items (strided form only)
    float alpha, beta;
};

std::string describe(const GemmCase& c)
{
    return std::string(c.op_a == N ? "N" : "T") + (c.op_b == N ? "N" : "T") +
           " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
           " batch=" + std::to_string(c.batch) + " pad=" + std::to_string(c.pad);
}

// Element (row, col) of op(X) where X is stored column-major as `rows` x
// `cols` before the operation.
double op_at(const std::vector<double>& x, size_t base, rocblas_operation op, int stored_rows,
             int row, int col)
{
    return op == N ? x[base + row + static_cast<size_t>(col) * stored_rows]
                   : x[base + col + static_cast<size_t>(row) * stored_rows];
}

struct Operands {
    int a_rows, b_rows;             // stored rows (the leading dimensions of tight storage)
    size_t a_size, b_size, c_size;  // per batch item
    size_t stride_a, stride_b, stride_c;
};

Operands operands_of(const GemmCase& c)
{
    Operands o;
    o.a_rows = c.op_a == N ? c.m : c.k;
    o.b_rows = c.op_b == N ? c.k : c.n;
    o.a_size = static_cast<size_t>(c.m) * c.k;
    o.b_size = static_cast<size_t>(c.k) * c.n;
    o.c_size = static_cast<size_t>(c.m) * c.n;
    o.stride_a = o.a_size + c.pad;
    o.stride_b = o.b_size + c.pad;
    o.stride_c = o.c_size + c.pad;
    return o;
}

std::vector<double> reference(const GemmCase& c, const std::vector<double>& a,
                              const std::vector<double>& b, std::vector<double> out)
{
    const Operands o = operands_of(c);
    for (int item = 0; item < c.batch; ++item) {
        for (int col = 0; col < c.n; ++col) {
            for (int row = 0; row < c.m; ++row) {
                double sum = 0.0;
                for (int p = 0; p < c.k; ++p) {
                    sum += op_at(a, item * o.stride_a, c.op_a, o.a_rows, row, p) *
                           op_at(b, item * o.stride_b, c.op_b, o.b_rows, p, col);
                }
                double& dst = out[item * o.stride_c + row + static_cast<size_t>(col) * c.m];
                dst = c.alpha * sum + c.beta * dst;
            }
        }
    }
    return out;
}

// Values on a grid of eighths in [-2, 2]: exact in half precision, and their
// short dot products are exact in float, so the only error left is the final
// rounding to the output type.
std::vector<double> grid_values(size_t count, unsigned salt)
{
    std::vector<double> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = static_cast<double>(static_cast<int>((i * 37 + salt * 11) % 33) - 16) / 8.0;
    }
    return v;
}

// The buffer's values in float64, once the device has finished its work.
template <typename E>
std::vector<double> read(const DeviceBuffer<E>& buffer)
{
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    return as_doubles(buffer.download());
}

class GemmWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success); }
    void TearDown() override { rocblas_destroy_handle(handle); }

    template <typename E>
    void RunCase(const GemmCase& c, bool strided)
    {
        const Operands o = operands_of(c);
        const size_t items = static_cast<size_t>(c.batch);
        const auto a_host = grid_values(o.stride_a * items, 1);
        const auto b_host = grid_values(o.stride_b * items, 2);
        const auto c_host = grid_values(o.stride_c * items, 3);
        DeviceBuffer<E> a(as_type<E>(a_host)), b(as_type<E>(b_host)), out(as_type<E>(c_host));

        // The inputs as the device holds them (exact for both types here).
        const auto expected = reference(c, read(a), read(b), read(out));
        int status;
        if (strided) {
            status = cublas_strided_batched_gemm(
                handle, c.m, c.n, c.k, &c.alpha, &c.beta, a.get(), b.get(), out.get(), c.op_a,
                c.op_b, static_cast<int>(o.stride_a), static_cast<int>(o.stride_b),
                static_cast<int>(o.stride_c), c.batch, rocblas_gemm_algo_standard);
        } else {
            status = cublas_gemm_ex(handle, c.op_a, c.op_b, c.m, c.n, c.k, &c.alpha, &c.beta,
                                    a.get(), b.get(), out.get(), rocblas_gemm_algo_standard);
        }
        ASSERT_EQ(status, 0) << describe(c);
        const auto actual = read(out);
        for (size_t i = 0; i < actual.size(); ++i) {
            const double tolerance = 2 * unit_roundoff<E>() * std::fabs(expected[i]) + 1e-12;
            ASSERT_NEAR(actual[i], expected[i], tolerance) << describe(c) << " at " << i;
        }
    }

    rocblas_handle handle = nullptr;
};

// The projections' forward (T, N), weight gradient (N, T) and input gradient
// (N, N), on shapes whose sides all differ so that a wrong leading dimension
// cannot go unnoticed.
const GemmCase kPlainCases[] = {
    {T, N, 6, 5, 3, 1, 0, 1.0f, 0.0f},  {N, T, 3, 6, 5, 1, 0, 1.0f, 0.0f},
    {N, N, 3, 5, 6, 1, 0, 1.0f, 0.0f},  {T, T, 4, 7, 2, 1, 0, 1.0f, 0.0f},
    {T, N, 6, 5, 3, 1, 0, 0.5f, 0.25f}, {N, N, 1, 1, 1, 1, 0, 2.0f, -1.0f},
};

// The attention score (T, N, scaled), context (N, N) and their gradients
// (N, T) and (T, N), tight and with padded strides.
const GemmCase kStridedCases[] = {
    {T, N, 5, 5, 4, 6, 0, 0.5f, 0.0f}, {N, N, 4, 5, 5, 6, 0, 1.0f, 0.0f},
    {N, T, 4, 5, 5, 3, 0, 0.5f, 0.0f}, {T, N, 5, 5, 4, 3, 0, 1.0f, 0.0f},
    {N, N, 3, 7, 2, 4, 5, 1.0f, 0.5f}, {T, T, 2, 3, 4, 2, 3, 1.0f, 0.0f},
};

TEST_F(GemmWrapperTest, PlainFp32MatchesReference)
{
    for (const auto& c : kPlainCases) RunCase<float>(c, false);
}

TEST_F(GemmWrapperTest, PlainFp16MatchesReference)
{
    for (const auto& c : kPlainCases) RunCase<__half>(c, false);
}

TEST_F(GemmWrapperTest, StridedFp32MatchesReference)
{
    for (const auto& c : kStridedCases) RunCase<float>(c, true);
}

TEST_F(GemmWrapperTest, StridedFp16MatchesReference)
{
    for (const auto& c : kStridedCases) RunCase<__half>(c, true);
}

// A rejected call reports one line on standard error and returns 1; the fp32
// strided report alone names the batch count.
TEST_F(GemmWrapperTest, RejectedCallsReportOnStandardError)
{
    float alpha = 1.0f, beta = 0.0f;
    float fa[16] = {}, fb[16] = {}, fc[16] = {};
    __half ha[16] = {}, hb[16] = {}, hc[16] = {};
    const int error = static_cast<int>(rocblas_status_invalid_size);
    const std::string plain =
        "!!!! kernel execution error. (m: -1, n: 2, k: 3, error: " + std::to_string(error) + ") \n";
    const std::string with_batch =
        "!!!! kernel execution error. (batch: 4, m: -1, n: 2, k: 3, error: " +
        std::to_string(error) + ") \n";

    struct Call {
        const char* name;
        std::function<int()> run;
        std::string expected;
    };
    const Call calls[] = {
        {"gemm fp32",
         [&] {
             return cublas_gemm_ex(handle, T, N, -1, 2, 3, &alpha, &beta, fa, fb, fc,
                                   rocblas_gemm_algo_standard);
         },
         plain},
        {"gemm fp16",
         [&] {
             return cublas_gemm_ex(handle, T, N, -1, 2, 3, &alpha, &beta, ha, hb, hc,
                                   rocblas_gemm_algo_standard);
         },
         plain},
        {"strided fp32",
         [&] {
             return cublas_strided_batched_gemm(handle, -1, 2, 3, &alpha, &beta, fa, fb, fc, T, N,
                                                0, 0, 0, 4, rocblas_gemm_algo_standard);
         },
         with_batch},
        {"strided fp16",
         [&] {
             return cublas_strided_batched_gemm(handle, -1, 2, 3, &alpha, &beta, ha, hb, hc, T, N,
                                                0, 0, 0, 4, rocblas_gemm_algo_standard);
         },
         plain},
    };
    for (const auto& call : calls) {
        ::testing::internal::CaptureStderr();
        const int result = call.run();
        fflush(stderr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), call.expected) << call.name;
        EXPECT_EQ(result, 1) << call.name;
    }
}

}  // namespace
