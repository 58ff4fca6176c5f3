// Tensor plumbing shared by inferlayer's operators: the kernels' view of a
// tensor's data and element type, row counts of activations, the options of
// new tensors and of views into the workspace.
#pragma once

#include <torch/extension.h>

#include <cstdint>

#include "gpu_platform.h"
#include "tensor_elements.h"

using torvex::data_of;
using torvex::scalar_type_of;

// Rows of a [batch, tokens, width] activation: batch x tokens.
inline int64_t rows_of(const at::Tensor& activation)
{
    TORCH_CHECK_VALUE(activation.dim() == 3,
                      "the activation must be [batch, tokens, width], got rank ", activation.dim());
    return activation.size(0) * activation.size(1);
}

// New tensors and views on the current GPU device with `like`'s element type.
inline at::TensorOptions options_like(const at::Tensor& like)
{
    return torvex::current_gpu_options()
        .dtype(like.scalar_type())
        .layout(at::kStrided)
        .requires_grad(false);
}

// A tensor over memory the workspace owns: it keeps nothing alive, and later
// operators overwrite what it shows.
inline at::Tensor workspace_view(void* address, at::IntArrayRef sizes,
                                 const at::TensorOptions& options)
{
    return at::from_blob(address, sizes, options);
}
