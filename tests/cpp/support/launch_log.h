// The platform's launch log as the C++ suites read it: the launches a piece
// of code queues, and the check of one launch's shape.
#pragma once

#include <hip/hip_runtime.h>

#include <gtest/gtest.h>
#include <hostgpu_testing.h>

#include <functional>
#include <string>
#include <vector>

namespace kernel_test {

// The launches that `queue` makes, as the platform's launch log records them.
inline std::vector<hostgpu::testing::LaunchRecord> launches_of(const std::function<void()>& queue)
{
    hostgpu::testing::start_launch_log();
    queue();
    hostgpu::testing::stop_launch_log();
    return hostgpu::testing::launch_log();
}

inline void expect_launch(const hostgpu::testing::LaunchRecord& launch, const std::string& kernel,
                          dim3 grid, dim3 block)
{
    EXPECT_EQ(launch.kernel, kernel);
    EXPECT_EQ(launch.grid.x, grid.x) << kernel;
    EXPECT_EQ(launch.grid.y, grid.y) << kernel;
    EXPECT_EQ(launch.grid.z, grid.z) << kernel;
    EXPECT_EQ(launch.block.x, block.x) << kernel;
    EXPECT_EQ(launch.block.y, block.y) << kernel;
    EXPECT_EQ(launch.block.z, block.z) << kernel;
    EXPECT_EQ(launch.dynamic_shared, 0u) << kernel;
}

}  // namespace kernel_test
