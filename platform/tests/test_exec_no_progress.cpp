// A block that can no longer progress aborts with the kernel, block and
// threads named, instead of hanging.
#include <string>

#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

// Runs kernels that cannot finish or that break a rule, and matches the message with which the
// process aborts. Each bad launch or call happens in the child process of a death test, so the
// abort does not end the test program. The cases are lanes of one wavefront stopped at different
// operations, synchronisation outside a kernel, bad shuffle widths and a launch from within a
// kernel.
TEST(NoProgressDeathTest, LanesAtDifferentWavefrontOperationsAbort)
{
    // The threadsafe style runs the test binary afresh for the child instead of continuing after a
    // bare fork, which would carry over only the calling thread and could leave locks held by the
    // others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    EXPECT_DEATH(
        launch_divergent_shuffles(d_out.get()),
        "kernel 'divergent_shuffles_kernel' in block \\(0,0,0\\): cannot progress: lanes of one "
        "wavefront wait at different wavefront operations(.|\n)*thread \\(0,0,0\\) waits at __shfl "
        "width 64(.|\n)*"
        "thread \\(32,0,0\\) waits at __shfl_xor width 64");
}

// Lanes whose operations differ only in where they are called, or only in
// their width, cannot exchange either.
TEST(NoProgressDeathTest, LanesAtOneOperationOfTwoSitesOrWidthsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    // Each lane is reported at its own line.
    EXPECT_DEATH(launch_shuffles_at_two_lines(d_out.get()),
                 "kernel 'shuffles_at_two_lines_kernel' in block \\(0,0,0\\): cannot progress: "
                 "lanes of one wavefront wait at different wavefront operations(.|\n)*"
                 "thread \\(0,0,0\\) waits at __shfl_xor width 64 \\(.*exec_wavefront.hip:" +
                     std::to_string(kTwoShuffleLines[0]) +
                     "\\)(.|\n)*"
                     "thread \\(32,0,0\\) waits at __shfl_xor width 64 \\(.*exec_wavefront.hip:" +
                     std::to_string(kTwoShuffleLines[1]) + "\\)");
    // Both halves call the same operation here and only the width differs, 64 against 32, so the
    // width must be part of what lanes are matched by.
    EXPECT_DEATH(launch_shuffles_of_two_widths(d_out.get()),
                 "kernel 'shuffles_of_two_widths_kernel' in block \\(0,0,0\\): cannot progress: "
                 "lanes of one wavefront wait at different wavefront operations(.|\n)*"
                 "thread \\(0,0,0\\) waits at __shfl_xor width 64(.|\n)*"
                 "thread \\(32,0,0\\) waits at __shfl_xor width 32");
}

TEST(NoProgressDeathTest, SynchronisationOutsideAKernelAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // These calls are made directly on the host thread with no launch around them, so there is no
    // kernel or block for the message to name.
    EXPECT_DEATH(__syncthreads(), "__syncthreads called outside a kernel");
    EXPECT_DEATH(__shfl(1, 0), "a wavefront operation called outside a kernel");
}

namespace {

__global__ void bad_width_kernel(int* out, int width) { out[threadIdx.x] = __shfl(1, 0, width); }

// Lanes below 16 and lanes 16 to 47 reach different shuffles; the rest of
// the wavefront waits at a barrier.
__global__ void divergent_beside_barrier_kernel(int* out)
{
    // In a block of 64 this splits one wavefront three ways: lanes 0 to 15 at __shfl, 16 to 47 at
    // __shfl_xor and 48 to 63 at the barrier. The barrier cannot release its 16 lanes, because the
    // other 48 are still running and never reach it.
    const int t = threadIdx.x;
    if (t >= 48) {
        __syncthreads();
        out[t] = 0;
        return;
    }
    out[t] = t < 16 ? __shfl(t, 0) : __shfl_xor(t, 1);
}

// Does nothing, so the abort can only come from the attempt to launch it.
__global__ void inner_kernel() {}

__global__ void launching_kernel() { hipLaunchKernelGGL(inner_kernel, dim3(1), dim3(1), 0, 0); }

}  // namespace

// The report names every waiting thread of the wavefront, those at the
// barrier too.
TEST(NoProgressDeathTest, TheReportNamesLanesWaitingAtABarrier)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    // The pattern picks the lanes at the edges of each group: 15 and 16 where the shuffles change,
    // 47 and 48 where the barrier begins, and 63 as the last.
    EXPECT_DEATH(
        hipLaunchKernelGGL(divergent_beside_barrier_kernel, dim3(1), dim3(64), 0, 0, d_out.get()),
        "kernel 'divergent_beside_barrier_kernel' in block \\(0,0,0\\): cannot progress: lanes "
        "of one wavefront wait at different wavefront operations(.|\n)*"
        "thread \\(15,0,0\\) waits at __shfl width 64(.|\n)*"
        "thread \\(16,0,0\\) waits at __shfl_xor width 64(.|\n)*"
        "thread \\(47,0,0\\) waits at __shfl_xor width 64 .*\n"
        "  thread \\(48,0,0\\) waits at __syncthreads\n(.|\n)*"
        "thread \\(63,0,0\\) waits at __syncthreads");
}

class BadWidthDeathTest : public ::testing::TestWithParam<int> {};

// The width reaches the kernel as an ordinary argument, so it can only be checked while the kernel
// runs.
TEST_P(BadWidthDeathTest, WidthMustBeAPowerOfTwoUpTo64)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBuffer<int> d_out(64);
    EXPECT_DEATH(
        hipLaunchKernelGGL(bad_width_kernel, dim3(1), dim3(64), 0, 0, d_out.get(), GetParam()),
        "kernel 'bad_width_kernel' in block \\(0,0,0\\): a wavefront operation's width must "
        "be a power of two up to 64");
}

// 0, 3 and 48 are not powers of two, 128 is one but exceeds 64, and -64 has a valid size with the
// wrong sign.
INSTANTIATE_TEST_SUITE_P(Widths, BadWidthDeathTest, ::testing::Values(0, 3, 48, 128, -64));

TEST(NoProgressDeathTest, KernelsCannotLaunchKernels)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message names the kernel being launched, not the one that launches it.
    EXPECT_DEATH(hipLaunchKernelGGL(launching_kernel, dim3(1), dim3(1), 0, 0),
                 "kernel 'inner_kernel' launched from inside a kernel");
}
