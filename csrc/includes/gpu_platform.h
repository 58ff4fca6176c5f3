// The one place that knows which GPU platform the bindings are built for:
// what counts as a GPU tensor, and which tensor options mean "the current HIP
// device". On the CPU platform (HOSTGPU_PLATFORM) the GPU's memory is host
// memory, so a GPU tensor is a tensor on PyTorch's CPU device.
#pragma once

#include <torch/extension.h>

#ifdef HOSTGPU_PLATFORM
#include <ATen/EmptyTensor.h>
#include <hostgpu/torch_device_memory.hpp>
#endif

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

// A new tensor on the current HIP device, contiguous and uninitialised, as
// torch::empty makes it there. On the CPU platform its memory comes from the
// platform's cache of device memory, as a HIP build's comes from PyTorch's
// caching allocator.
inline at::Tensor empty_gpu(at::IntArrayRef sizes, const at::TensorOptions& options)
{
#ifdef HOSTGPU_PLATFORM
    at::Tensor t = at::detail::empty_generic(
        sizes, &hostgpu::TorchDeviceMemory::instance(), c10::DispatchKeySet(c10::DispatchKey::CPU),
        c10::typeMetaToScalarType(options.dtype()), c10::nullopt);
    if (options.requires_grad()) t.set_requires_grad(true);
    return t;
#else
    return torch::empty(sizes, options);
#endif
}

// A new tensor on the current HIP device with `like`'s sizes and element
// type, contiguous and uninitialised.
inline at::Tensor empty_gpu_like(const at::Tensor& like)
{
    return empty_gpu(like.sizes(), current_gpu_options().dtype(like.scalar_type()));
}

}  // namespace torvex
