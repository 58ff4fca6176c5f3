// What the layer entries check beyond device and contiguity: that every
// tensor has the element type and size that the pass will read or write,
// with every element in its storage, and that the call's sizes are ones the
// layer's kernels and 32-bit offsets can serve. Every refusal is raised
// before anything is allocated or written: a std::invalid_argument
// (ValueError in Python), except where a kernel launcher has a limit of its
// own, which the entries check through the launcher's own helper, raising
// its std::runtime_error.
#pragma once

#include <torch/extension.h>

#include <cstdint>
#include <vector>

#include "tq_transformer_hip.h"

namespace tq_checks {

// `t` has element type `type` and exactly the sizes `shape`.
void expect_shape(const at::Tensor& t, const char* name, at::ScalarType type,
                  const std::vector<int64_t>& shape);

// `t` has element type `type` and `count` elements (any shape); the byte
// masks may be int8 or uint8.
void expect_elements(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count);
void expect_mask(const at::Tensor& t, const char* name, int64_t count);

// `t` is [batch, seq, hidden] for the layer's hidden size; returns {batch, seq}.
template <typename T>
std::vector<int64_t> token_shape(const BertTransformerLayer<T>& layer, const at::Tensor& t,
                                 const char* name);

// The batch and sequence length of a call are ones the layer can run: from
// 1 to 65535 batch entries, a sequence length that is a multiple of 4 (the
// softmax reads rows in groups of 4), hidden and intermediate sizes within
// the kernels' ranges, launch grids within the platform's limits, a workspace
// that 32-bit offsets can address and attention probabilities that an int
// counts, and rows that the layer norms serve (layer_norm_limits.h).
template <typename T>
void expect_runnable(const BertTransformerLayer<T>& layer, int64_t batch, int64_t seq);

// The twelve parameters, in the entries' argument order, have the layer's
// shapes and element type.
template <typename T>
void expect_parameters(const BertTransformerLayer<T>& layer, const at::Tensor& attn_qkvw,
                       const at::Tensor& attn_qkvb, const at::Tensor& attn_ow,
                       const at::Tensor& attn_ob, const at::Tensor& attn_nw,
                       const at::Tensor& attn_nb, const at::Tensor& inter_w,
                       const at::Tensor& inter_b, const at::Tensor& output_w,
                       const at::Tensor& output_b, const at::Tensor& norm_w,
                       const at::Tensor& norm_b);

// A forward call's four layer flags equal the layer's creation flags: they
// decide which returned tensors share storage, and the pass writes as the
// layer's own flags say.
template <typename T>
void expect_layer_flags(const BertTransformerLayer<T>& layer, bool prelayernorm,
                        bool attn_dropout_checkpoint, bool normalize_invertible,
                        bool gelu_checkpoint);

}  // namespace tq_checks
