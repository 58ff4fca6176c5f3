// Launch checks, as the ROCm runtime makes them, and the spreading of the
// blocks over the OpenMP thread pool.
#include <hip/hip_runtime.h>

#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "exec/block_scheduler.hpp"
#include "exec/kernel_name.hpp"
#include "exec/launch_log.hpp"
#include "runtime/error_state.hpp"
#include "runtime/streams.hpp"

namespace hostgpu::exec {

namespace {

constexpr uint64_t kMaxGrid[3] = {2147483647u, 65535u, 65535u};

hipError_t check(const detail::LaunchConfig& c)
{
    const dim3& g = c.grid;
    const dim3& b = c.block;
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0)
        return hipErrorInvalidConfiguration;
    if (uint64_t{b.x} * b.y * b.z > kMaxThreadsPerBlock) return hipErrorInvalidValue;
    if (c.dynamic_shared > kGroupMemoryBytes) return hipErrorInvalidValue;
    const uint64_t grid[3] = {g.x, g.y, g.z};
    const uint64_t block[3] = {b.x, b.y, b.z};
    for (int d = 0; d < 3; ++d)
        if (grid[d] > kMaxGrid[d] || grid[d] * block[d] > 0xFFFFFFFFull)
            return hipErrorInvalidConfiguration;
    if (!runtime::is_valid_stream(c.stream)) return hipErrorInvalidHandle;
    return hipSuccess;
}

}  // namespace

LaunchLog& launch_log()
{
    static auto* log = new LaunchLog;
    return *log;
}

void log_launch(const detail::LaunchConfig& c)
{
    LaunchLog& log = launch_log();
    if (!log.recording.load(std::memory_order_relaxed)) return;
    testing::LaunchRecord r{kernel_name(c.text), c.grid, c.block, c.dynamic_shared, c.stream};
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.recording.load(std::memory_order_relaxed)) log.records.push_back(std::move(r));
}

}  // namespace hostgpu::exec

namespace hostgpu::detail {

void launch(const LaunchConfig& config, KernelEntry entry, const void* frame)
{
    using exec::BlockScheduler;
    if (BlockScheduler::active() != nullptr) {
        std::fprintf(stderr, "hostgpu: kernel '%s' launched from inside a kernel\n",
                     exec::kernel_name(config.text).c_str());
        std::abort();
    }
    const hipError_t status = exec::check(config);
    if (status != hipSuccess) {
        runtime::report(status);
        return;
    }
    exec::log_launch(config);

    const runtime::CheckingSettings& settings = runtime::checking();
    const exec::LaunchPlan plan{
        entry,
        frame,
        &config,
        config.block.x * config.block.y * config.block.z,
        static_cast<runtime::ScheduleOrder>(settings.order.load(std::memory_order_relaxed)),
        settings.shuffle_seed.load(std::memory_order_relaxed)};
    const int64_t blocks =
        static_cast<int64_t>(uint64_t{config.grid.x} * config.grid.y * config.grid.z);
    if (blocks == 1) {
        BlockScheduler::for_this_thread().run_block(plan, 0);
        return;
    }
    // Host threads run at uneven speeds (other processes, a virtual machine's
    // neighbours), and the launch waits for the last chunk to finish: 64
    // chunks per host thread keep that tail short while a chunk still costs
    // far more than taking it from the shared loop counter (measured with 7
    // threads: a block sum of 4096 blocks 4-6% faster than with 16 chunks).
    const int64_t chunk = std::max<int64_t>(1, blocks / (int64_t{omp_get_max_threads()} * 64));
#pragma omp parallel for schedule(dynamic, chunk)
    for (int64_t b = 0; b < blocks; ++b)
        BlockScheduler::for_this_thread().run_block(plan, static_cast<uint64_t>(b));
}

}  // namespace hostgpu::detail
