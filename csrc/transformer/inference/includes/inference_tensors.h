// Tensor plumbing shared by inferlayer's operators: the kernels' view of a
// tensor's data and element type, row counts of activations, the options of
// new tensors and of views into the workspace, and copies of operands that
// lie where a call writes the workspace.
#pragma once

#include <torch/extension.h>

#include <cstdint>
#include <initializer_list>

#include "gpu_platform.h"
#include "inference_context.h"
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

// Workspace regions a call writes, in elements of the call's element type.
using WrittenRegions = std::initializer_list<inference_workspace::Region>;

// A contiguous operand, whole, or a copy of it when its memory overlaps one
// of the `written` regions of the workspace (in elements of T), which the
// call writes before or while it reads the operand: a result of an earlier
// operator, or a view of one, passed back in.
template <typename T>
at::Tensor outside_written(const at::Tensor& t, WrittenRegions written)
{
    if (!t.defined() || t.numel() == 0) return t;
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    const auto end = begin + static_cast<uintptr_t>(t.numel()) * t.element_size();
    const auto workspace = reinterpret_cast<uintptr_t>(Context::Instance().GetWorkSpace());
    for (const inference_workspace::Region& region : written) {
        if (region.length > 0 && begin < workspace + region.end() * sizeof(T) &&
            workspace + region.offset * sizeof(T) < end)
            return t.clone(at::MemoryFormat::Contiguous);
    }
    return t;
}
