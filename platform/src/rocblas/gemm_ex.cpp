// The extended GEMM entry points. Work runs to completion inside the call (a
// legal schedule of the handle's stream); every algorithm id and solution
// index selects the one default solution, as rocBLAS falls back to it.
#include "gemm_args.hpp"

namespace hostgpu::blas {
namespace {

// Validation ends in one of three ways: an error, success for an empty product (m, n or
// batch_count of 0), or rocblas_status_continue, which alone lets compute_gemm run. Continue is
// internal and never reaches the caller, since compute_gemm returns success, internal_error or
// memory_error.
rocblas_status run_gemm(const GemmArgs& g)
{
    const rocblas_status status = validate_gemm(g);
    return status == rocblas_status_continue ? compute_gemm(g) : status;
}

}  // namespace
}  // namespace hostgpu::blas

extern "C" {

rocblas_status rocblas_gemm_ex(rocblas_handle handle, rocblas_operation trans_a,
                               rocblas_operation trans_b, rocblas_int m, rocblas_int n,
                               rocblas_int k, const void* alpha, const void* a,
                               rocblas_datatype a_type, rocblas_int lda, const void* b,
                               rocblas_datatype b_type, rocblas_int ldb, const void* beta,
                               const void* c, rocblas_datatype c_type, rocblas_int ldc, void* d,
                               rocblas_datatype d_type, rocblas_int ldd,
                               rocblas_datatype compute_type, rocblas_gemm_algo, int32_t, uint32_t)
{
    // The braces fill GemmArgs by position, so this list must follow its field order. A single
    // product is a batch of one with strides of 0, which also leaves ldc == ldd as the only
    // condition when C and D are the same matrix.
    return hostgpu::blas::run_gemm(
        {handle, trans_a, trans_b, m, n,      k,   alpha, a, a_type, lda, 0, b, b_type,
         ldb,    0,       beta,    c, c_type, ldc, 0,     d, d_type, ldd, 0, 1, compute_type});
}

// Strides count elements, not bytes: with stride_a = 4096, matrix 2 of an f16 A starts 8192
// elements, or 16384 bytes, after a. One alpha and one beta serve the whole batch.
rocblas_status rocblas_gemm_strided_batched_ex(
    rocblas_handle handle, rocblas_operation trans_a, rocblas_operation trans_b, rocblas_int m,
    rocblas_int n, rocblas_int k, const void* alpha, const void* a, rocblas_datatype a_type,
    rocblas_int lda, rocblas_stride stride_a, const void* b, rocblas_datatype b_type,
    rocblas_int ldb, rocblas_stride stride_b, const void* beta, const void* c,
    rocblas_datatype c_type, rocblas_int ldc, rocblas_stride stride_c, void* d,
    rocblas_datatype d_type, rocblas_int ldd, rocblas_stride stride_d, rocblas_int batch_count,
    rocblas_datatype compute_type, rocblas_gemm_algo, int32_t, uint32_t)
{
    return hostgpu::blas::run_gemm(
        {handle, trans_a,  trans_b, m,      n,   k,        alpha,       a,           a_type,
         lda,    stride_a, b,       b_type, ldb, stride_b, beta,        c,           c_type,
         ldc,    stride_c, d,       d_type, ldd, stride_d, batch_count, compute_type});
}

}  // extern "C"
