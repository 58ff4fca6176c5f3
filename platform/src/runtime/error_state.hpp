// The pending error: every failed call sets it, and it stays until
// hipGetLastError reads it (per host thread, as the runtime keeps it).
#pragma once

#include <hip/hip_runtime_api.h>

namespace hostgpu::runtime {

// Returns `status`, and makes it the pending error when it is a failure.
hipError_t report(hipError_t status);

}  // namespace hostgpu::runtime
