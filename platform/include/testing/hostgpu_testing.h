// Checking aids of the CPU platform, for tests only: the launch log, the
// order in which a block's runnable threads are resumed, and poisoned device
// memory. Code built for the real platform never includes this header.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostgpu::testing {

struct LaunchRecord {
    std::string kernel;  // as written at the launch, e.g. "gelu_kernel<float>"
    dim3 grid;
    dim3 block;
    size_t dynamic_shared;
    hipStream_t stream;
};

// Clears the log and records every launch that runs from now on.
HOSTGPU_API void start_launch_log();
HOSTGPU_API void stop_launch_log();
HOSTGPU_API std::vector<LaunchRecord> launch_log();

// The order in which a block's runnable threads are resumed; the
// HOSTGPU_SCHEDULE environment variable (ascending, descending,
// shuffle:<seed>, wavefront-major) sets it at start-up. The first three order
// the threads released together and queue them behind those already
// runnable. wavefront_major resumes released threads by flat index, but the
// lanes released by a wavefront operation ahead of every other runnable
// thread: one wavefront runs as far as it can (to a barrier or its end)
// before the next starts, so a wavefront's writes after a barrier overtake
// the other wavefronts' reads, as a missing barrier allows on hardware.
enum class ScheduleOrder { ascending, descending, shuffle, wavefront_major };
HOSTGPU_API void set_schedule(ScheduleOrder order, uint64_t seed = 0);
HOSTGPU_API ScheduleOrder schedule_order();

// Whether hipMalloc fills new memory with the poison pattern (0xFF bytes);
// HOSTGPU_POISON_MALLOC=1 sets it at start-up. Group memory always starts
// poisoned.
HOSTGPU_API void set_poison_device_memory(bool on);
HOSTGPU_API bool poison_device_memory();

// Restores the previous schedule order when it goes out of scope.
class ScopedSchedule {
public:
    explicit ScopedSchedule(ScheduleOrder order, uint64_t seed = 0) : saved_(schedule_order())
    {
        set_schedule(order, seed);
    }
    ~ScopedSchedule() { set_schedule(saved_); }
    ScopedSchedule(const ScopedSchedule&) = delete;
    ScopedSchedule& operator=(const ScopedSchedule&) = delete;

private:
    ScheduleOrder saved_;
};

}  // namespace hostgpu::testing
