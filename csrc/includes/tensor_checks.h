// Checks of the tensors a binding hands to a kernel or GEMM, by the tensor's
// own elements: its device, element type, contiguity, element count and the
// alignment of its first element. One exception type per kind of fault: a
// wrong element type raises TypeError, everything else ValueError. A tensor
// without storage lets PyTorch's own error through.
#pragma once

#include <torch/extension.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "gpu_platform.h"

namespace tensor_checks {

inline void require_gpu(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(torvex::is_gpu_tensor(t), name, " must be a CUDA tensor");
}

inline void require_type(const at::Tensor& t, const char* name, at::ScalarType type)
{
    TORCH_CHECK_TYPE(t.scalar_type() == type, name, " must hold ", type, " values, got ", t.scalar_type());
}

inline void require_contiguous(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(t.is_contiguous(), name, " must be contiguous");
}

inline void require_numel(const at::Tensor& t, const char* name, int64_t count)
{
    TORCH_CHECK_VALUE(count >= 0, name, ": negative element count ", count);
    TORCH_CHECK_VALUE(t.numel() >= count, name, " holds ", t.numel(), " elements, ", count, " are needed");
}

inline void require_aligned(const at::Tensor& t, const char* name, size_t bytes)
{
    TORCH_CHECK_VALUE(reinterpret_cast<uintptr_t>(t.data_ptr()) % bytes == 0, name, " must start at a ", bytes,
                      "-byte aligned address");
}

// `t` is read or written as `count` dense values of `type` from its data
// pointer on, in accesses of `alignment` bytes. Taking the data pointer first
// lets PyTorch refuse a tensor without storage in its own words.
inline void require_dense(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count,
                          size_t alignment)
{
    require_gpu(t, name);
    (void)t.data_ptr();
    require_type(t, name, type);
    require_contiguous(t, name);
    require_numel(t, name, count);
    if (count > 0) require_aligned(t, name, alignment);
}

// value as a 32-bit launch or GEMM size.
inline int checked_int(int64_t value, const char* what)
{
    TORCH_CHECK_VALUE(value >= 0 && value <= std::numeric_limits<int>::max(), what, " (", value,
                      ") is outside 0 ... 2^31 - 1");
    return static_cast<int>(value);
}

}  // namespace tensor_checks
