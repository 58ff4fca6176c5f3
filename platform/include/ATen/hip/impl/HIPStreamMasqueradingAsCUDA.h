// PyTorch's HIP streams, under the names of its HIP build ("masquerading as
// CUDA": PyTorch's HIP build presents HIP devices through its CUDA device
// type). The current stream is per thread and per device, as in PyTorch.
#pragma once

#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif

#include <c10/core/Device.h>
#include <c10/hip/HIPException.h>
#include <hip/hip_runtime_api.h>
#include <hostgpu/detail/torch_streams.hpp>

namespace c10::hip {

class HIPStreamMasqueradingAsCUDA {
public:
    HIPStreamMasqueradingAsCUDA(DeviceIndex device_index, hipStream_t stream)
        : device_index_(device_index), stream_(stream)
    {
    }

    hipStream_t stream() const { return stream_; }
    operator hipStream_t() const { return stream_; }
    DeviceIndex device_index() const { return device_index_; }

    bool operator==(const HIPStreamMasqueradingAsCUDA& other) const
    {
        return device_index_ == other.device_index_ && stream_ == other.stream_;
    }
    bool operator!=(const HIPStreamMasqueradingAsCUDA& other) const { return !(*this == other); }

private:
    DeviceIndex device_index_;
    hipStream_t stream_;
};

namespace detail {
inline DeviceIndex resolve_stream_device(DeviceIndex device)
{
    int resolved = 0;
    C10_HIP_CHECK(::hostgpu::detail::resolve_device(device, &resolved));
    return static_cast<DeviceIndex>(resolved);
}
}  // namespace detail

inline HIPStreamMasqueradingAsCUDA getCurrentHIPStreamMasqueradingAsCUDA(DeviceIndex device = -1)
{
    const DeviceIndex index = detail::resolve_stream_device(device);
    hipStream_t stream = nullptr;
    C10_HIP_CHECK(::hostgpu::detail::current_stream(index, &stream));
    return HIPStreamMasqueradingAsCUDA(index, stream);
}

inline HIPStreamMasqueradingAsCUDA getDefaultHIPStreamMasqueradingAsCUDA(DeviceIndex device = -1)
{
    return HIPStreamMasqueradingAsCUDA(detail::resolve_stream_device(device), nullptr);
}

inline void setCurrentHIPStreamMasqueradingAsCUDA(HIPStreamMasqueradingAsCUDA stream)
{
    C10_HIP_CHECK(::hostgpu::detail::set_current_stream(stream.device_index(), stream.stream()));
}

inline HIPStreamMasqueradingAsCUDA getStreamFromPoolMasqueradingAsCUDA(bool isHighPriority = false,
                                                                       DeviceIndex device = -1)
{
    const DeviceIndex index = detail::resolve_stream_device(device);
    hipStream_t stream = nullptr;
    C10_HIP_CHECK(::hostgpu::detail::pool_stream(index, isHighPriority, &stream));
    return HIPStreamMasqueradingAsCUDA(index, stream);
}

}  // namespace c10::hip

// Code written for PyTorch's HIP build names these at::hip::...
namespace at::hip {
using namespace ::c10::hip;
}  // namespace at::hip
