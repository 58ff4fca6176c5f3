// State behind PyTorch's HIP stream API, kept in the platform library so that
// every module of a process sees one current stream per device and one pool.
// Plain HIP types only: the library does not link PyTorch.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>"
#endif

#include <hip/hip_runtime_api.h>

namespace hostgpu::detail {

// `device` -1 means the current device. Each returns hipErrorInvalidDevice
// for a device that does not exist.
HOSTGPU_API hipError_t resolve_device(int device, int* resolved);
// The calling thread's current stream of the device: the null stream until set.
HOSTGPU_API hipError_t current_stream(int device, hipStream_t* stream);
HOSTGPU_API hipError_t set_current_stream(int device, hipStream_t stream);
// The next stream of the device's pool (round robin over a fixed set, as
// PyTorch's pool); never the null stream.
HOSTGPU_API hipError_t pool_stream(int device, bool high_priority, hipStream_t* stream);
// The text PyTorch appends to a HIP error message.
HOSTGPU_API const char* hip_check_suffix();

}  // namespace hostgpu::detail
