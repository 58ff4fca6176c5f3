// The one place that knows which GPU platform the bindings are built for:
// what counts as a GPU tensor, and which tensor options mean "the current HIP
// device". On the CPU platform (HOSTGPU_PLATFORM) the GPU's memory is host
// memory, so a GPU tensor is a tensor on PyTorch's CPU device.
#pragma once

#include <torch/extension.h>

namespace torvex {

inline bool is_gpu_tensor(const at::Tensor& t)
{
#ifdef HOSTGPU_PLATFORM
    return t.device().is_cpu();
#else
    return t.is_cuda();
#endif
}

// Options for a new tensor on the current HIP device.
inline at::TensorOptions current_gpu_options()
{
#ifdef HOSTGPU_PLATFORM
    return at::TensorOptions().device(at::kCPU);
#else
    return at::TensorOptions().device(at::kCUDA);
#endif
}

}  // namespace torvex
