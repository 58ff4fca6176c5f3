// Streams and events are handles with identity; the work queued on them is
// done by the time the queuing call returns.
#pragma once

#include <hip/hip_runtime_api.h>

namespace hostgpu::runtime {

// The null stream, or a stream created and not yet destroyed.
bool is_valid_stream(hipStream_t stream);

}  // namespace hostgpu::runtime
