// Handles: creation and destruction, and the stream a handle is bound to.
#include <hip/hip_runtime_api.h>
#include <rocblas.h>

#include <gtest/gtest.h>

namespace {

TEST(RocblasHandle, CreateAndDestroy)
{
    // Starts as null so that the check below shows that creation stored a handle.
    rocblas_handle handle = nullptr;
    ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(rocblas_destroy_handle(handle), rocblas_status_success);
}

// A null handle, or a null place to store one, is reported as invalid_handle, even where another
// argument is null too.
TEST(RocblasHandle, NullHandlesAreRefused)
{
    hipStream_t stream;
    EXPECT_EQ(rocblas_create_handle(nullptr), rocblas_status_invalid_handle);
    EXPECT_EQ(rocblas_destroy_handle(nullptr), rocblas_status_invalid_handle);
    EXPECT_EQ(rocblas_set_stream(nullptr, nullptr), rocblas_status_invalid_handle);
    EXPECT_EQ(rocblas_get_stream(nullptr, &stream), rocblas_status_invalid_handle);
}

TEST(RocblasHandle, StreamIsNullUntilSetAndRoundTrips)
{
    rocblas_handle handle;
    ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success);
    // A non-null dummy that is never dereferenced: reading back null then proves that the call
    // wrote the output.
    hipStream_t stream = reinterpret_cast<hipStream_t>(1);
    ASSERT_EQ(rocblas_get_stream(handle, &stream), rocblas_status_success);
    EXPECT_EQ(stream, nullptr);

    hipStream_t created;
    ASSERT_EQ(hipStreamCreate(&created), hipSuccess);
    ASSERT_EQ(rocblas_set_stream(handle, created), rocblas_status_success);
    ASSERT_EQ(rocblas_get_stream(handle, &stream), rocblas_status_success);
    EXPECT_EQ(stream, created);
    // With a valid handle, a missing output is a pointer error, unlike the null handle case above.
    EXPECT_EQ(rocblas_get_stream(handle, nullptr), rocblas_status_invalid_pointer);

    // Work queued on the bound stream is complete when the call returns.
    const float a = 3.0f, b = 5.0f, one = 1.0f, zero = 0.0f;
    // Passed as both C and D; with beta zero its old value does not matter, and the product is 3 *
    // 5 = 15.
    float d = 0.0f;
    ASSERT_EQ(rocblas_gemm_ex(handle, rocblas_operation_none, rocblas_operation_none, 1, 1, 1, &one,
                              &a, rocblas_datatype_f32_r, 1, &b, rocblas_datatype_f32_r, 1, &zero,
                              &d, rocblas_datatype_f32_r, 1, &d, rocblas_datatype_f32_r, 1,
                              rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0),
              rocblas_status_success);
    // Checks that the caller's stream is still usable after the product.
    ASSERT_EQ(hipStreamSynchronize(created), hipSuccess);
    EXPECT_EQ(d, 15.0f);

    // Unbinds the stream first, so the handle no longer refers to it when both are destroyed, the
    // handle before the stream.
    ASSERT_EQ(rocblas_set_stream(handle, nullptr), rocblas_status_success);
    EXPECT_EQ(rocblas_destroy_handle(handle), rocblas_status_success);
    EXPECT_EQ(hipStreamDestroy(created), hipSuccess);
}

}  // namespace
