// PyTorch's HIP device guards, under the names of its HIP build: a guard makes
// a device current for its scope and restores the previous one. On the CPU
// platform the GPU's tensors live on PyTorch's CPU device, so a CPU device
// (its index unset, meaning the current device) is a device of this platform,
// as are HIP devices presented through PyTorch's CUDA type; any other device
// type is refused.
#pragma once

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <c10/core/Device.h>
#include <c10/hip/HIPException.h>
#include <c10/util/Optional.h>
#include <hip/hip_runtime_api.h>

namespace c10::hip {

namespace detail {

inline DeviceIndex current_hip_device()
{
    int device = 0;
    C10_HIP_CHECK(hipGetDevice(&device));
    return static_cast<DeviceIndex>(device);
}

inline DeviceIndex guard_device_index(Device device)
{
    TORCH_CHECK(device.is_cpu() || device.is_cuda(), "a HIP device guard needs a GPU device, got ",
                device);
    return device.has_index() ? device.index() : current_hip_device();
}

}  // namespace detail

class HIPGuardMasqueradingAsCUDA {
public:
    explicit HIPGuardMasqueradingAsCUDA(DeviceIndex device_index)
        : original_(detail::current_hip_device())
    {
        set_index(device_index);
    }
    explicit HIPGuardMasqueradingAsCUDA(Device device)
        : HIPGuardMasqueradingAsCUDA(detail::guard_device_index(device))
    {
    }
    HIPGuardMasqueradingAsCUDA(const HIPGuardMasqueradingAsCUDA&) = delete;
    HIPGuardMasqueradingAsCUDA& operator=(const HIPGuardMasqueradingAsCUDA&) = delete;
    ~HIPGuardMasqueradingAsCUDA() { (void)hipSetDevice(original_); }

    void set_index(DeviceIndex device_index)
    {
        C10_HIP_CHECK(hipSetDevice(device_index));
        current_ = device_index;
    }
    void set_device(Device device) { set_index(detail::guard_device_index(device)); }
    DeviceIndex original_index() const { return original_; }
    DeviceIndex current_index() const { return current_; }

private:
    DeviceIndex original_;
    DeviceIndex current_ = -1;
};

// A guard that may be empty: it switches devices only once given one.
class OptionalHIPGuardMasqueradingAsCUDA {
public:
    OptionalHIPGuardMasqueradingAsCUDA() = default;
    explicit OptionalHIPGuardMasqueradingAsCUDA(optional<Device> device)
    {
        if (device.has_value()) set_device(*device);
    }
    explicit OptionalHIPGuardMasqueradingAsCUDA(optional<DeviceIndex> device_index)
    {
        if (device_index.has_value()) set_index(*device_index);
    }
    OptionalHIPGuardMasqueradingAsCUDA(const OptionalHIPGuardMasqueradingAsCUDA&) = delete;
    OptionalHIPGuardMasqueradingAsCUDA& operator=(const OptionalHIPGuardMasqueradingAsCUDA&) =
        delete;
    ~OptionalHIPGuardMasqueradingAsCUDA() { reset(); }

    void set_index(DeviceIndex device_index)
    {
        if (!original_.has_value()) original_ = detail::current_hip_device();
        C10_HIP_CHECK(hipSetDevice(device_index));
        current_ = device_index;
    }
    void set_device(Device device) { set_index(detail::guard_device_index(device)); }
    // Restores the original device, if one was switched, and empties the guard.
    void reset()
    {
        if (original_.has_value()) (void)hipSetDevice(*original_);
        original_.reset();
        current_.reset();
    }
    optional<DeviceIndex> original_index() const { return original_; }
    optional<DeviceIndex> current_index() const { return current_; }

private:
    optional<DeviceIndex> original_;
    optional<DeviceIndex> current_;
};

}  // namespace c10::hip
