// One extended GEMM call as the entry points receive it; a single GEMM is a
// batch of one with zero strides.
#pragma once

#include <rocblas/rocblas.h>

#include <cstdint>

namespace hostgpu::blas {

struct GemmArgs {
    rocblas_handle handle;
    rocblas_operation trans_a, trans_b;
    int64_t m, n, k;
    const void* alpha;
    const void* a;
    rocblas_datatype a_type;
    int64_t lda, stride_a;
    const void* b;
    rocblas_datatype b_type;
    int64_t ldb, stride_b;
    const void* beta;
    const void* c;
    rocblas_datatype c_type;
    int64_t ldc, stride_c;
    void* d;
    rocblas_datatype d_type;
    int64_t ldd, stride_d;
    int64_t batch_count;
    rocblas_datatype compute_type;

    bool transposes_a() const { return trans_a != rocblas_operation_none; }
    bool transposes_b() const { return trans_b != rocblas_operation_none; }
    // Shape of A and B as stored (before the operation is applied).
    int64_t a_rows() const { return transposes_a() ? k : m; }
    int64_t a_cols() const { return transposes_a() ? m : k; }
    int64_t b_rows() const { return transposes_b() ? n : k; }
    int64_t b_cols() const { return transposes_b() ? k : n; }
    float alpha_value() const { return *static_cast<const float*>(alpha); }
    float beta_value() const { return *static_cast<const float*>(beta); }
};

// rocblas_status_continue when the product has to be computed; otherwise the
// status to return (an error, or success for a quick return).
rocblas_status validate_gemm(const GemmArgs& g);

// Computes a validated product.
rocblas_status compute_gemm(const GemmArgs& g);

}  // namespace hostgpu::blas
