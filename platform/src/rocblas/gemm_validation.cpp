// Argument checks in rocBLAS's order, so that a call with several faults
// reports the same status as on the GPU.
#include "gemm_args.hpp"

namespace hostgpu::blas {
namespace {

bool is_operation(rocblas_operation op)
{
    return op == rocblas_operation_none || op == rocblas_operation_transpose ||
           op == rocblas_operation_conjugate_transpose;
}

// f32 or f16 data throughout, accumulated in f32: the only combinations the
// layer computes. Anything else is refused rather than approximated.
bool is_supported_type_combination(const GemmArgs& g)
{
    const rocblas_datatype t = g.a_type;
    return (t == rocblas_datatype_f32_r || t == rocblas_datatype_f16_r) && g.b_type == t &&
           g.c_type == t && g.d_type == t && g.compute_type == rocblas_datatype_f32_r;
}

}  // namespace

rocblas_status validate_gemm(const GemmArgs& g)
{
    if (g.handle == nullptr) return rocblas_status_invalid_handle;
    if (!is_supported_type_combination(g)) return rocblas_status_not_implemented;
    if (!is_operation(g.trans_a) || !is_operation(g.trans_b)) return rocblas_status_invalid_value;

    if (g.m < 0 || g.n < 0 || g.k < 0 || g.batch_count < 0) return rocblas_status_invalid_size;
    if (g.lda < g.a_rows() || g.ldb < g.b_rows() || g.ldc < g.m || g.ldd < g.m)
        return rocblas_status_invalid_size;

    if (g.m == 0 || g.n == 0 || g.batch_count == 0) return rocblas_status_success;

    if ((g.k != 0 && g.alpha == nullptr) || g.beta == nullptr || g.d == nullptr)
        return rocblas_status_invalid_pointer;
    if (g.c == nullptr && g.beta_value() != 0.0f) return rocblas_status_invalid_pointer;
    if (g.k != 0 && g.alpha_value() != 0.0f && (g.a == nullptr || g.b == nullptr))
        return rocblas_status_invalid_pointer;

    // In-place products must describe C and D alike.
    if (g.c == g.d && (g.ldc != g.ldd || g.stride_c != g.stride_d))
        return rocblas_status_invalid_size;
    return rocblas_status_continue;
}

}  // namespace hostgpu::blas
