// How much memory the one device has: the host's, at most a 16 GiB part's.
// hipGetDeviceProperties, hipMemGetInfo and the allocator's limit all read it
// here, so that they describe one device.
#pragma once

#include <cstddef>

namespace hostgpu::runtime {

size_t host_memory_bytes();
size_t device_memory_bytes();

}  // namespace hostgpu::runtime
