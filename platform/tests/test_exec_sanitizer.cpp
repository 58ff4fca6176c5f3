// Under AddressSanitizer, a kernel that reaches outside its buffers or past
// its dynamic group memory is caught. Built without it, there is nothing to
// check here.
#include "exec_test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)

#include "asan_report.h"

#define DIES_WITH_ASAN_REPORT(statement) EXPECT_ASAN_REPORT(statement, "AddressSanitizer")

namespace {

// Thread 0 writes two elements past index floats, so the argument decides where the write lands:
// 64 gives float 66, byte 264 of a 256-byte launch, and 8 gives float 10, well inside it.
__global__ void write_past_dynamic_group_memory(int floats)
{
    HIP_DYNAMIC_SHARED(float, buffer)
    if (threadIdx.x == 0) buffer[floats + 2] = 1.0f;
}

__global__ void read_past_buffer(const float* in, float* out, int n)
{
    // With n equal to the buffer's length, in[n] is the first float past its end. Storing the
    // value in out keeps the read from being dropped as unused.
    if (threadIdx.x == 0) out[0] = in[n];
}

}  // namespace

TEST(SanitizerDeathTest, DynamicGroupMemoryPastTheLaunchSizeIsPoisoned)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DIES_WITH_ASAN_REPORT(hipLaunchKernelGGL(write_past_dynamic_group_memory, dim3(1), dim3(64),
                                             64 * sizeof(float), 0, 64));
}

TEST(SanitizerDeathTest, DeviceBufferOverrunIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float* in = nullptr;
    float* out = nullptr;
    ASSERT_EQ(hipMalloc(&in, 100 * sizeof(float)), hipSuccess);
    ASSERT_EQ(hipMalloc(&out, sizeof(float)), hipSuccess);
    DIES_WITH_ASAN_REPORT(
        hipLaunchKernelGGL(read_past_buffer, dim3(1), dim3(64), 0, 0, in, out, 100));
    EXPECT_EQ(hipFree(in), hipSuccess);
    EXPECT_EQ(hipFree(out), hipSuccess);
}

TEST(Sanitizer, DynamicGroupMemoryInsideTheLaunchSizeIsUsable)
{
    // The group memory is 256 bytes as in the death test above, so only the index differs between
    // the write that must be caught and this one.
    hipLaunchKernelGGL(write_past_dynamic_group_memory, dim3(1), dim3(1), 256, 0,
                       8);  // float 10 of 64
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

#endif
