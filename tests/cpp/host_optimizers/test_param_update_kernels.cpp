// The fp32-to-fp16 and fp16 copy kernels: launch shapes, bounds and rounding.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "launch_log.h"
#include "param_update_kernels.h"

namespace {

// Guard elements hold a NaN, which never compares equal to itself as a float, so checks on them
// have to go through the raw bits.
uint16_t bits(__half h)
{
    uint16_t b;
    std::memcpy(&b, &h, sizeof b);
    return b;
}

__half from_bits(uint16_t b)
{
    __half h;
    std::memcpy(&h, &b, sizeof b);
    return h;
}

const uint16_t c_untouched = 0x7e00;  // a NaN that no copied value produces

// One launch: the element count passed in and the grid width expected for it. The block count is
// the ceiling of units over 1024 but at least 1, so a count of 0 still expects one launch of one
// block.
struct Shape {
    int count;
    unsigned blocks;
};

class FloatToHalf : public ::testing::TestWithParam<Shape> {};

TEST_P(FloatToHalf, WritesCountElementsWithOneBlockPer1024)
{
    const Shape shape = GetParam();
    // The extra source element is finite, so a kernel running one past the count would replace the
    // guard in the destination with an ordinary value.
    std::vector<float> source(shape.count + 1);
    for (int i = 0; i <= shape.count; ++i)
        source[i] = 0.25f * static_cast<float>(i % 1024);  // exact in fp16
    std::vector<__half> destination(shape.count + 1, from_bits(c_untouched));

    const auto log = kernel_test::launches_of(
        [&] { launch_param_update(source.data(), destination.data(), shape.count, nullptr); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, "param_update_kernel");
    EXPECT_EQ(log[0].grid.x, shape.blocks);
    EXPECT_EQ(log[0].block.x, 1024u);
    for (int i = 0; i < shape.count; ++i) EXPECT_EQ(__half2float(destination[i]), source[i]) << i;
    EXPECT_EQ(bits(destination[shape.count]), c_untouched);
}

INSTANTIATE_TEST_SUITE_P(Counts, FloatToHalf,
                         ::testing::Values(Shape{0, 1}, Shape{1, 1}, Shape{7, 1}, Shape{1024, 1},
                                           Shape{1025, 2}, Shape{5000, 5}));

TEST(FloatToHalf, RoundsToNearestEven)
{
    // 1 + 2^-10 is exact; 1 + 2^-11 and 1 + 3 * 2^-11 lie halfway between fp16 values.
    const std::vector<float> source{1.0009765625f, 1.00048828125f, 1.00146484375f, -65504.0f};
    // The first tie lies between 0x3c00 and 0x3c01 and goes down to the even 0x3c00; the second
    // lies between 0x3c01 and 0x3c02 and goes up to 0x3c02. The last is the most negative finite
    // fp16 value.
    const std::vector<uint16_t> expected{0x3c01, 0x3c00, 0x3c02, 0xfbff};
    std::vector<__half> destination(source.size());
    launch_param_update(source.data(), destination.data(), static_cast<int>(source.size()),
                        nullptr);
    for (size_t i = 0; i < source.size(); ++i) EXPECT_EQ(bits(destination[i]), expected[i]) << i;
}

class HalfCopy : public ::testing::TestWithParam<Shape> {};

TEST_P(HalfCopy, CopiesWholeWordsBitForBit)
{
    const Shape shape = GetParam();
    // Two spare elements make room for one whole word past an even count, so an extra word copied
    // would show.
    std::vector<uint16_t> source(shape.count + 2);
    // The sum wraps at 16 bits from i = 1440, and from i = 526 some patterns are NaNs, so the
    // larger counts also show that no float conversion touches the bits.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint16_t>(0x3000 + 37 * i);
    std::vector<__half> destination(shape.count + 2, from_bits(c_untouched));

    const auto log = kernel_test::launches_of([&] {
        launch_param_update_half(reinterpret_cast<const float*>(source.data()), destination.data(),
                                 shape.count, nullptr);
    });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, "param_update_kernel_half");
    EXPECT_EQ(log[0].grid.x, shape.blocks);
    // An odd last element is not copied: 7 gives 3 words, hence 6 elements, and indices 6 to 8
    // must keep the guard.
    const int copied = shape.count / 2 * 2;
    for (int i = 0; i < copied; ++i) EXPECT_EQ(bits(destination[i]), source[i]) << i;
    for (size_t i = copied; i < destination.size(); ++i)
        EXPECT_EQ(bits(destination[i]), c_untouched) << i;
}

// Blocks are counted in 32-bit words, two fp16 values each.
INSTANTIATE_TEST_SUITE_P(Counts, HalfCopy,
                         ::testing::Values(Shape{0, 1}, Shape{7, 1}, Shape{8, 1}, Shape{2048, 1},
                                           Shape{2050, 2}, Shape{9000, 5}));

}  // namespace
