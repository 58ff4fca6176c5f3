// Barriers: every thread that has not ended takes part.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <climits>
#include <numeric>

namespace {

// Threads t >= live end at once; the others meet at three counted barriers,
// with the predicate `true_value` where t % modulus == 0 and 0 elsewhere.
__global__ void reductions_after_exits_kernel(int* out, int live, int modulus, int true_value)
{
    const int t = threadIdx.x;
    // Threads that end here never arrive at a barrier, so the three below must complete with
    // `live` threads. Their slots in `out` stay as the host filled them.
    if (t >= live) return;
    const int pred = t % modulus == 0 ? true_value : 0;
    // Every remaining thread makes the same three calls in the same order, so each barrier reduces
    // one set of predicates. All results are held in locals and written after the last barrier.
    const int count = __syncthreads_count(pred);
    const int all = __syncthreads_and(pred);
    const int any = __syncthreads_or(pred);
    out[3 * t + 0] = count;
    out[3 * t + 1] = all;
    out[3 * t + 2] = any;
}

// `live` runs from 1 to `threads`, and `modulus` must not be 0 because both the kernel and the
// host divide by it.
struct ExitCase {
    int threads;
    int live;
    int modulus;
    int true_value;
};

class ReductionsAfterExits : public ::testing::TestWithParam<ExitCase> {};

// Counted barriers reduce over the threads that reach them (those that ended
// count neither as true nor as false), and any non-zero predicate is true.
TEST_P(ReductionsAfterExits, CountOnlyTheThreadsThatRemain)
{
    const ExitCase c = GetParam();
    DeviceBuffer<int> d_out(3 * c.threads);
    // The kernel leaves the slots of ended threads unwritten, so the zeros the checks expect there
    // come from this fill.
    d_out.fill_bytes(0);
    hipLaunchKernelGGL(reductions_after_exits_kernel, dim3(1), dim3(c.threads), 0, 0, d_out.get(),
                       c.live, c.modulus, c.true_value);
    expect_launch_ok();
    int count = 0;
    // Counts the multiples of `modulus` below `live`, not below `threads`: with 100 threads, 33
    // live and modulus 2, threads 0, 2, ... 32 give 17.
    for (int t = 0; t < c.live; ++t) count += t % c.modulus == 0;
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < c.threads; ++t) {
        const bool live = t < c.live;
        ASSERT_EQ(out[3 * t + 0], live ? count : 0) << t;
        // The "and" result is 1 only when every live thread had a true predicate. For {130, 65,
        // 70} only thread 0 qualifies, so the count is 1, "and" is 0 and "or" is 1.
        ASSERT_EQ(out[3 * t + 1], live && count == c.live ? 1 : 0) << t;
        ASSERT_EQ(out[3 * t + 2], live && count > 0 ? 1 : 0) << t;
    }
}

// The true values 256, 1 << 16 and INT_MIN have a zero low byte, and -1 is negative. A reduction
// that narrowed the predicate to a byte, summed it or tested for > 0 would fail on some of them.
INSTANTIATE_TEST_SUITE_P(Shapes, ReductionsAfterExits,
                         ::testing::Values(ExitCase{1024, 700, 1, 1}, ExitCase{1024, 1, 1, 1},
                                           ExitCase{256, 64, 1, 1}, ExitCase{100, 33, 2, 1},
                                           ExitCase{130, 65, 70, 1}, ExitCase{64, 63, 1000, 1},
                                           ExitCase{64, 64, 3, 256}, ExitCase{200, 150, 1, -1},
                                           ExitCase{96, 96, 2, INT_MIN},
                                           ExitCase{128, 100, 5, 1 << 16}));

}  // namespace

class BlockReverse : public ::testing::TestWithParam<int> {};

// The input counts up through all blocks, so every element is distinct and one taken from the
// wrong block or thread shows. The largest value, 37 * 1024 - 1 = 37887, is exact in a float.
TEST_P(BlockReverse, ReversesEveryBlockThroughGroupMemory)
{
    const int threads = GetParam();
    const int blocks = 37;
    std::vector<float> in(blocks * threads);
    std::iota(in.begin(), in.end(), 0.0f);
    DeviceBuffer<float> d_in(in), d_out(in.size());
    launch_block_reverse(d_in.get(), d_out.get(), blocks, threads);
    expect_launch_ok();
    const std::vector<float> out = d_out.download();
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < threads; ++t)
            ASSERT_EQ(out[b * threads + t], in[b * threads + threads - 1 - t]);
}

// Sizes lie on and beside multiples of the 64-lane wavefront (64, and 960 = 15 * 64), so the last
// wavefront is full, one short or holds a single thread. 1024 is the largest block a launch
// accepts.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockReverse,
                         ::testing::Values(1, 63, 64, 65, 512, 959, 960, 961, 1000, 1023, 1024));

class EarlyExit : public ::testing::TestWithParam<std::pair<int, int>> {};

// Each live thread expects its right neighbour's index among the live ones, plus 1000. With 33
// live, thread 32 wraps to 0 and expects 1000, which the offset keeps distinct from the 0 of an
// ended thread.
TEST_P(EarlyExit, BarriersCompleteWithTheThreadsThatRemain)
{
    const int threads = GetParam().first;
    const int live = GetParam().second;
    DeviceBuffer<int> d_out(threads);
    d_out.fill_bytes(0);
    launch_barrier_early_exit(d_out.get(), threads, live);
    expect_launch_ok();
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < threads; ++t) ASSERT_EQ(out[t], t < live ? (t + 1) % live + 1000 : 0) << t;
}

INSTANTIATE_TEST_SUITE_P(Shapes, EarlyExit,
                         ::testing::Values(std::make_pair(1024, 1024), std::make_pair(1024, 1),
                                           std::make_pair(1024, 700), std::make_pair(256, 64),
                                           std::make_pair(100, 33)));

class BarrierReductions : public ::testing::TestWithParam<std::pair<int, int>> {};

// Here no thread is told to end early, so the count covers the whole block: 1024 threads with
// modulus 3 give 342. With 64 threads and modulus 100 only thread 0 is true, which gives 1, 0, 1.
TEST_P(BarrierReductions, CountAndOr)
{
    const int threads = GetParam().first;
    const int modulus = GetParam().second;
    DeviceBuffer<int> d_out(3);
    launch_syncthreads_reductions(d_out.get(), threads, modulus);
    expect_launch_ok();
    const std::vector<int> out = d_out.download();
    int count = 0;
    for (int t = 0; t < threads; ++t) count += t % modulus == 0;
    EXPECT_EQ(out[0], count);
    EXPECT_EQ(out[1], count == threads ? 1 : 0);
    EXPECT_EQ(out[2], count > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Predicates, BarrierReductions,
                         ::testing::Values(std::make_pair(1024, 1), std::make_pair(1024, 3),
                                           std::make_pair(77, 5), std::make_pair(1, 1),
                                           std::make_pair(64, 100)));
