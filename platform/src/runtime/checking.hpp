// Settings of the checking aids, read once from the environment
// (HOSTGPU_SCHEDULE, HOSTGPU_POISON_MALLOC) and changeable from tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace hostgpu::runtime {

enum class ScheduleOrder : int { ascending, descending, shuffle, wavefront_major };

struct CheckingSettings {
    std::atomic<int> order{static_cast<int>(ScheduleOrder::ascending)};
    std::atomic<uint64_t> shuffle_seed{0};
    std::atomic<bool> poison_device_memory{false};
};

CheckingSettings& checking();

// The poison pattern: every byte 0xFF, a NaN for floats and halves.
constexpr unsigned char kPoisonByte = 0xFF;

}  // namespace hostgpu::runtime
