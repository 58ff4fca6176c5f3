// Memory rules: alignment, null and failed allocations, copies and fills.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <hostgpu_testing.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Allocate = hipError_t (*)(void**, size_t);
// hipHostMalloc takes a third argument for flags, so this wrapper fits it to the Allocate
// signature that hipMalloc already has.
hipError_t host_malloc(void** p, size_t n) { return hipHostMalloc(p, n, hipHostMallocDefault); }

// Pairs an allocation call with the free call that accepts its memory. The two must match, because
// each free refuses the other kind.
struct Allocator {
    const char* name;
    Allocate allocate;
    hipError_t (*release)(void*);
};

// Runs each TEST_P below once for device memory and once for pinned host memory.
class Allocation : public ::testing::TestWithParam<Allocator> {};

TEST_P(Allocation, Is256ByteAlignedAndUsable)
{
    const Allocator a = GetParam();
    // The sizes lie on and around the 256-byte step, with 4097 just past 4096 and 1 MiB as a
    // larger block. A request of 1 byte must still start at a multiple of 256.
    for (size_t size :
         {size_t{1}, size_t{3}, size_t{255}, size_t{256}, size_t{4097}, size_t{1} << 20}) {
        void* p = nullptr;
        ASSERT_EQ(a.allocate(&p, size), hipSuccess);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << size;
        // Writes through the returned pointer from the host, up to the last byte asked for, for
        // both kinds of memory.
        std::memset(p, 0x5A, size);
        EXPECT_EQ(a.release(p), hipSuccess);
    }
}

TEST_P(Allocation, FailureGivesOutOfMemoryAndNull)
{
    const Allocator a = GetParam();
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    // Starts as a non-null dummy, so the null expected below must have been written by the failing
    // call.
    void* p = reinterpret_cast<void*>(1);
    // 2^62 bytes is 4 EiB, a request that no host or device can satisfy.
    EXPECT_EQ(a.allocate(&p, size_t{1} << 62), hipErrorOutOfMemory);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
}

