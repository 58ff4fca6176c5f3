// Refusals of inferlayer's operators: every tensor handed to a kernel or GEMM
// is checked by its own elements (element type, contiguity, count, alignment,
// a memory that holds its values as they are) and every size against the
// workspace, before anything is queued or written. A wrong element type
// raises TypeError, a wrong shape, size, device, layout or alignment, or a
// negated view, ValueError.
#pragma once

#include <torch/extension.h>

#include <cstddef>
#include <cstdint>

#include "inference_kernels.h"
#include "inference_tensors.h"
#include "tensor_checks.h"

namespace inference_checks {

using tensor_checks::checked_int;

// `t` holds `count` dense values of `type` from its data pointer on, the
// first one on an `alignment`-byte boundary, that a kernel or GEMM reads or
// writes through that pointer. When any value is, the memory must hold the
// values themselves: a negated view (which .contiguous() keeps as it is)
// shows the negation of its memory, and the kernels would compute with the
// base's values.
void require_operand(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count,
                     size_t alignment);

// The same for values of T.
template <typename T>
void require_values(const at::Tensor& t, const char* name, int64_t count,
                    size_t alignment = sizeof(T))
{
    require_operand(t, name, scalar_type_of<T>(), count, alignment);
}

// `blocks` blocks of 1024 threads along x fit one launch: a larger launch
// is refused, runs nothing and would leave its outputs unwritten unnoticed.
void require_launch_blocks(const char* what, int64_t blocks);

// The rows of a [batch, tokens, width] activation as a 32-bit count.
int checked_rows(const at::Tensor& activation);

// A vector of `width` values that each of `rows` rows reads; with no rows it
// is not read.
template <typename T>
void require_row_vector(const at::Tensor& t, const char* name, int64_t rows, int64_t width,
                        size_t alignment = sizeof(T))
{
    if (rows > 0) require_values<T>(t, name, width, alignment);
}

// A bias added in place to `rows` rows of `width` values by the
// bias-activation kernels.
template <typename T>
void require_bias(const at::Tensor& bias, int64_t rows, int64_t width)
{
    checked_int(rows * width, "the number of biased values");
    require_row_vector<T>(bias, "bias", rows, width, inference::kBiasActivationAlignment<T>);
}

// The `count` values of `t` and the `other_count` values of `other` that a
// kernel updates in place, dense from their data pointers, are either the
// very same values (each one read before it is written by the same thread)
// or lie apart: with a partial overlap one row's store changes what another
// row has yet to read.
void require_apart(const at::Tensor& t, const char* name, int64_t count, const at::Tensor& other,
                   const char* other_name, int64_t other_count);

// The workspace exists and holds `bytes` bytes, or `elements` values of T.
void require_workspace_bytes(const char* op, uint64_t bytes);

template <typename T>
void require_workspace(const char* op, uint64_t elements)
{
    require_workspace_bytes(op, elements * sizeof(T));
}

// The workspace of `allocation` bytes that the call would allocate holds
// `bytes` bytes.
void require_allocation_bytes(const char* op, uint64_t bytes, uint64_t allocation);

// Rows of `hidden` values under the layer-norm kernels, with gamma and beta
// of hidden values: a thread keeps at most 256 entries of its row (pairs for
// __half), so __half rows are even; one block serves one row.
void require_layer_norm_width(int64_t rows, int64_t hidden, size_t element_size);

template <typename T>
void require_layer_norm(const at::Tensor& vals, const char* name, const at::Tensor& gamma,
                        const at::Tensor& beta, int64_t rows, int64_t hidden)
{
    require_layer_norm_width(rows, hidden, sizeof(T));
    require_values<T>(vals, name, rows * hidden, inference::kLayerNormAlignment<T>);
    require_row_vector<T>(gamma, "gamma", rows, hidden, inference::kLayerNormAlignment<T>);
    require_row_vector<T>(beta, "beta", rows, hidden, inference::kLayerNormAlignment<T>);
}

// The row-major product out[rows, out] = in[rows, in] x weight[in, out];
// rocBLAS needs no alignment beyond the element's.
template <typename T>
void require_projection(const at::Tensor& input, const char* name, int64_t rows, int64_t in,
                        const at::Tensor& weight, int64_t out)
{
    checked_int(rows, "the number of rows");
    checked_int(in, "the input width");
    checked_int(out, "the output width");
    require_values<T>(input, name, rows * in);
    require_values<T>(weight, "weight", in * out);
}

}  // namespace inference_checks
