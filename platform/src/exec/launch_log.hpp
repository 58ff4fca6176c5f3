// The launch log behind the testing API.
#pragma once

#include <hip/hip_runtime.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <hostgpu_testing.h>  // the testing API this implements

namespace hostgpu::exec {

struct LaunchLog {
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<testing::LaunchRecord> records;
};

LaunchLog& launch_log();

// Records the launch when the log is on.
void log_launch(const detail::LaunchConfig& config);

}  // namespace hostgpu::exec
