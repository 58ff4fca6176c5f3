// rocBLAS extended GEMMs in fp32 and fp16 with fp32 compute. Matrices are
// column-major; C is both the input and the output (C = alpha*op(A)*op(B) +
// beta*C). The caller binds the handle to its stream. A rejected call is
// reported on standard error and returns 1; success returns 0.
#pragma once

#include <hip/hip_fp16.h>
#include <rocblas/rocblas.h>

int cublas_gemm_ex(rocblas_handle handle, rocblas_operation transa, rocblas_operation transb, int m,
                   int n, int k, const float* alpha, const float* beta, const float* A,
                   const float* B, float* C, rocblas_gemm_algo algo);

int cublas_gemm_ex(rocblas_handle handle, rocblas_operation transa, rocblas_operation transb, int m,
                   int n, int k, const float* alpha, const float* beta, const __half* A,
                   const __half* B, __half* C, rocblas_gemm_algo algo);

int cublas_strided_batched_gemm(rocblas_handle handle, int m, int n, int k, const float* alpha,
                                const float* beta, const float* A, const float* B, float* C,
                                rocblas_operation op_A, rocblas_operation op_B, int stride_A,
                                int stride_B, int stride_C, int batch, rocblas_gemm_algo algo);

int cublas_strided_batched_gemm(rocblas_handle handle, int m, int n, int k, const float* alpha,
                                const float* beta, const __half* A, const __half* B, __half* C,
                                rocblas_operation op_A, rocblas_operation op_B, int stride_A,
                                int stride_B, int stride_C, int batch, rocblas_gemm_algo algo);
