// Group memory belongs to its block, and dynamic group memory starts poisoned.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <numeric>

// Launches kernels that use group memory in many blocks and checks on the host what each block
// reported. The static case expects a 1 from every one of 600 blocks; the dynamic case expects a
// poison flag per block and that block's data reversed.
TEST(GroupMemory, BlocksRunningInParallelNeverSeeEachOthers)
{
    const int blocks = 600;
    DeviceBuffer<int> d_ok(blocks);
    d_ok.fill_bytes(0);
    launch_group_memory_isolation(d_ok.get(), blocks);
    expect_launch_ok();
    const std::vector<int> ok = d_ok.download();
    for (int b = 0; b < blocks; ++b) ASSERT_EQ(ok[b], 1) << b;
}

class DynamicGroupMemory : public ::testing::TestWithParam<int> {};

TEST_P(DynamicGroupMemory, StartsPoisonedAndHoldsTheBlocksData)
{
    const int floats = GetParam();
    const int blocks = 50;
    // One run of `floats` values per block, counting up from 0.5, so no input is zero and no two
    // are equal. Even the largest case, 50 * 16384 values, stays exact in a float.
    std::vector<float> in(blocks * floats);
    std::iota(in.begin(), in.end(), 0.5f);
    DeviceBuffer<float> d_in(in), d_out(in.size());
    DeviceBuffer<int> d_poisoned(blocks);
    launch_dynamic_reverse(d_in.get(), d_out.get(), d_poisoned.get(), blocks, floats);
    expect_launch_ok();
    const std::vector<float> out = d_out.download();
    const std::vector<int> poisoned = d_poisoned.download();
    for (int b = 0; b < blocks; ++b) {
        // The flag is checked for each block, so memory that an earlier block has used must read
        // as poisoned again for the next one.
        ASSERT_EQ(poisoned[b], 1) << b;
        for (int i = 0; i < floats; ++i)
            ASSERT_EQ(out[b * floats + i], in[b * floats + floats - 1 - i]);
    }
}

// Up to the whole 64 KiB a block may have.
INSTANTIATE_TEST_SUITE_P(Sizes, DynamicGroupMemory, ::testing::Values(1, 255, 4096, 16384));
