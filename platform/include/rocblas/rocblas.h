// rocBLAS API of the CPU platform: handles bound to a stream and the extended
// GEMMs (fp32 and fp16 data, fp32 compute), computed on the host. Enumerator
// values are rocBLAS's own, since they cross the interface as integers.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

typedef int32_t rocblas_int;
typedef int64_t rocblas_stride;

// Binary16 storage; the bits are those of __half.
typedef struct rocblas_half {
    uint16_t data;
} rocblas_half;

typedef struct _rocblas_handle* rocblas_handle;

// The enums carry a fixed underlying type so that any 32-bit value a caller
// passes (an algorithm id from a table, a corrupted operation) is
// representable and reaches validation unchanged.
typedef enum rocblas_status_ : int32_t {
    rocblas_status_success = 0,
    rocblas_status_invalid_handle = 1,
    rocblas_status_not_implemented = 2,
    rocblas_status_invalid_pointer = 3,
    rocblas_status_invalid_size = 4,
    rocblas_status_memory_error = 5,
    rocblas_status_internal_error = 6,
    rocblas_status_perf_degraded = 7,
    rocblas_status_size_query_mismatch = 8,
    rocblas_status_size_increased = 9,
    rocblas_status_size_unchanged = 10,
    rocblas_status_invalid_value = 11,
    rocblas_status_continue = 12,
    rocblas_status_check_numerics_fail = 13,
} rocblas_status;

typedef enum rocblas_operation_ : int32_t {
    rocblas_operation_none = 111,
    rocblas_operation_transpose = 112,
    rocblas_operation_conjugate_transpose = 113,
} rocblas_operation;

typedef enum rocblas_datatype_ : int32_t {
    rocblas_datatype_f16_r = 150,
    rocblas_datatype_f32_r = 151,
    rocblas_datatype_f64_r = 152,
    rocblas_datatype_f16_c = 153,
    rocblas_datatype_f32_c = 154,
    rocblas_datatype_f64_c = 155,
    rocblas_datatype_i8_r = 160,
    rocblas_datatype_u8_r = 161,
    rocblas_datatype_i32_r = 162,
    rocblas_datatype_u32_r = 163,
    rocblas_datatype_i8_c = 164,
    rocblas_datatype_u8_c = 165,
    rocblas_datatype_i32_c = 166,
    rocblas_datatype_u32_c = 167,
    rocblas_datatype_bf16_r = 168,
    rocblas_datatype_bf16_c = 169,
} rocblas_datatype;

typedef enum rocblas_gemm_algo_ : int32_t {
    rocblas_gemm_algo_standard = 0,
    rocblas_gemm_algo_solution_index = 1,
} rocblas_gemm_algo;

typedef enum rocblas_gemm_flags_ : uint32_t {
    rocblas_gemm_flags_none = 0,
} rocblas_gemm_flags;

extern "C" {

HOSTGPU_API rocblas_status rocblas_create_handle(rocblas_handle* handle);
HOSTGPU_API rocblas_status rocblas_destroy_handle(rocblas_handle handle);
HOSTGPU_API rocblas_status rocblas_set_stream(rocblas_handle handle, hipStream_t stream);
HOSTGPU_API rocblas_status rocblas_get_stream(rocblas_handle handle, hipStream_t* stream);

// D = alpha * op(A) * op(B) + beta * C, column-major. alpha and beta point to
// host floats. C is not read when beta is 0.
HOSTGPU_API rocblas_status rocblas_gemm_ex(
    rocblas_handle handle, rocblas_operation trans_a, rocblas_operation trans_b, rocblas_int m,
    rocblas_int n, rocblas_int k, const void* alpha, const void* a, rocblas_datatype a_type,
    rocblas_int lda, const void* b, rocblas_datatype b_type, rocblas_int ldb, const void* beta,
    const void* c, rocblas_datatype c_type, rocblas_int ldc, void* d, rocblas_datatype d_type,
    rocblas_int ldd, rocblas_datatype compute_type, rocblas_gemm_algo algo, int32_t solution_index,
    uint32_t flags);

// The same product for batch_count matrices at fixed strides (in elements).
HOSTGPU_API rocblas_status rocblas_gemm_strided_batched_ex(
    rocblas_handle handle, rocblas_operation trans_a, rocblas_operation trans_b, rocblas_int m,
    rocblas_int n, rocblas_int k, const void* alpha, const void* a, rocblas_datatype a_type,
    rocblas_int lda, rocblas_stride stride_a, const void* b, rocblas_datatype b_type,
    rocblas_int ldb, rocblas_stride stride_b, const void* beta, const void* c,
    rocblas_datatype c_type, rocblas_int ldc, rocblas_stride stride_c, void* d,
    rocblas_datatype d_type, rocblas_int ldd, rocblas_stride stride_d, rocblas_int batch_count,
    rocblas_datatype compute_type, rocblas_gemm_algo algo, int32_t solution_index, uint32_t flags);

}  // extern "C"
