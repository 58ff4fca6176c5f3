// The device, the pending-error rule and the runtime's error texts.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

// Device calls, the pending error and the error texts are checked here against exact expected
// values. Every failing call leaves its code pending for the calling host thread, and
// hipGetLastError returns that code and resets it, so the tests of one process share this state
// when they run on one thread. A test that provokes failures therefore ends by reading the error,
// and tests that need an empty start assert hipSuccess first. The error table runs one
// parameterized test per row, and values outside the enum are checked apart from it.
TEST(Device, OneGfx906Device)
{
    int count = 0, device = -1;
    ASSERT_EQ(hipGetDeviceCount(&count), hipSuccess);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(hipGetDevice(&device), hipSuccess);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(hipSetDevice(0), hipSuccess);
    EXPECT_EQ(hipSetDevice(1), hipErrorInvalidDevice);
    hipDeviceProp_t prop;
    ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
    EXPECT_EQ(prop.warpSize, 64);
    EXPECT_EQ(prop.sharedMemPerBlock, 65536u);
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.gcnArch, 906);
    // Only the first six characters are compared, so a longer name that adds feature suffixes
    // still passes.
    EXPECT_EQ(std::string(prop.gcnArchName).substr(0, 6), "gfx906");
    EXPECT_EQ(prop.maxGridSize[0], 2147483647);
    EXPECT_EQ(prop.maxGridSize[1], 65535);
    EXPECT_EQ(hipGetDeviceProperties(&prop, 1), hipErrorInvalidDevice);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    // The successful synchronize just before did not reset the error left by the refused device 1.
    // Reading it here also empties it for the tests that follow on this thread.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
}

TEST(PendingError, PeekKeepsGetClears)
{
    // Fails if an earlier test on this thread left its error unread, which would otherwise blur
    // the checks below.
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(hipSetDevice(3), hipErrorInvalidDevice);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);  // success does not clear it
    EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidDevice);
    // The second peek gives the same code, which shows that the first one did not consume it.
    EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidDevice);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(hipPeekAtLastError(), hipSuccess);
}

TEST(PendingError, TheLatestFailureIsKept)
{
    EXPECT_EQ(hipSetDevice(3), hipErrorInvalidDevice);
    // A second failure with a different code replaces the first, so the read below gives the
    // invalid handle and the invalid device is lost.
    EXPECT_EQ(hipStreamDestroy(nullptr), hipErrorInvalidHandle);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

// The pending error belongs to the host thread whose call failed.
TEST(PendingError, EachHostThreadHasItsOwn)
{
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(hipSetDevice(3), hipErrorInvalidDevice);
    // Both start as hipErrorUnknown, which neither check expects, so a result that was never
    // written cannot pass.
    hipError_t other_before = hipErrorUnknown, other_after = hipErrorUnknown;
    std::thread other([&] {
        // This thread has not failed yet, so it must read hipSuccess although the main thread has
        // hipErrorInvalidDevice pending.
        other_before = hipGetLastError();
        (void)hipStreamDestroy(nullptr);
        other_after = hipPeekAtLastError();
    });
    // The lambda writes the two locals by reference, so they may be read only after the join.
    other.join();
    EXPECT_EQ(other_before, hipSuccess);
    EXPECT_EQ(other_after, hipErrorInvalidHandle);
    // The other thread failed later with a different code, yet this thread still finds its own.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// One row of the table: an enumerator with the number, name and description the runtime must give
// for it. The strings are literals, so a row can be copied freely.
struct ErrorText {
    hipError_t error;
    int value;
    const char* name;
    const char* text;
};

class ErrorTexts : public ::testing::TestWithParam<ErrorText> {};

TEST_P(ErrorTexts, ValueNameAndString)
{
    const ErrorText e = GetParam();
    // The numeric value is compared as well as the enumerator, so a renumbered enum fails even
    // when its name and text still match.
    EXPECT_EQ(static_cast<int>(e.error), e.value);
    EXPECT_STREQ(hipGetErrorName(e.error), e.name);
    EXPECT_STREQ(hipGetErrorString(e.error), e.text);
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, ErrorTexts,
    ::testing::Values(
        ErrorText{hipSuccess, 0, "hipSuccess", "no error"},
        ErrorText{hipErrorInvalidValue, 1, "hipErrorInvalidValue", "invalid argument"},
        ErrorText{hipErrorOutOfMemory, 2, "hipErrorOutOfMemory", "out of memory"},
        ErrorText{hipErrorInvalidConfiguration, 9, "hipErrorInvalidConfiguration",
                  "invalid configuration argument"},
        ErrorText{hipErrorInvalidHandle, 400, "hipErrorInvalidHandle", "invalid resource handle"},
        ErrorText{hipErrorNotReady, 600, "hipErrorNotReady", "device not ready"},
        ErrorText{hipErrorLaunchFailure, 719, "hipErrorLaunchFailure",
                  "unspecified launch failure"},
        ErrorText{hipErrorNotInitialized, 3, "hipErrorNotInitialized", "initialization error"},
        ErrorText{hipErrorInvalidDevicePointer, 17, "hipErrorInvalidDevicePointer",
                  "invalid device pointer"},
        ErrorText{hipErrorInvalidMemcpyDirection, 21, "hipErrorInvalidMemcpyDirection",
                  "invalid copy direction"},
        ErrorText{hipErrorInvalidDeviceFunction, 98, "hipErrorInvalidDeviceFunction",
                  "invalid device function"},
        ErrorText{hipErrorNoDevice, 100, "hipErrorNoDevice", "no ROCm-capable device is detected"},
        ErrorText{hipErrorInvalidDevice, 101, "hipErrorInvalidDevice", "invalid device ordinal"},
        ErrorText{hipErrorNotFound, 500, "hipErrorNotFound", "named symbol not found"},
        ErrorText{hipErrorLaunchOutOfResources, 701, "hipErrorLaunchOutOfResources",
                  "too many resources requested for launch"},
        ErrorText{hipErrorNotSupported, 801, "hipErrorNotSupported", "operation not supported"},
        ErrorText{hipErrorUnknown, 999, "hipErrorUnknown", "unknown error"}));

// A value the runtime does not define reads as its unknown error.
TEST(ErrorTexts, UndefinedValuesAreUnknownErrors)
{
    // One value below the enum's range and two above its largest tested value, 999. The streamed
    // value tells which one failed.
    for (int value : {-1, 9999, 12345}) {
        EXPECT_STREQ(hipGetErrorName(static_cast<hipError_t>(value)), "hipErrorUnknown") << value;
        EXPECT_STREQ(hipGetErrorString(static_cast<hipError_t>(value)), "unknown error") << value;
    }
}
