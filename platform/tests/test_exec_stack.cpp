// Fiber stacks: every waiting thread has a stack of its own, of at least the
// configured size, and a thread that needs more aborts the process with the
// kernel, block and thread named.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <cstdlib>

TEST(FiberStacks, WaitingThreadsKeepTheirOwnStacks)
{
    const int threads = 1024;
    DeviceBuffer<int> d_changed(threads);
    d_changed.fill_bytes(0xFF);
    launch_private_stack(d_changed.get(), threads, 8192);
    expect_launch_ok();
    const std::vector<int> changed = d_changed.download();
    for (int t = 0; t < threads; ++t) ASSERT_EQ(changed[t], 0) << t;
}

TEST(FiberStacksDeathTest, AThreadThatOverflowsItsStackAbortsNamingIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(4 * 64);
    // A few MiB of frames: more than any default stack.
    EXPECT_DEATH(launch_recursion(d_out.get(), 4, 64, 4096, 2, 37),
                 "hostgpu: kernel 'recursion_kernel' in block \\(2,0,0\\): thread \\(37,0,0\\) "
                 "needs more than its [0-9]+ bytes of fiber stack \\(HOSTGPU_FIBER_STACK_KIB sets "
                 "the size\\)");
}

// Stacks of 12 KiB have one guard page below them, stacks of 16 KiB two
// (their colour adds a page, and stacks lie an odd number of pages apart).
class LargeFrameDeathTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LargeFrameDeathTest, CannotStepOverTheGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    // In the child, which reads the setting at its first launch.
    EXPECT_DEATH(
        {
            setenv("HOSTGPU_FIBER_STACK_KIB", GetParam(), 1);
            launch_large_frame(d_out.get(), 1);
        },
        "hostgpu: kernel 'large_frame_kernel' in block \\(0,0,0\\): thread \\(0,0,0\\) "
        "needs more than its [0-9]+ bytes of fiber stack");
}

INSTANTIATE_TEST_SUITE_P(StackKiB, LargeFrameDeathTest, ::testing::Values("12", "16"));

TEST(FiberStacksDeathTest, TheStackSizeComesFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    // In the child, which reads the setting at its first launch: 1 MiB
    // stacks hold 600 KiB of frames.
    EXPECT_EXIT(
        {
            setenv("HOSTGPU_FIBER_STACK_KIB", "1024", 1);
            launch_recursion(d_out.get(), 1, 64, 600, 0, 5);
            int expected = 0;  // each level adds its depth as a char
            for (int level = 0; level <= 600; ++level) expected += static_cast<char>(level);
            const std::vector<int> out = d_out.download();
            std::exit(hipGetLastError() == hipSuccess && out[5] == expected && out[4] == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class GoodStackSizeDeathTest : public ::testing::TestWithParam<const char*> {};

// The smallest and the largest accepted sizes run kernels.
TEST_P(GoodStackSizeDeathTest, IsAccepted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    EXPECT_EXIT(
        {
            setenv("HOSTGPU_FIBER_STACK_KIB", GetParam(), 1);
            launch_recursion(d_out.get(), 1, 64, 1, 0, 0);
            const std::vector<int> out = d_out.download();
            std::exit(hipGetLastError() == hipSuccess && out[0] == 1 && out[63] == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Values, GoodStackSizeDeathTest, ::testing::Values("4", "65536"));

class BadStackSizeDeathTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadStackSizeDeathTest, IsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    EXPECT_DEATH(
        {
            setenv("HOSTGPU_FIBER_STACK_KIB", GetParam(), 1);
            launch_recursion(d_out.get(), 1, 64, 1, 0, 0);
        },
        "HOSTGPU_FIBER_STACK_KIB='.*' is not a whole number of KiB from 4 to 65536");
}

INSTANTIATE_TEST_SUITE_P(Values, BadStackSizeDeathTest,
                         ::testing::Values("3", "65537", "16k", "-8", " 16", "0x10"));
