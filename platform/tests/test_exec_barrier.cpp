// Barriers: every thread that has not ended takes part.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <numeric>

class BlockReverse : public ::testing::TestWithParam<int> {};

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

INSTANTIATE_TEST_SUITE_P(Sizes, BlockReverse, ::testing::Values(1, 63, 64, 65, 512, 1000, 1024));

class EarlyExit : public ::testing::TestWithParam<std::pair<int, int>> {};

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
