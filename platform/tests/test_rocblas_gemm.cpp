// rocblas_gemm_ex and rocblas_gemm_strided_batched_ex against a float64
// reference: every operation pair, padded leading dimensions, strides and
// broadcast operands, beta 0 (C filled with NaN, never read) and beta != 0,
// C and D as one matrix or as two with different leading dimensions, f32 and
// f16. Every element of D outside the described matrices must stay untouched.
#include "test_rocblas_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

namespace {

using rocblas_test::ElementBuffer;
using rocblas_test::GemmShape;
using rocblas_test::half_bits_to_double;
using rocblas_test::kHalfNaN;

// With kInPlace the call gets C's buffer as D too; with kSeparate D has its own buffer, leading
// dimension and stride.
enum class Output { kInPlace, kSeparate };

// One problem size. A batch of 1 goes through rocblas_gemm_ex, a larger one through the strided
// batched call.
struct GemmCase {
    const char* name;
    int64_t m, n, k, batch;
    // Added to the stored row count: in padded_separate_d, A has 33 rows and ld 38, while D gets 3
    // more and has ld 41.
    int64_t pad;         // extra rows in every leading dimension
    // Counted from the last real element of a matrix, not from the end of its last padded column;
    // see Operand::extent.
    int64_t stride_pad;  // extra elements between consecutive matrices
    bool broadcast_a;    // stride_a = 0: every product reads the same A
    float alpha, beta;
    Output output;
};

// Sizes are bounded by f16's range as well: operands stay below 4 in magnitude, so the 700 terms
// of long_k sum to less than 700 * 16 = 11200, under the f16 maximum of 65504.
const GemmCase kCases[] = {
    {"one_element", 1, 1, 1, 1, 0, 0, false, 1.0f, 0.0f, Output::kInPlace},
    {"odd_sizes_beta0", 7, 5, 3, 1, 0, 0, false, 1.5f, 0.0f, Output::kInPlace},
    {"padded_separate_d", 33, 17, 9, 1, 5, 0, false, -0.75f, 0.5f, Output::kSeparate},
    {"padded_in_place", 19, 23, 31, 1, 2, 0, false, 1.0f, 1.0f, Output::kInPlace},
    {"batch_strided_beta0", 16, 16, 16, 4, 1, 7, false, 1.0f, 0.0f, Output::kSeparate},
    {"batch_broadcast_a", 5, 9, 6, 3, 0, 3, true, 2.0f, -1.5f, Output::kInPlace},
    {"many_small_batches", 8, 6, 5, 40, 1, 2, false, 0.5f, 2.0f, Output::kSeparate},
    {"large_batches", 130, 140, 250, 2, 3, 0, false, 1.0f, 0.25f, Output::kSeparate},
    {"tall", 9000, 4, 3, 1, 0, 0, false, 1.0f, 1.0f, Output::kSeparate},
    {"long_k", 3, 2, 700, 2, 0, 1, false, 1.0f, 0.0f, Output::kInPlace},
};

const std::pair<rocblas_operation, rocblas_operation> kOperations[] = {
    {rocblas_operation_none, rocblas_operation_none},
    {rocblas_operation_none, rocblas_operation_transpose},
    {rocblas_operation_transpose, rocblas_operation_none},
    {rocblas_operation_transpose, rocblas_operation_transpose},
    // Real data: a conjugate transpose is a transpose.
    {rocblas_operation_conjugate_transpose, rocblas_operation_none},
};

// Random binary16 values in +-[1/4, 4): enough mantissa bits that products
// round in f32, small enough never to overflow f16.
uint16_t random_half(std::mt19937& rng)
{
    // The draws are made in separate statements, so a given seed yields the same sequence
    // everywhere.
    const uint16_t sign = (rng() & 1) << 15;
    // Biased exponents 13 to 16 stand for 2^-2 to 2^1; with a significand in [1, 2) the magnitude
    // runs from 0.25 to just under 4.
    const uint16_t exponent = static_cast<uint16_t>(13 + rng() % 4) << 10;
    return sign | exponent | static_cast<uint16_t>(rng() & 0x3ff);
}

// A matrix as stored, before op() is applied; lengths are in elements, not bytes.
struct Operand {
    int64_t rows, cols, ld, stride;
    // The last column counts only its real rows: 33 rows, 9 columns and ld 38 give 8 * 38 + 33 =
    // 337.
    int64_t extent() const { return (cols - 1) * ld + rows; }
    // A stride of 0 makes this a single extent, which is all a broadcast operand needs.
    int64_t elements(int64_t batch) const { return (batch - 1) * stride + extent(); }
};

// The stride follows from extent(), which needs ld but not stride, so the struct is built with
// stride 0 first. For 16 x 16, pad 1 and stride_pad 7: ld 17, extent 271, stride 278.
Operand make_operand(int64_t rows, int64_t cols, int64_t pad, int64_t stride_pad, bool broadcast)
{
    Operand o{rows, cols, rows + pad, 0};
    o.stride = broadcast ? 0 : o.extent() + stride_pad;
    return o;
}

// Decodes one batch entry with its padding rows still in place, so the result is indexed with the
// operand's own ld. With stride 0 every index returns the same matrix.
std::vector<double> matrix_values(const ElementBuffer& buffer, const Operand& o, int64_t index)
{
    std::vector<double> values(o.extent());
    for (int64_t i = 0; i < o.extent(); ++i) values[i] = buffer.get(index * o.stride + i);
    return values;
}

using GemmParam =
    std::tuple<rocblas_datatype, std::pair<rocblas_operation, rocblas_operation>, GemmCase>;

// A failed assertion in SetUp skips the test body.
class GemmTest : public ::testing::TestWithParam<GemmParam> {
protected:
    void SetUp() override { ASSERT_EQ(rocblas_create_handle(&handle_), rocblas_status_success); }
    void TearDown() override { rocblas_destroy_handle(handle_); }
    rocblas_handle handle_ = nullptr;
};

// Fills the operands, snapshots C and D, runs the product, then checks D against reference_gemm
// and finally checks that nothing else changed.
TEST_P(GemmTest, MatchesFloat64Reference)
{
    const auto [type, operations, gc] = GetParam();
    const auto [trans_a, trans_b] = operations;
    const bool ta = trans_a != rocblas_operation_none;
    const bool tb = trans_b != rocblas_operation_none;
    // op(A) is m x k, so a transposed A is stored as k x m; B is swapped in the same way.
    const Operand a =
        make_operand(ta ? gc.k : gc.m, ta ? gc.m : gc.k, gc.pad, gc.stride_pad, gc.broadcast_a);
    const Operand b =
        make_operand(tb ? gc.n : gc.k, tb ? gc.k : gc.n, gc.pad, gc.stride_pad, false);
    const Operand c = make_operand(gc.m, gc.n, gc.pad, gc.stride_pad, false);
    const Operand d = gc.output == Output::kInPlace
                          ? c
                          : make_operand(gc.m, gc.n, gc.pad + 3, gc.stride_pad + 1, false);

    // The seed depends only on the parameters, so a failing case fails again with the same data.
    std::mt19937 rng(
        static_cast<unsigned>(gc.m * 131 + gc.n * 17 + gc.k + type + trans_a * 7 + trans_b));
    ElementBuffer a_buf(type, a.elements(gc.batch)), b_buf(type, b.elements(gc.batch));
    ElementBuffer c_buf(type, c.elements(gc.batch));
    // Padding gets random numbers too, so a product that picks up a padding element comes out
    // wrong.
    for (int64_t i = 0; i < a_buf.size(); ++i) a_buf.set(i, random_half(rng));
    for (int64_t i = 0; i < b_buf.size(); ++i) b_buf.set(i, random_half(rng));
    // With beta 0, C is never read: NaN anywhere in it would show.
    for (int64_t i = 0; i < c_buf.size(); ++i)
        c_buf.set(i, gc.beta == 0.0f ? kHalfNaN : random_half(rng));
    ElementBuffer d_separate(type, gc.output == Output::kSeparate ? d.elements(gc.batch) : 0);
    // An element of D that the call fails to write stays NaN and is caught by the comparison
    // below.
    for (int64_t i = 0; i < d_separate.size(); ++i) d_separate.set(i, kHalfNaN);
    ElementBuffer& d_buf = gc.output == Output::kInPlace ? c_buf : d_separate;
    // Copies taken before the call: in place, the product overwrites the C that the reference
    // still needs.
    const ElementBuffer c_before = c_buf;
    const ElementBuffer d_before = d_buf;

    rocblas_status status;
    if (gc.batch == 1) {
        status = rocblas_gemm_ex(handle_, trans_a, trans_b, gc.m, gc.n, gc.k, &gc.alpha,
                                 a_buf.data(), type, a.ld, b_buf.data(), type, b.ld, &gc.beta,
                                 c_buf.data(), type, c.ld, d_buf.data(), type, d.ld,
                                 rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0);
    } else {
        status = rocblas_gemm_strided_batched_ex(
            handle_, trans_a, trans_b, gc.m, gc.n, gc.k, &gc.alpha, a_buf.data(), type, a.ld,
            a.stride, b_buf.data(), type, b.ld, b.stride, &gc.beta, c_buf.data(), type, c.ld,
            c.stride, d_buf.data(), type, d.ld, d.stride, gc.batch, rocblas_datatype_f32_r,
            rocblas_gemm_algo_standard, 0, 0);
    }
    ASSERT_EQ(status, rocblas_status_success);

    const GemmShape shape{trans_a, trans_b, gc.m, gc.n, gc.k, a.ld, b.ld, c.ld, d.ld};
    const bool f16 = type == rocblas_datatype_f16_r;
    // Marks the elements that belong to the product; the rest of D is compared with its snapshot.
    std::vector<bool> written(d_buf.size(), false);
    // Shared by the loops below to cap the messages. It only advances on a failure, so the first
    // one is always reported.
    int reported = 0;
    for (int64_t index = 0; index < gc.batch; ++index) {
        std::vector<double> expected, magnitude;
        rocblas_test::reference_gemm(shape, gc.alpha, matrix_values(a_buf, a, index),
                                     matrix_values(b_buf, b, index), gc.beta,
                                     matrix_values(c_before, c, index), expected, magnitude);
        for (int64_t j = 0; j < gc.n; ++j) {
            for (int64_t i = 0; i < gc.m; ++i) {
                // D is addressed with its own layout, while the reference result is packed with m
                // rows per column.
                const int64_t at = index * d.stride + j * d.ld + i;
                written[at] = true;
                const double want = expected[i + j * gc.m];
                // f32 accumulation over k terms, then (f16) one rounding of the result.
                const double accumulation =
                    0x1p-23 * static_cast<double>(gc.k + 2) * magnitude[i + j * gc.m];
                // For f16, 2^-11 is the relative error of one rounding and 2^-25 is half the
                // smallest subnormal step. Near 10 the first term allows about 0.0049, and half
                // the f16 spacing there is 0.0039.
                const double tolerance =
                    f16 ? 0x1p-11 * (std::fabs(want) + accumulation) + accumulation + 0x1p-25
                        : accumulation + 1e-30;
                const double got = d_buf.get(at);
                // Written as a negated <= so that a NaN result, for which every comparison is
                // false, counts as a mismatch.
                if (!(std::fabs(got - want) <= tolerance) && reported++ < 5)
                    ADD_FAILURE() << "batch " << index << " D(" << i << ", " << j << ") = " << got
                                  << ", expected " << want << " within " << tolerance;
            }
        }
    }
    // Compares bytes, not values: untouched elements may be NaN, which never equals itself.
    for (int64_t at = 0; at < d_buf.size(); ++at)
        if (!written[at] && !d_buf.same_element(d_before, at) && reported++ < 10)
            ADD_FAILURE() << "element " << at << " of D outside the product was written";
    // In place, C is the output and is meant to change, so this check applies only to separate
    // buffers.
    if (gc.output == Output::kSeparate)
        for (int64_t at = 0; at < c_buf.size(); ++at)
            if (!c_buf.same_element(c_before, at) && reported++ < 10)
                ADD_FAILURE() << "element " << at << " of C was written";
}

// Builds names such as f16_NT_padded_in_place; GoogleTest needs them unique and limited to
// letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<GemmParam>& info)
{
    const auto& [type, operations, gc] = info.param;
    const auto op_name = [](rocblas_operation op) {
        return op == rocblas_operation_none ? "N" : op == rocblas_operation_transpose ? "T" : "C";
    };
    return std::string(type == rocblas_datatype_f16_r ? "f16_" : "f32_") +
           op_name(operations.first) + op_name(operations.second) + "_" + gc.name;
}

// 2 types, 5 operation pairs and 10 sizes make 100 tests.
INSTANTIATE_TEST_SUITE_P(
    Rocblas, GemmTest,
    ::testing::Combine(::testing::Values(rocblas_datatype_f32_r, rocblas_datatype_f16_r),
                       ::testing::ValuesIn(kOperations), ::testing::ValuesIn(kCases)),
    case_name);

}  // namespace
