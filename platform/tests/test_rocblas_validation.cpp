// Argument validation: each row spoils a valid call and names the status
// rocBLAS returns; rows with two faults check which one is reported first.
// A refused call, and a quick return, leave D untouched.
#include "test_rocblas_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

// The defaults describe a valid product of packed 4 x 4 f32 matrices, with stride 16 = 4 * 4. The
// handle and the pointers have no default and must be set before use.
struct Call {
    rocblas_handle handle;
    rocblas_operation trans_a = rocblas_operation_none, trans_b = rocblas_operation_none;
    rocblas_int m = 4, n = 4, k = 4;
    const float* alpha;
    const void* a;
    rocblas_datatype a_type = rocblas_datatype_f32_r;
    rocblas_int lda = 4;
    rocblas_stride stride_a = 16;
    const void* b;
    rocblas_datatype b_type = rocblas_datatype_f32_r;
    rocblas_int ldb = 4;
    rocblas_stride stride_b = 16;
    const float* beta;
    const void* c;
    rocblas_datatype c_type = rocblas_datatype_f32_r;
    rocblas_int ldc = 4;
    rocblas_stride stride_c = 16;
    void* d;
    rocblas_datatype d_type = rocblas_datatype_f32_r;
    rocblas_int ldd = 4;
    rocblas_stride stride_d = 16;
    rocblas_int batch_count = 1;
    rocblas_datatype compute_type = rocblas_datatype_f32_r;
    rocblas_gemm_algo algo = rocblas_gemm_algo_standard;
    int32_t solution_index = 0;
};

// Each row runs through both call forms unless batched_only is set, and both must return the same
// status.
struct ValidationCase {
    const char* name;
    // Edits a Call that is already complete and valid, so a row states only what differs.
    std::function<void(Call&)> spoil;
    rocblas_status expected;
    bool batched_only = false;  // the fault exists only in the strided form
};

// Call stores the addresses of its scalars, so these live at namespace scope, where the spoil
// functions can point to them too.
const float kOne = 1.0f, kZero = 0.0f;

// One past rocblas_operation_conjugate_transpose (113), so it matches no operation.
rocblas_operation bad_operation() { return static_cast<rocblas_operation>(114); }

