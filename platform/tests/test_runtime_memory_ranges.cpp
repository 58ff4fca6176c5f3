// Copies and fills that touch an allocation of the runtime must stay inside
// it: one that runs past its end is refused with hipErrorInvalidValue and
// changes nothing, where on the host it would silently overwrite a neighbour.
// Memory the runtime did not allocate (a tensor's host storage) is unchecked.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Size of the allocation whose end is tested; the limits in the case table are built on it.
constexpr size_t kAllocation = 256;
// No case asks for more than this many bytes, so the host buffer is large enough for each call and
// only the allocation's end can be overrun.
constexpr size_t kHost = 1024;

// The allocation and a host buffer, each byte stamped with its own offset
// (plus a per-buffer tag), so any byte that a refused call touched shows.
struct Buffers {
    // Not freed by this struct: the test must release it with the call that matches the allocate
    // function given to the constructor.
    unsigned char* device = nullptr;
    std::vector<unsigned char> host = std::vector<unsigned char>(kHost);

    // Allocates with the given function and stamps both buffers through plain host writes, so the
    // state before the call under test is fully known.
    Buffers(hipError_t (*allocate)(void**, size_t))
    {
        EXPECT_EQ(allocate(reinterpret_cast<void**>(&device), kAllocation), hipSuccess);
        for (size_t i = 0; i < kAllocation; ++i) device[i] = stamp(i, 0x40);
        for (size_t i = 0; i < kHost; ++i) host[i] = stamp(i, 0x80);
    }
    // Keeps the low byte of offset * 13, mixed with the tag. Offset 1 gives 0x4D in the allocation
    // and 0x8D in the host buffer. At equal offsets the two always differ, so a copy between them
    // shows.
    static unsigned char stamp(size_t offset, unsigned char tag)
    {
        return static_cast<unsigned char>((offset * 13) ^ tag);
    }
    // Recomputes each stamp instead of keeping a second copy of the data. It reads the allocation,
    // so it must run before the release.
    bool untouched() const
    {
        for (size_t i = 0; i < kAllocation; ++i)
            if (device[i] != stamp(i, 0x40)) return false;
        for (size_t i = 0; i < kHost; ++i)
            if (host[i] != stamp(i, 0x80)) return false;
        return true;
    }
};

// In and out are seen from the allocation: copy_in writes to it and copy_out reads from it.
enum class Call { copy_in, copy_out, copy_in_async, copy_out_async, fill, fill_async };

// Makes one call with the offset applied to the allocation only; the host side starts at its first
// byte. The range checked is thus offset to offset + bytes of the allocation.
hipError_t run(Call call, Buffers& b, size_t offset, size_t bytes)
{
    unsigned char* inside = b.device + offset;
    unsigned char* host = b.host.data();
    switch (call) {
        case Call::copy_in: return hipMemcpy(inside, host, bytes, hipMemcpyHostToDevice);
        case Call::copy_out: return hipMemcpy(host, inside, bytes, hipMemcpyDeviceToHost);
        // The asynchronous copies pass hipMemcpyDefault where the others name a direction, so the
        // range check is tested with both ways of stating the kind.
        case Call::copy_in_async:
            return hipMemcpyAsync(inside, host, bytes, hipMemcpyDefault, nullptr);
        case Call::copy_out_async:
            return hipMemcpyAsync(host, inside, bytes, hipMemcpyDefault, nullptr);
        case Call::fill: return hipMemset(inside, 0, bytes);
        case Call::fill_async: return hipMemsetAsync(inside, 0, bytes, nullptr);
    }
    // Reached only for a value outside the enumerators, and neither branch of the test expects
    // this status.
    return hipErrorUnknown;
}

// A call with its range. The fits field must agree with offset + bytes <= kAllocation, since the
// test does not compute it.
struct RangeCase {
    const char* what;
    Call call;
    size_t offset, bytes;
    bool fits;
};

hipError_t host_malloc(void** p, size_t n) { return hipHostMalloc(p, n, hipHostMallocDefault); }

// An allocation call with its matching free, as the Buffers constructor leaves the release to the
// test.
struct Kind {
    const char* name;
    hipError_t (*allocate)(void**, size_t);
    hipError_t (*release)(void*);
};

// Combines each kind of memory with each range case: 2 kinds and 12 cases give 24 tests.
class Ranges : public ::testing::TestWithParam<std::tuple<Kind, RangeCase>> {};

