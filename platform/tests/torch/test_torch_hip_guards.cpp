// Device guards of PyTorch's HIP API: the platform's one device is reached
// through CPU devices (where its tensors live) and HIP devices presented as
// CUDA ones; other device types are refused.
#include <ATen/hip/impl/HIPGuardImplMasqueradingAsCUDA.h>

#include <gtest/gtest.h>

namespace {

using namespace c10::hip;

// Starts from -1, which is no device index, so a hipGetDevice that wrote nothing could not pass
// for device 0.
int current_device()
{
    int device = -1;
    EXPECT_EQ(hipGetDevice(&device), hipSuccess);
    return device;
}

TEST(HipGuard, ConstructibleForDeviceZero)
{
    {
        HIPGuardMasqueradingAsCUDA guard(0);
        EXPECT_EQ(current_device(), 0);
        EXPECT_EQ(guard.original_index(), 0);
        EXPECT_EQ(guard.current_index(), 0);
    }
    // The inner scope has ended the guard, so this reads the device its destructor left behind.
    EXPECT_EQ(current_device(), 0);
}

TEST(HipGuard, AcceptsTheDevicesOfGpuTensors)
{
    // A device built without an index carries -1, which c10 reads as "the current one"; the guard
    // must still report 0.
    for (const c10::Device device :
         {c10::Device(c10::kCPU), c10::Device(c10::kCUDA, 0), c10::Device(c10::kCUDA)}) {
        HIPGuardMasqueradingAsCUDA guard(device);
        EXPECT_EQ(guard.current_index(), 0) << device;
    }
}

TEST(HipGuard, RefusesOtherDevices)
{
    EXPECT_THROW(HIPGuardMasqueradingAsCUDA(c10::Device(c10::kMeta)), c10::Error);
    // With one device, index 1 is out of range and fails as a HIP error, while the Meta type above
    // is refused by its type. The pending error must be gone afterwards, or a later check on this
    // thread could report it.
    EXPECT_THROW(HIPGuardMasqueradingAsCUDA(static_cast<c10::DeviceIndex>(1)), c10::HIPError);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST(OptionalHipGuard, EmptyUntilGivenADevice)
{
    OptionalHIPGuardMasqueradingAsCUDA guard;
    EXPECT_FALSE(guard.original_index().has_value());
    guard.set_device(c10::Device(c10::kCPU));
    EXPECT_EQ(guard.original_index(), c10::optional<c10::DeviceIndex>(0));
    EXPECT_EQ(guard.current_index(), c10::optional<c10::DeviceIndex>(0));
    // After reset the guard is as empty as a default-built one, so its index is nullopt and not 0.
    guard.reset();
    EXPECT_FALSE(guard.current_index().has_value());
}

TEST(OptionalHipGuard, TakesAnOptionalDevice)
{
    OptionalHIPGuardMasqueradingAsCUDA empty{c10::optional<c10::Device>()};
    EXPECT_FALSE(empty.current_index().has_value());
    OptionalHIPGuardMasqueradingAsCUDA given{c10::optional<c10::Device>(c10::Device(c10::kCPU))};
    EXPECT_EQ(given.current_index(), c10::optional<c10::DeviceIndex>(0));
    // Built from an index instead of a device, and named through at::hip, so both namespaces must
    // offer the class.
    at::hip::OptionalHIPGuardMasqueradingAsCUDA by_index{c10::optional<c10::DeviceIndex>(0)};
    EXPECT_EQ(by_index.current_index(), c10::optional<c10::DeviceIndex>(0));
}

}  // namespace