// Together the two-fault rows fix the order of the checks: handle, data types, operations, sizes
// and leading dimensions, quick return, null pointers, and last the in-place layout. A change to
// that order shows up here.
const ValidationCase kCases[] = {
    {"valid", [](Call&) {}, rocblas_status_success},
    {"any_algorithm_id",
     [](Call& c) {
         // Neither an unknown algorithm nor a solution index may cause a refusal.
         c.algo = static_cast<rocblas_gemm_algo>(99);
         c.solution_index = 7;
     },
     rocblas_status_success},
    {"conjugate_transpose",
     [](Call& c) { c.trans_a = c.trans_b = rocblas_operation_conjugate_transpose; },
     rocblas_status_success},
    {"null_handle", [](Call& c) { c.handle = nullptr; }, rocblas_status_invalid_handle},
    {"null_handle_before_type",
     [](Call& c) {
         c.handle = nullptr;
         c.a_type = rocblas_datatype_f64_r;
     },
     rocblas_status_invalid_handle},
    {"f64_data",
     [](Call& c) { c.a_type = c.b_type = c.c_type = c.d_type = rocblas_datatype_f64_r; },
     rocblas_status_not_implemented},
    {"mixed_data_types", [](Call& c) { c.b_type = rocblas_datatype_f16_r; },
     rocblas_status_not_implemented},
    {"f16_compute", [](Call& c) { c.compute_type = rocblas_datatype_f16_r; },
     rocblas_status_not_implemented},
    {"type_before_operation",
     [](Call& c) {
         // Only D's type is wrong here, so the type check has to cover the output as well as the
         // inputs.
         c.d_type = rocblas_datatype_i32_r;
         c.trans_a = bad_operation();
     },
     rocblas_status_not_implemented},
    {"bad_operation_a", [](Call& c) { c.trans_a = bad_operation(); }, rocblas_status_invalid_value},
    {"bad_operation_b", [](Call& c) { c.trans_b = static_cast<rocblas_operation>(0); },
     rocblas_status_invalid_value},
    {"operation_before_size",
     [](Call& c) {
         c.trans_b = bad_operation();
         c.m = -1;
     },
     rocblas_status_invalid_value},
    {"negative_m", [](Call& c) { c.m = -1; }, rocblas_status_invalid_size},
    {"negative_n", [](Call& c) { c.n = -1; }, rocblas_status_invalid_size},
    {"negative_k", [](Call& c) { c.k = -1; }, rocblas_status_invalid_size},
    {"negative_batch", [](Call& c) { c.batch_count = -1; }, rocblas_status_invalid_size, true},
    {"lda_below_m",
     [](Call& c) {
         // ldc and ldd grow along with m, which leaves lda = 4 < 5 as the only fault.
         c.m = 5;
         c.ldc = c.ldd = 5;
     },
     rocblas_status_invalid_size},
    {"lda_below_k_transposed",
     [](Call& c) {
         // A transposed A is stored as k x m, so lda is held against k = 5. ldb is raised because
         // B also has k rows.
         c.trans_a = rocblas_operation_transpose;
         c.k = 5;
         c.ldb = 5;
     },
     rocblas_status_invalid_size},
    {"lda_m_enough_transposed",
     [](Call& c) {
         // A is stored as 4 x 3 with lda 4, and C and D are packed with 3 rows: each leading
         // dimension is at its minimum and must be accepted.
         c.trans_a = rocblas_operation_transpose;
         c.m = 3;
         c.ldc = c.ldd = 3;
     },
     rocblas_status_success},
    {"ldb_below_k", [](Call& c) { c.k = 5; }, rocblas_status_invalid_size},
    {"ldb_below_n_transposed",
     [](Call& c) {
         // A transposed B is stored as n x k, so ldb must reach n = 5; k = 4 is not enough.
         c.trans_b = rocblas_operation_transpose;
         c.n = 5;
         c.ldb = 4;
     },
     rocblas_status_invalid_size},
    {"ldc_below_m", [](Call& c) { c.ldc = 3; }, rocblas_status_invalid_size},
    {"ldd_below_m", [](Call& c) { c.ldd = 3; }, rocblas_status_invalid_size},
    {"size_before_pointer",
     [](Call& c) {
         // The null pointers would give invalid_pointer if they were looked at before the sizes.
         c.m = -1;
         c.d = nullptr;
         c.alpha = nullptr;
     },
     rocblas_status_invalid_size},
    {"leading_dimension_before_quick_return",
     [](Call& c) {
         // n = 0 leaves nothing to compute, yet ldc = 3 < m = 4 is still refused.
         c.n = 0;
         c.ldc = 3;
     },
     rocblas_status_invalid_size},
    {"m0_quick_return_null_pointers",
     [](Call& c) {
         // With an empty result no pointer is needed, not even beta or D.
         c.m = 0;
         c.alpha = c.beta = nullptr;
         c.a = c.b = c.c = nullptr;
         c.d = nullptr;
     },
     rocblas_status_success},
    {"n0_quick_return_null_pointers",
     [](Call& c) {
         c.n = 0;
         c.alpha = c.beta = nullptr;
         c.d = nullptr;
     },
     rocblas_status_success},
    {"batch0_quick_return_null_pointers",
     [](Call& c) {
         // Batched only, because the single form takes no batch count.
         c.batch_count = 0;
         c.beta = nullptr;
         c.d = nullptr;
     },
     rocblas_status_success, true},
    {"null_alpha", [](Call& c) { c.alpha = nullptr; }, rocblas_status_invalid_pointer},
    {"null_alpha_k0",
     [](Call& c) {
         // With k = 0 there is no product to scale, so alpha is not needed. D is still computed as
         // beta * C.
         c.alpha = nullptr;
         c.k = 0;
     },
     rocblas_status_success},
    {"null_beta", [](Call& c) { c.beta = nullptr; }, rocblas_status_invalid_pointer},
    {"null_d", [](Call& c) { c.d = nullptr; }, rocblas_status_invalid_pointer},
    {"null_c_beta_nonzero", [](Call& c) { c.c = nullptr; }, rocblas_status_invalid_pointer},
    {"null_c_beta_zero",
     [](Call& c) {
         // C is optional only when beta is 0; the row above keeps beta at 1 and is refused.
         c.c = nullptr;
         c.beta = &kZero;
     },
     rocblas_status_success},
    {"null_a", [](Call& c) { c.a = nullptr; }, rocblas_status_invalid_pointer},
    {"null_b", [](Call& c) { c.b = nullptr; }, rocblas_status_invalid_pointer},
    {"null_a_b_alpha_zero",
     [](Call& c) {
         // Alpha 0 removes the product, so A and B may be null although k is 4.
         c.a = c.b = nullptr;
         c.alpha = &kZero;
     },
     rocblas_status_success},
    {"null_a_b_k0",
     [](Call& c) {
         c.a = c.b = nullptr;
         c.k = 0;
     },
     rocblas_status_success},
    {"in_place_different_ld",
     [](Call& c) {
         // ldc = 5 is valid by itself for m = 4. It is refused because C and D are the same memory
         // and ldd is 4.
         c.c = c.d;
         c.ldc = 5;
     },
     rocblas_status_invalid_size},
    {"in_place_different_stride",
     [](Call& c) {
         // The leading dimensions agree, but strides 20 and 16 would put the second matrix of C
         // and of D at different places in one buffer.
         c.c = c.d;
         c.stride_c = 20;
         c.batch_count = 2;
     },
     rocblas_status_invalid_size, true},
    {"pointer_before_in_place",
     [](Call& c) {
         // The layouts conflict as in the rows above, but the null beta is reported first.
         c.c = c.d;
         c.ldc = 5;
         c.beta = nullptr;
     },
     rocblas_status_invalid_pointer},
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// Sends the same Call to either form. The single form drops the strides and the batch count, so
// faults in those need batched_only.
rocblas_status call_gemm(const Call& c, bool batched)
{
    if (!batched)
        return rocblas_gemm_ex(c.handle, c.trans_a, c.trans_b, c.m, c.n, c.k, c.alpha, c.a,
                               c.a_type, c.lda, c.b, c.b_type, c.ldb, c.beta, c.c, c.c_type, c.ldc,
                               c.d, c.d_type, c.ldd, c.compute_type, c.algo, c.solution_index, 0);
    return rocblas_gemm_strided_batched_ex(
        c.handle, c.trans_a, c.trans_b, c.m, c.n, c.k, c.alpha, c.a, c.a_type, c.lda, c.stride_a,
        c.b, c.b_type, c.ldb, c.stride_b, c.beta, c.c, c.c_type, c.ldc, c.stride_c, c.d, c.d_type,
        c.ldd, c.stride_d, c.batch_count, c.compute_type, c.algo, c.solution_index, 0);
}

// Checks the status in both forms and, where nothing should be computed, that D keeps its NaN
// fill.
TEST_P(Validation, ReturnsRocblasStatus)
{
    const ValidationCase& vc = GetParam();
    rocblas_handle handle;
    ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success);
    // Buffers and Call are rebuilt for each form, since spoil edits the Call and a successful
    // product overwrites D.
    for (bool batched : {false, true}) {
        if (vc.batched_only && !batched) continue;
        // Buffers large enough for every spoiled shape; D starts as NaN.
        std::vector<float> a(64, 1.0f), b(64, 1.0f), c(64, 1.0f), d(64, std::nanf(""));
        Call call;
        call.handle = handle;
        call.alpha = &kOne;
        call.beta = &kOne;
        call.a = a.data();
        call.b = b.data();
        call.c = c.data();
        call.d = d.data();
        // Must come after the pointers are set: rows reset some of them to null, and the in-place
        // rows copy d into c.
        vc.spoil(call);
        // Uses the sizes after spoiling. k is left out on purpose: with k = 0, D is still written
        // as beta * C.
        const bool computes = vc.expected == rocblas_status_success && call.m > 0 && call.n > 0 &&
                              call.batch_count > 0;
        // A non-fatal check, so a wrong status does not prevent the look at D below.
        EXPECT_EQ(call_gemm(call, batched), vc.expected)
            << (batched ? "strided batched" : "single");
        if (!computes) {
            for (float v : d)
                ASSERT_TRUE(std::isnan(v)) << "D written by a call that computes nothing";
        }
    }
    rocblas_destroy_handle(handle);
}

// Row names become test names unchanged, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rocblas, Validation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValidationCase>& info) {
                             return info.param.name;
                         });

}  // namespace
