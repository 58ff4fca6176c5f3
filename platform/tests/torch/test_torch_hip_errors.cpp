// PyTorch's HIP error checks: a failed call raises c10::HIPError whose message
// begins "HIP error: " with the runtime's text, and clears the pending error.
#include <ATen/hip/Exceptions.h>

#include <gtest/gtest.h>

#include <string>

namespace {

template <typename Check>
std::string message_of(Check check)
{
    try {
        check();
    } catch (const c10::HIPError& e) {
        return e.msg();
    }
    return "";
}

TEST(HipErrorCheck, SuccessPassesSilently)
{
    C10_HIP_CHECK(hipSuccess);
    AT_CUDA_CHECK(hipSuccess);
}

TEST(HipErrorCheck, FailureRaisesHipErrorWithRuntimeText)
{
    const std::string expected_start =
        std::string("HIP error: ") + hipGetErrorString(hipErrorInvalidValue);
    for (const std::string& message : {message_of([] { C10_HIP_CHECK(hipErrorInvalidValue); }),
                                       message_of([] { AT_CUDA_CHECK(hipErrorInvalidValue); })}) {
        EXPECT_EQ(message.rfind(expected_start, 0), 0u) << message;
        EXPECT_EQ(message.substr(expected_start.size()), c10::hip::get_hip_check_suffix());
    }
}

TEST(HipErrorCheck, ClearsThePendingError)
{
    void* pointer = nullptr;
    // An impossible allocation fails and leaves its error pending.
    ASSERT_EQ(hipMalloc(&pointer, ~size_t{0}), hipErrorOutOfMemory);
    const std::string message = message_of([] { C10_HIP_CHECK(hipPeekAtLastError()); });
    EXPECT_EQ(message.rfind("HIP error: ", 0), 0u);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST(HipErrorCheck, HipErrorIsAPyTorchError)
{
    EXPECT_THROW(C10_HIP_CHECK(hipErrorLaunchFailure), c10::Error);
}

}  // namespace
