// Refusals of inferlayer's operators: calls whose sizes would make a kernel
// or GEMM address memory outside a tensor or the workspace are rejected with
// a RuntimeError before anything is queued or written.
#pragma once

#include <torch/extension.h>

#include <cstddef>
#include <cstdint>

namespace inference_checks {

// t is a GPU tensor whose storage holds `elements` values of `element_size`
// bytes from its data pointer on.
void require_span(const at::Tensor& t, const char* name, int64_t elements, size_t element_size);

template <typename T>
void require_elements(const at::Tensor& t, const char* name, int64_t elements)
{
    require_span(t, name, elements, sizeof(T));
}

// value as a 32-bit launch or GEMM size.
int checked_int(int64_t value, const char* what);

// The rows of a [batch, tokens, width] activation as a 32-bit count.
int checked_rows(const at::Tensor& activation);

// A vector of `width` values that each of `rows` rows reads.
template <typename T>
void require_row_vector(const at::Tensor& t, const char* name, int64_t rows, int64_t width)
{
    if (rows > 0) require_elements<T>(t, name, width);
}

// A bias added in place to `rows` rows of `width` values.
template <typename T>
void require_bias(const at::Tensor& bias, int64_t rows, int64_t width)
{
    checked_int(rows * width, "the number of biased values");
    require_row_vector<T>(bias, "bias", rows, width);
}

// The workspace exists and its first `bytes` bytes are allocated.
void require_workspace(const char* op, uint64_t bytes);

// Rows of `hidden` values of `element_size` bytes under the layer-norm
// kernels, with gamma and beta of hidden values: a thread keeps at most 256
// entries of its row (pairs for __half).
void require_layer_norm(const at::Tensor& vals, const char* name, const at::Tensor& gamma, const at::Tensor& beta,
                        int64_t rows, int64_t hidden, size_t element_size);

template <typename T>
void require_layer_norm(const at::Tensor& vals, const char* name, const at::Tensor& gamma, const at::Tensor& beta,
                        int64_t rows, int64_t hidden)
{
    require_layer_norm(vals, name, gamma, beta, rows, hidden, sizeof(T));
}

// The row-major product out[rows, out] = in[rows, in] x weight[in, out].
template <typename T>
void require_projection(const at::Tensor& input, const char* name, int64_t rows, int64_t in,
                        const at::Tensor& weight, int64_t out)
{
    checked_int(rows, "the number of rows");
    checked_int(in, "the input width");
    checked_int(out, "the output width");
    require_elements<T>(input, name, rows * in);
    require_elements<T>(weight, "weight", in * out);
}

}  // namespace inference_checks
