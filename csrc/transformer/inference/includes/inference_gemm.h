// Projection operators of inferlayer in fp32 and fp16: QKV with its layer
// norm, MLP with its residual layer norm and activation, plain and biased
// products, the fused GEMM-GELU-GEMM block and the sec,sm->ecm contraction.
// Weights are row-major [in, out]. The QKV, MLP, linear and einsum results
// are views into the workspace that later operators overwrite.
#pragma once

#include <torch/extension.h>

#include <vector>

enum class ActivationFuncType { UNKNOWN = 0, GELU = 1, ReLU = 2 };

template <typename T>
std::vector<at::Tensor> tq_qkv_gemm(at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale,
                                    at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                                    const float epsilon, bool add_bias, unsigned num_layers,
                                    bool q_int8);

template <typename T>
std::vector<at::Tensor> tq_mlp_gemm(at::Tensor& input, at::Tensor& residual, at::Tensor& input_bias,
                                    at::Tensor& weight, at::Tensor& bias, at::Tensor& gamma,
                                    at::Tensor& beta, const float epsilon, bool preLayerNorm,
                                    bool mlp_after_attn, at::Tensor& q_scale, bool q_int8,
                                    int activation_type);

template <typename T>
at::Tensor tq_vector_matmul(at::Tensor& input, at::Tensor& weight, bool async_op,
                            at::Tensor& q_scale, bool q_int8);

template <typename T>
at::Tensor tq_linear_layer(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                           unsigned num_layers);

template <typename T>
at::Tensor fused_gemm_gelu(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                           at::Tensor& weight_out, const float epsilon, bool preLayerNorm,
                           bool async_op);

template <typename T>
at::Tensor einsum_sec_sm_ecm(at::Tensor& Q, at::Tensor& W);
