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
#include "multi_tensor_adam.h"

namespace {

struct Launch {
    std::string kernel_part;  // a part of the kernel's name as written at the launch
    unsigned grid;
    size_t dynamic_shared;
};

void expect_launches(const std::vector<Launch>& expected)
{
    const auto log = hostgpu::testing::launch_log();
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
    hostgpu::testing::start_launch_log();
    EXPECT_EQ(launch_multi_tensor_adam(AdamElementType::kFloat, 2, &noop_flag, groups, args, nullptr),
              hipSuccess);
    hostgpu::testing::stop_launch_log();
    expect_launches({{"multi_tensor_apply_kernel", 72, 0}, {"multi_tensor_apply_kernel", 8, 0}});
}

template <typename T, typename GRAD_T>
void run_lamb(size_t tsize)
{
    std::vector<T> p(tsize, T(0.5)), m(tsize, T(0)), v(tsize, T(0)), w(512), u(512), coeff(1);
    std::vector<GRAD_T> g(tsize, GRAD_T(0.25f));
    const LambTensors<T, GRAD_T> tensors{p.data(), nullptr, m.data(), v.data(),
                                         g.data(), w.data(),  u.data(), coeff.data()};
    const LambArgs args{0.9f, 0.999f, 10.0f, 0.01f, 1e-6f, 1.0f, 1e-3f, ADAM_MODE_0, 0.0f};
    hostgpu::testing::start_launch_log();
    EXPECT_EQ(launch_fused_lamb(tensors, tsize, args, nullptr), hipSuccess);
    hostgpu::testing::stop_launch_log();
}

struct LambShape {
    size_t tsize;
    unsigned blocks;
};

class LambLaunches : public ::testing::TestWithParam<LambShape> {};

TEST_P(LambLaunches, ThreePhasesWithTwoSharedArrays)
{
    const LambShape shape = GetParam();
    run_lamb<float, float>(shape.tsize);
    expect_launches({{"lamb_cuda_kernel_part1", shape.blocks, 4096},
                     {"lamb_cuda_kernel_part2", 1, 4096},
                     {"lamb_cuda_kernel_part3", shape.blocks, 4096}});
    run_lamb<double, double>(shape.tsize);
    expect_launches({{"lamb_cuda_kernel_part1", shape.blocks, 8192},
                     {"lamb_cuda_kernel_part2", 1, 8192},
                     {"lamb_cuda_kernel_part3", shape.blocks, 8192}});
    run_lamb<float, __half>(shape.tsize);
    expect_launches({{"lamb_cuda_kernel_part1", shape.blocks, 4096},
                     {"lamb_cuda_kernel_part2", 1, 4096},
                     {"lamb_cuda_kernel_part3", shape.blocks, 4096}});
}

// An empty tensor still gets one block, which writes the coefficient.
INSTANTIATE_TEST_SUITE_P(Sizes, LambLaunches,
                         ::testing::Values(LambShape{0, 1}, LambShape{1, 1}, LambShape{512, 1},
                                           LambShape{1000, 2}, LambShape{512 * 512, 512},
                                           LambShape{512 * 512 * 3, 512}));

}  // namespace
