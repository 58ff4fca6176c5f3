// Launch shapes of the Adam and LAMB launchers, read from the platform's
// launch log: kernel, grid, block and dynamic group memory of every launch.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fused_lamb_hip_kernel.h"
#include "launch_log.h"
#include "multi_tensor_adam.h"

namespace {

using hostgpu::testing::LaunchRecord;
using kernel_test::launches_of;

struct Launch {
    std::string kernel_part;  // a part of the kernel's name as written at the launch
    unsigned grid;
    size_t dynamic_shared;
};

void expect_launches(const std::vector<LaunchRecord>& log, const std::vector<Launch>& expected)
{
    ASSERT_EQ(log.size(), expected.size());
    for (size_t k = 0; k < log.size(); ++k) {
        SCOPED_TRACE(log[k].kernel);
        EXPECT_NE(log[k].kernel.find(expected[k].kernel_part), std::string::npos);
        EXPECT_EQ(log[k].grid.x, expected[k].grid);
        EXPECT_EQ(log[k].grid.y * log[k].grid.z, 1u);
        EXPECT_EQ(log[k].block.x, 512u);
        EXPECT_EQ(log[k].block.y * log[k].block.z, 1u);
        EXPECT_EQ(log[k].dynamic_shared, expected[k].dynamic_shared);
    }
}

TEST(AdamLaunches, BlocksOf512ThreadsPerRecord)
{
    // 40 tensors of two chunks each: the first record closes with the 36th.
    std::vector<float> data(4 * 40 * 3, 0.5f);
    TensorGroups<4> groups(40);
    for (int t = 0; t < 40; ++t) {
        for (int l = 0; l < 4; ++l) groups[t].ptrs[l] = data.data() + (l * 40 + t) * 3;
        groups[t].numel = 3;
    }
    const AdamStepArgs args{0.9f, 0.999f, 1.0f, 1.0f, 1e-8f, 1e-3f, ADAM_MODE_1, 0.0f};
    int noop_flag = 0;
    const auto log = launches_of([&] {
        EXPECT_EQ(
            launch_multi_tensor_adam(AdamElementType::kFloat, 2, &noop_flag, groups, args, nullptr),
            hipSuccess);
    });
    expect_launches(log,
                    {{"multi_tensor_apply_kernel", 72, 0}, {"multi_tensor_apply_kernel", 8, 0}});
}

template <typename T, typename GRAD_T>
std::vector<LaunchRecord> run_lamb(size_t tsize)
{
    std::vector<T> p(tsize, T(0.5)), m(tsize, T(0)), v(tsize, T(0)), w(512), u(512), coeff(1);
    std::vector<GRAD_T> g(tsize, GRAD_T(0.25f));
    const LambTensors<T, GRAD_T> tensors{p.data(), nullptr,  m.data(), v.data(),
                                         g.data(), w.data(), u.data(), coeff.data()};
    const LambArgs args{0.9f, 0.999f, 10.0f, 0.01f, 1e-6f, 1.0f, 1e-3f, ADAM_MODE_0, 0.0f};
    return launches_of(
        [&] { EXPECT_EQ(launch_fused_lamb(tensors, tsize, args, nullptr), hipSuccess); });
}

// The three phases, the first and the last over `blocks` blocks, each with
// `shared` bytes of group memory.
void expect_lamb_phases(const std::vector<LaunchRecord>& log, unsigned blocks, size_t shared)
{
    expect_launches(log, {{"lamb_cuda_kernel_part1", blocks, shared},
                          {"lamb_cuda_kernel_part2", 1, shared},
                          {"lamb_cuda_kernel_part3", blocks, shared}});
}

struct LambShape {
    size_t tsize;
    unsigned blocks;
};

class LambLaunches : public ::testing::TestWithParam<LambShape> {};

TEST_P(LambLaunches, ThreePhasesWithTwoSharedArrays)
{
    const LambShape shape = GetParam();
    expect_lamb_phases(run_lamb<float, float>(shape.tsize), shape.blocks, 4096);
    expect_lamb_phases(run_lamb<double, double>(shape.tsize), shape.blocks, 8192);
    expect_lamb_phases(run_lamb<float, __half>(shape.tsize), shape.blocks, 4096);
}

// An empty tensor still gets one block, which writes the coefficient.
INSTANTIATE_TEST_SUITE_P(Sizes, LambLaunches,
                         ::testing::Values(LambShape{0, 1}, LambShape{1, 1}, LambShape{512, 1},
                                           LambShape{1000, 2}, LambShape{512 * 512, 512},
                                           LambShape{512 * 512 * 3, 512}));

}  // namespace