TEST_P(Ranges, PastTheEndIsRefusedAndTouchesNothing)
{
    const Kind kind = std::get<0>(GetParam());
    const RangeCase c = std::get<1>(GetParam());
    // Nothing may be pending beforehand, because the fitting cases check that the call left no
    // error.
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    Buffers b(kind.allocate);
    const hipError_t status = run(c.call, b, c.offset, c.bytes);
    if (c.fits) {
        EXPECT_EQ(status, hipSuccess);
        EXPECT_EQ(hipGetLastError(), hipSuccess);
    } else {
        EXPECT_EQ(status, hipErrorInvalidValue);
        EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
        // Checked only for refused calls, as a fitting one changes bytes by design. It also
        // catches a copy that stops at the end instead of being refused as a whole.
        EXPECT_TRUE(b.untouched());
    }
    // The allocation is still known to the runtime after a refusal, so its normal free succeeds.
    EXPECT_EQ(kind.release(b.device), hipSuccess);
}

// Offset plus bytes decides each case against 256: 255 + 1 = 256 still fits, while 200 + 57, 1 +
// 256 and 255 + 2 all give 257 and are one byte over. The far case reaches 128 + 1024 = 1152.
const RangeCase kRangeCases[] = {
    {"copy_in_whole", Call::copy_in, 0, kAllocation, true},
    {"copy_in_to_the_last_byte", Call::copy_in, kAllocation - 1, 1, true},
    {"copy_in_one_byte_over", Call::copy_in, 0, kAllocation + 1, false},
    {"copy_in_from_inside_over", Call::copy_in, 200, 57, false},
    {"copy_out_one_byte_over", Call::copy_out, 1, kAllocation, false},
    {"copy_out_far_over", Call::copy_out, 128, kHost, false},
    {"copy_in_async_over", Call::copy_in_async, 8, kAllocation, false},
    {"copy_out_async_whole", Call::copy_out_async, 0, kAllocation, true},
    {"copy_out_async_over", Call::copy_out_async, 0, kAllocation + 8, false},
    {"fill_whole", Call::fill, 0, kAllocation, true},
    {"fill_one_byte_over", Call::fill, 0, kAllocation + 1, false},
    {"fill_async_from_inside_over", Call::fill_async, 255, 2, false},
};

INSTANTIATE_TEST_SUITE_P(
    Calls, Ranges,
    ::testing::Combine(::testing::Values(Kind{"device", &hipMalloc, &hipFree},
                                         Kind{"pinned", &host_malloc, &hipHostFree}),
                       ::testing::ValuesIn(kRangeCases)),
    [](const ::testing::TestParamInfo<Ranges::ParamType>& i) {
        // Joins both names, as in device_copy_in_whole, so the combinations stay unique.
        return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).what;
    });

TEST(Ranges, DeviceToDeviceCopiesCheckBothEnds)
{
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(hipMalloc(&a, 512), hipSuccess);
    ASSERT_EQ(hipMalloc(&b, 256), hipSuccess);
    std::memset(a, 1, 512);
    std::memset(b, 2, 256);
    // Here the destination is too short: 512 bytes into 256. The next call swaps the pointers, so
    // the destination fits and the source is too short.
    EXPECT_EQ(hipMemcpy(b, a, 512, hipMemcpyDeviceToDevice), hipErrorInvalidValue);
    EXPECT_EQ(hipMemcpy(a, b, 512, hipMemcpyDeviceToDevice), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(static_cast<unsigned char*>(a)[i], 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<unsigned char*>(b)[i], 2);
    EXPECT_EQ(hipMemcpy(a, b, 256, hipMemcpyDeviceToDevice), hipSuccess);
    // Index 255 is the last byte copied and 256 the first one kept, which places the end of the
    // copy exactly.
    EXPECT_EQ(static_cast<unsigned char*>(a)[255], 2);
    EXPECT_EQ(static_cast<unsigned char*>(a)[256], 1);
    EXPECT_EQ(hipFree(a), hipSuccess);
    EXPECT_EQ(hipFree(b), hipSuccess);
}

TEST(Ranges, MemoryTheRuntimeDidNotAllocateIsUnchecked)
{
    // These vectors come from the host's own allocator, so the runtime has no recorded size to
    // check against.
    std::vector<unsigned char> src(4096, 7), dst(4096, 0);
    EXPECT_EQ(hipMemcpy(dst.data(), src.data(), dst.size(), hipMemcpyDefault), hipSuccess);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(hipMemset(dst.data(), 9, dst.size()), hipSuccess);
    EXPECT_EQ(dst, std::vector<unsigned char>(4096, 9));
}

}  // namespace
