// Memory rules: alignment, null and failed allocations, copies and fills.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <hostgpu_testing.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Allocate = hipError_t (*)(void**, size_t);
hipError_t host_malloc(void** p, size_t n) { return hipHostMalloc(p, n, hipHostMallocDefault); }

struct Allocator {
    const char* name;
    Allocate allocate;
    hipError_t (*release)(void*);
};

class Allocation : public ::testing::TestWithParam<Allocator> {};

TEST_P(Allocation, Is256ByteAlignedAndUsable)
{
    const Allocator a = GetParam();
    for (size_t size :
         {size_t{1}, size_t{3}, size_t{255}, size_t{256}, size_t{4097}, size_t{1} << 20}) {
        void* p = nullptr;
        ASSERT_EQ(a.allocate(&p, size), hipSuccess);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << size;
        std::memset(p, 0x5A, size);
        EXPECT_EQ(a.release(p), hipSuccess);
    }
}

TEST_P(Allocation, FailureGivesOutOfMemoryAndNull)
{
    const Allocator a = GetParam();
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(a.allocate(&p, size_t{1} << 62), hipErrorOutOfMemory);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
}

TEST_P(Allocation, NullFreeSucceedsAndForeignPointersAreRefused)
{
    const Allocator a = GetParam();
    EXPECT_EQ(a.release(nullptr), hipSuccess);
    int local = 0;
    EXPECT_EQ(a.release(&local), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    EXPECT_EQ(a.allocate(nullptr, 16), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// Each kind of memory is freed by its own call: hipHostFree refuses device
// memory and hipFree refuses pinned host memory, and the memory stays usable.
TEST(Allocation, EachFreeRefusesTheOtherKind)
{
    void* device = nullptr;
    void* pinned = nullptr;
    ASSERT_EQ(hipMalloc(&device, 64), hipSuccess);
    ASSERT_EQ(hipHostMalloc(&pinned, 64, hipHostMallocDefault), hipSuccess);
    EXPECT_EQ(hipHostFree(device), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    EXPECT_EQ(hipFree(pinned), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    EXPECT_EQ(hipMemset(device, 1, 64), hipSuccess);
    EXPECT_EQ(hipMemset(pinned, 1, 64), hipSuccess);
    EXPECT_EQ(hipFree(device), hipSuccess);
    EXPECT_EQ(hipHostFree(pinned), hipSuccess);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Allocation,
                         ::testing::Values(Allocator{"device", &hipMalloc, &hipFree},
                                           Allocator{"host", &host_malloc, &hipHostFree}),
                         [](const ::testing::TestParamInfo<Allocator>& i) {
                             return std::string(i.param.name);
                         });

// hipMemGetInfo describes the same device as hipGetDeviceProperties: its
// total is the device's memory, and no more than that is ever free.
TEST(Memory, InfoDescribesTheDevice)
{
    hipDeviceProp_t prop;
    ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(hipMemGetInfo(&free_bytes, &total_bytes), hipSuccess);
    EXPECT_EQ(total_bytes, prop.totalGlobalMem);
    EXPECT_LE(free_bytes, total_bytes);
    EXPECT_GT(free_bytes, 0u);
    EXPECT_EQ(hipMemGetInfo(nullptr, &total_bytes), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST(Memory, PoisonedDeviceMemoryStartsAsAllOnes)
{
    hostgpu::testing::set_poison_device_memory(true);
    void* p = nullptr;
    ASSERT_EQ(hipMalloc(&p, 1000), hipSuccess);
    hostgpu::testing::set_poison_device_memory(false);
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bytes[i], 0xFF);
    EXPECT_EQ(hipFree(p), hipSuccess);
}

class Copies : public ::testing::TestWithParam<hipMemcpyKind> {};

TEST_P(Copies, EveryKindCopies)
{
    std::vector<unsigned char> src(1000), dst(1000, 0);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(hipMemcpy(dst.data(), src.data(), 999, GetParam()), hipSuccess);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 999, dst.begin()));
    EXPECT_EQ(dst[999], 0);
    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_EQ(hipMemcpyAsync(dst.data(), src.data(), 1000, GetParam(), nullptr), hipSuccess);
    EXPECT_EQ(src, dst);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Copies,
                         ::testing::Values(hipMemcpyHostToHost, hipMemcpyHostToDevice,
                                           hipMemcpyDeviceToHost, hipMemcpyDeviceToDevice,
                                           hipMemcpyDefault));

TEST(Copies, BadArgumentsAreRefused)
{
    char a[4] = {1, 2, 3, 4}, b[4] = {};
    EXPECT_EQ(hipMemcpy(b, a, 4, static_cast<hipMemcpyKind>(7)), hipErrorInvalidMemcpyDirection);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidMemcpyDirection);
    EXPECT_EQ(hipMemcpy(nullptr, a, 4, hipMemcpyDefault), hipErrorInvalidValue);
    EXPECT_EQ(hipMemcpy(b, nullptr, 4, hipMemcpyDefault), hipErrorInvalidValue);
    EXPECT_EQ(hipMemcpy(nullptr, nullptr, 0, hipMemcpyDefault), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST(Fills, SetEveryByteToTheLowByteOfTheValue)
{
    std::vector<unsigned char> buf(300, 0);
    ASSERT_EQ(hipMemset(buf.data() + 1, 0x1AB, 298), hipSuccess);
    EXPECT_EQ(buf[0], 0);
    for (int i = 1; i < 299; ++i) ASSERT_EQ(buf[i], 0xAB);
    EXPECT_EQ(buf[299], 0);
    ASSERT_EQ(hipMemsetAsync(buf.data(), 3, 300, nullptr), hipSuccess);
    for (unsigned char c : buf) ASSERT_EQ(c, 3);
    EXPECT_EQ(hipMemset(nullptr, 0, 4), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

}  // namespace
