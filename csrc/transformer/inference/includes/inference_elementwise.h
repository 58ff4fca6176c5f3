// Element-wise and row-wise operators of inferlayer: bias with GELU or ReLU,
// bias add, residual-bias add, layer norm, the closing residual update of a
// block, rotary position embedding and the mixture-of-experts residual mix.
#pragma once

#include <torch/extension.h>

#include <vector>

template <typename T>
at::Tensor tq_bias_gelu(at::Tensor& input, at::Tensor& bias);
template <typename T>
at::Tensor tq_bias_add(at::Tensor& input, at::Tensor& bias);
template <typename T>
at::Tensor tq_bias_relu(at::Tensor& input, at::Tensor& bias);
template <typename T>
at::Tensor tq_bias_residual(at::Tensor& input, at::Tensor& residual, at::Tensor& bias);

template <typename T>
at::Tensor tq_layernorm(at::Tensor& input_cont, at::Tensor& gamma, at::Tensor& betta,
                        float epsilon);

void residual_add_bias(at::Tensor& output, at::Tensor& input, at::Tensor& attention_output,
                       at::Tensor& output_b, at::Tensor& attention_b, int mp_size,
                       bool mlp_after_attn, bool add_bias, bool preln);

std::vector<at::Tensor> apply_rotary_pos_emb(at::Tensor& mixed_query, at::Tensor& key_layer,
                                             unsigned rotary_dim, unsigned offset,
                                             unsigned num_heads, bool rotate_half,
                                             bool rotate_every_two);

at::Tensor moe_res_matmul(at::Tensor& moe_res, at::Tensor& coef, at::Tensor& output);
