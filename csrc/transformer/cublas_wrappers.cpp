/*
 * Runs matrix products on the GPU through rocBLAS, one at a time or as a strided batch, for float
 * and half-precision operands. Each public overload fixes the element type by its pointer
 * arguments and forwards to a file-local template, which derives the rocBLAS type and the leading
 * dimensions and makes the call. No state is kept here: the caller supplies the handle and must
 * set its stream beforehand, as the attention code does. Failures are printed to stderr and
 * returned as 1 rather than thrown, so a caller learns of them only from the result.
 */
#include "cublas_wrappers_hip.h"

#include <cstdio>

namespace {

// The general template has no body, so a new element type needs its own specialization before the
// wrappers can use it.
template <typename T>
constexpr rocblas_datatype rocblas_type_of();
template <>
constexpr rocblas_datatype rocblas_type_of<float>()
{
    return rocblas_datatype_f32_r;
}
template <>
constexpr rocblas_datatype rocblas_type_of<__half>()
{
    return rocblas_datatype_f16_r;
}

// Leading dimension of a column-major operand that is `rows` x `cols` before
// `op`: every operation other than none is read as a transpose.
int leading_dim(rocblas_operation op, int rows, int cols)
{
    // With m = 8 and k = 64, a plain A is stored 8 x 64 and steps 8 elements per column; a
    // transposed A is stored 64 x 8 and steps 64.
    return op == rocblas_operation_none ? rows : cols;
}

// The compute type stays f32 for half operands too, which is why alpha and beta are float pointers
// for both element types.
template <typename T>
int gemm_ex(rocblas_handle handle, rocblas_operation transa, rocblas_operation transb, int m, int n,
            int k, const float* alpha, const float* beta, const T* A, const T* B, T* C,
            rocblas_gemm_algo algo)
{
    const rocblas_datatype type = rocblas_type_of<T>();
    // C is passed as both input and destination with the same leading dimension m, so the result
    // replaces it in place.
    rocblas_status status =
        rocblas_gemm_ex(handle, transa, transb, m, n, k, alpha, A, type, leading_dim(transa, m, k),
                        B, type, leading_dim(transb, k, n), beta, C, type, m, C, type, m,
                        rocblas_datatype_f32_r, algo, 0, 0);
    if (status != rocblas_status_success) {
        fprintf(stderr, "!!!! kernel execution error. (m: %d, n: %d, k: %d, error: %d) \n", m, n, k,
                static_cast<int>(status));
        return 1;
    }
    return 0;
}

// Strides count elements, not bytes: with stride_B = 192, product 5 reads its B from element 960.
// Unlike in the single product, the operations follow the matrices in the parameter list.
template <typename T>
int strided_batched_gemm(rocblas_handle handle, int m, int n, int k, const float* alpha,
                         const float* beta, const T* A, const T* B, T* C, rocblas_operation op_A,
                         rocblas_operation op_B, int stride_A, int stride_B, int stride_C,
                         int batch, rocblas_gemm_algo algo)
{
    const rocblas_datatype type = rocblas_type_of<T>();
    // The braces widen the int strides to the rocBLAS stride type; C and the destination must
    // share one stride to stay in place.
    rocblas_status status = rocblas_gemm_strided_batched_ex(
        handle, op_A, op_B, m, n, k, alpha, A, type, leading_dim(op_A, m, k),
        rocblas_stride{stride_A}, B, type, leading_dim(op_B, k, n), rocblas_stride{stride_B}, beta,
        C, type, m, rocblas_stride{stride_C}, C, type, m, rocblas_stride{stride_C}, batch,
        rocblas_datatype_f32_r, algo, 0, 0);
    if (status != rocblas_status_success) {
        // The fp32 report names the batch count, the fp16 one does not.
        if (type == rocblas_datatype_f32_r) {
            fprintf(stderr,
                    "!!!! kernel execution error. (batch: %d, m: %d, n: %d, k: %d, error: %d) \n",
                    batch, m, n, k, static_cast<int>(status));
        } else {
            fprintf(stderr, "!!!! kernel execution error. (m: %d, n: %d, k: %d, error: %d) \n", m,
                    n, k, static_cast<int>(status));
        }
        return 1;
    }
    return 0;
}

}  // namespace

int cublas_gemm_ex(rocblas_handle handle, rocblas_operation transa, rocblas_operation transb, int m,
                   int n, int k, const float* alpha, const float* beta, const float* A,
                   const float* B, float* C, rocblas_gemm_algo algo)
{
    return gemm_ex(handle, transa, transb, m, n, k, alpha, beta, A, B, C, algo);
}

int cublas_gemm_ex(rocblas_handle handle, rocblas_operation transa, rocblas_operation transb, int m,
                   int n, int k, const float* alpha, const float* beta, const __half* A,
                   const __half* B, __half* C, rocblas_gemm_algo algo)
{
    return gemm_ex(handle, transa, transb, m, n, k, alpha, beta, A, B, C, algo);
}

int cublas_strided_batched_gemm(rocblas_handle handle, int m, int n, int k, const float* alpha,
                                const float* beta, const float* A, const float* B, float* C,
                                rocblas_operation op_A, rocblas_operation op_B, int stride_A,
                                int stride_B, int stride_C, int batch, rocblas_gemm_algo algo)
{
    return strided_batched_gemm(handle, m, n, k, alpha, beta, A, B, C, op_A, op_B, stride_A,
                                stride_B, stride_C, batch, algo);
}

int cublas_strided_batched_gemm(rocblas_handle handle, int m, int n, int k, const float* alpha,
                                const float* beta, const __half* A, const __half* B, __half* C,
                                rocblas_operation op_A, rocblas_operation op_B, int stride_A,
                                int stride_B, int stride_C, int batch, rocblas_gemm_algo algo)
{
    return strided_batched_gemm(handle, m, n, k, alpha, beta, A, B, C, op_A, op_B, stride_A,
                                stride_B, stride_C, batch, algo);
}