TEST_P(Allocation, NullFreeSucceedsAndForeignPointersAreRefused)
{
    const Allocator a = GetParam();
    EXPECT_EQ(a.release(nullptr), hipSuccess);
    // The address of a local variable is a valid pointer that neither allocator returned.
    int local = 0;
    EXPECT_EQ(a.release(&local), hipErrorInvalidValue);
    // Reading the error here empties it, so the check at the end can only see the refusal of the
    // null output pointer.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    EXPECT_EQ(a.allocate(nullptr, 16), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST_P(Allocation, OfZeroBytesGivesNull)
{
    const Allocator a = GetParam();
    // The dummy shows that a zero-byte request succeeds by storing null, not by leaving the
    // pointer alone.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(a.allocate(&p, 0), hipSuccess);
    EXPECT_EQ(p, nullptr);
    // The null result can go back to the matching free like any other allocation, so callers need
    // no special case for size zero.
    EXPECT_EQ(a.release(p), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// A flag combination with the status it must give. The same value is expected as the pending
// error, since hipSuccess stands for none.
struct PinnedFlags {
    unsigned int flags;
    hipError_t expected;
};

// hipHostMalloc takes the portable and mapped flags; any other bit is refused
// with a null pointer and the pending error.
TEST(Allocation, PinnedMemoryFlags)
{
    // The last row joins a valid flag with an unknown bit: the valid one does not excuse the
    // other.
    const PinnedFlags cases[] = {
        {hipHostMallocDefault, hipSuccess},
        {hipHostMallocPortable, hipSuccess},
        {hipHostMallocMapped, hipSuccess},
        {hipHostMallocPortable | hipHostMallocMapped, hipSuccess},
        {0x100, hipErrorInvalidValue},
        {hipHostMallocMapped | 0x100, hipErrorInvalidValue},
    };
    for (const PinnedFlags& c : cases) {
        // Holds in each round because the previous round read its error, which emptied it again.
        ASSERT_EQ(hipGetLastError(), hipSuccess);
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(hipHostMalloc(&p, 512, c.flags), c.expected) << c.flags;
        EXPECT_EQ(hipGetLastError(), c.expected) << c.flags;
        if (c.expected == hipSuccess) {
            ASSERT_NE(p, nullptr);
            std::memset(p, 1, 512);
            EXPECT_EQ(hipHostFree(p), hipSuccess);
        } else {
            EXPECT_EQ(p, nullptr) << c.flags;
        }
    }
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
    // Each refusal is read at once, so the second check cannot pass on the error left by the
    // first.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    EXPECT_EQ(hipFree(pinned), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    // The fills and the matching frees below still succeed, which shows that a refused free did
    // not release the allocation.
    EXPECT_EQ(hipMemset(device, 1, 64), hipSuccess);
    EXPECT_EQ(hipMemset(pinned, 1, 64), hipSuccess);
    EXPECT_EQ(hipFree(device), hipSuccess);
    EXPECT_EQ(hipHostFree(pinned), hipSuccess);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Allocation,
                         ::testing::Values(Allocator{"device", &hipMalloc, &hipFree},
                                           Allocator{"host", &host_malloc, &hipHostFree}),
                         [](const ::testing::TestParamInfo<Allocator>& i) {
                             // The name replaces the numeric index in the test's full name, as in
                             // Kinds/Allocation.OfZeroBytesGivesNull/device. It must be unique
                             // among the values and hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// A request beyond the device's memory fails at once, whatever the host
// could still give.
TEST(Allocation, BeyondTheDevicesMemoryFailsAtOnce)
{
    hipDeviceProp_t prop;
    ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
    void* p = reinterpret_cast<void*>(1);
    // One byte more than the reported total is the smallest request that cannot fit, so this
    // checks the exact limit.
    EXPECT_EQ(hipMalloc(&p, prop.totalGlobalMem + 1), hipErrorOutOfMemory);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
}

// hipMemGetInfo describes the same device as hipGetDeviceProperties: its
// total is the device's memory, and no more than that is ever free.
TEST(Memory, InfoDescribesTheDevice)
{
    hipDeviceProp_t prop;
    ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(hipMemGetInfo(&free_bytes, &total_bytes), hipSuccess);
    EXPECT_EQ(total_bytes, prop.totalGlobalMem);
    // Free memory is only bounded, between one byte and the total, because its amount depends on
    // what is allocated at the time.
    EXPECT_LE(free_bytes, total_bytes);
    EXPECT_GT(free_bytes, 0u);
    // A null first output pointer is refused even though the second one is valid.
    EXPECT_EQ(hipMemGetInfo(nullptr, &total_bytes), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST(Memory, PoisonedDeviceMemoryStartsAsAllOnes)
{
    hostgpu::testing::set_poison_device_memory(true);
    void* p = nullptr;
    ASSERT_EQ(hipMalloc(&p, 1000), hipSuccess);
    // Poisoning happens during the allocation, so the setting can go off before the bytes are
    // read. Each byte check may end the test early, and by then the setting is already back.
    hostgpu::testing::set_poison_device_memory(false);
    const auto* bytes = static_cast<const unsigned char*>(p);
    // With all bits set, a 32-bit signed integer reads as -1 and a float as NaN, so use of
    // uninitialized device memory tends to show in results.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bytes[i], 0xFF);
    EXPECT_EQ(hipFree(p), hipSuccess);
}

// Poisoning applies to device memory only: pinned host memory stays as the
// host allocator gives it (fresh pages read zero and are not touched).
TEST(Memory, PoisoningLeavesPinnedHostMemoryAlone)
{
    // 64 MiB is 67108864 bytes. A small request could be served from reused heap memory that still
    // holds old bytes, where zeros cannot be expected.
    const size_t bytes = size_t{64} << 20;
    hostgpu::testing::set_poison_device_memory(true);
    void* p = nullptr;
    // The status is kept and asserted only after poisoning is off again, because a failing ASSERT
    // leaves the test at once.
    const hipError_t status = hipHostMalloc(&p, bytes, hipHostMallocDefault);
    hostgpu::testing::set_poison_device_memory(false);
    ASSERT_EQ(status, hipSuccess);
    const auto* b = static_cast<const unsigned char*>(p);
    // Samples the bytes at 1 MiB, at 32 MiB and at the very end instead of reading the whole
    // block.
    for (size_t offset : {size_t{1} << 20, bytes / 2, bytes - 1}) EXPECT_EQ(b[offset], 0) << offset;
    EXPECT_EQ(hipHostFree(p), hipSuccess);
}

// A value for the environment variable and whether poisoning must be on with it.
struct PoisonSetting {
    const char* value;
    bool on;
};

class PoisonSettingDeathTest : public ::testing::TestWithParam<PoisonSetting> {};

// In a child process, which reads HOSTGPU_POISON_MALLOC at its first use of
// the setting: only "1" turns poisoning on.
TEST_P(PoisonSettingDeathTest, OnlyOneTurnsItOn)
{
    // The threadsafe style runs the test binary anew for the child, so the setting has not been
    // read there yet. A plain fork would inherit whatever this process has already read or set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const PoisonSetting c = GetParam();
    // The child does the comparison itself and reports it through its exit code, 0 for a match,
    // since nothing else it computes reaches the parent.
    EXPECT_EXIT(
        {
            setenv("HOSTGPU_POISON_MALLOC", c.value, 1);
            std::exit(hostgpu::testing::poison_device_memory() == c.on ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The value 10 begins with 1 and is a non-zero number, so a test of the first character or a
// numeric conversion would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(Values, PoisonSettingDeathTest,
                         ::testing::Values(PoisonSetting{"1", true}, PoisonSetting{"0", false},
                                           PoisonSetting{"", false}, PoisonSetting{"yes", false},
                                           PoisonSetting{"10", false}));

// The parameter is the copy kind. The buffers are host vectors for all kinds, so a kind named for
// device memory must also accept plain host pointers.
class Copies : public ::testing::TestWithParam<hipMemcpyKind> {};

TEST_P(Copies, EveryKindCopies)
{
    std::vector<unsigned char> src(1000), dst(1000, 0);
    // The step 7 is odd, so 256 successive bytes all differ and a shifted copy shows. Index 37
    // gives 259, which is stored as 3.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
    // Copies one byte less than the buffers hold. The last source byte is 999 * 7 = 6993, stored
    // as 81, so copying it too would change the zero in dst[999].
    ASSERT_EQ(hipMemcpy(dst.data(), src.data(), 999, GetParam()), hipSuccess);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 999, dst.begin()));
    EXPECT_EQ(dst[999], 0);
    // Clears the first result, so the comparison below can only pass through the asynchronous
    // copy.
    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_EQ(hipMemcpyAsync(dst.data(), src.data(), 1000, GetParam(), nullptr), hipSuccess);
    // Compared without a synchronize, so the asynchronous copy must be complete when the call
    // returns.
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
    // Empties the error, so the final check sees only the null-pointer refusals.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidMemcpyDirection);
    EXPECT_EQ(hipMemcpy(nullptr, a, 4, hipMemcpyDefault), hipErrorInvalidValue);
    EXPECT_EQ(hipMemcpy(b, nullptr, 4, hipMemcpyDefault), hipErrorInvalidValue);
    // With zero bytes both null pointers are accepted. Success leaves the earlier
    // hipErrorInvalidValue pending for the check below.
    EXPECT_EQ(hipMemcpy(nullptr, nullptr, 0, hipMemcpyDefault), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// Nothing to copy or fill needs no memory; a copy still needs a valid kind
// and an asynchronous one a valid stream, and a refused copy writes nothing.
TEST(Copies, ZeroBytesAndStreams)
{
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(hipMemset(nullptr, 0, 0), hipSuccess);
    EXPECT_EQ(hipMemsetAsync(nullptr, 0, 0, nullptr), hipSuccess);
    EXPECT_EQ(hipMemcpyAsync(nullptr, nullptr, 0, hipMemcpyDefault, nullptr), hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    // The handle value is kept after its stream is destroyed and then passed as an invalid stream.
    hipStream_t gone = nullptr;
    ASSERT_EQ(hipStreamCreate(&gone), hipSuccess);
    ASSERT_EQ(hipStreamDestroy(gone), hipSuccess);
    char a[4] = {1, 2, 3, 4}, b[4] = {};
    EXPECT_EQ(hipMemcpyAsync(b, a, 4, hipMemcpyHostToHost, gone), hipErrorInvalidHandle);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
    EXPECT_EQ(hipMemsetAsync(b, 9, 4, gone), hipErrorInvalidHandle);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
    // One loop covers both refusals: the copy would have left 1 to 4 here and the fill would have
    // left 9.
    for (char c : b) EXPECT_EQ(c, 0);
}

TEST(Fills, SetEveryByteToTheLowByteOfTheValue)
{
    std::vector<unsigned char> buf(300, 0);
    // 0x1AB is 427, and its low byte is 0xAB. The fill covers indexes 1 to 298, so the first and
    // last bytes stay zero as guards on both sides.
    ASSERT_EQ(hipMemset(buf.data() + 1, 0x1AB, 298), hipSuccess);
    EXPECT_EQ(buf[0], 0);
    for (int i = 1; i < 299; ++i) ASSERT_EQ(buf[i], 0xAB);
    EXPECT_EQ(buf[299], 0);
    ASSERT_EQ(hipMemsetAsync(buf.data(), 3, 300, nullptr), hipSuccess);
    for (unsigned char c : buf) ASSERT_EQ(c, 3);
    // Null is refused here because there are 4 bytes to fill; with zero bytes it is accepted.
    EXPECT_EQ(hipMemset(nullptr, 0, 4), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

}  // namespace
