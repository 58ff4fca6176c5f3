// Int8 weight paths: an int8 weight [out, in] with float group scales is
// expanded to a temporary weight of T and multiplied with one GEMM.
#pragma once

#include <torch/extension.h>

#include <vector>

// output[bsz, out] = input[bsz, in] x dequantized weight^T; groups of whole
// weight rows share a scale. T is float or __half.
template <typename T>
void quantized_gemm(at::Tensor& output, T* input, at::Tensor& weight, at::Tensor& qscale,
                    int groups, int bsz);

// The same for a 3-D activation, with the merged scale layout of a weight
// assembled from 2^merge_count parts.
void quantized_gemm(at::Tensor& output, at::Tensor& input, at::Tensor& weight, at::Tensor& qscale,
                    int groups, int merge_count);

// Refuses an int8 weight [out, in] and q_scale that the pointer form cannot
// expand for an activation of width `in`.
void require_row_group_weight(const at::Tensor& weight, const at::Tensor& q_scale, int64_t in,
                              size_t element_size);

template <typename T>
at::Tensor tq_qkv_gemm_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                            at::Tensor& gamma, at::Tensor& beta, const float epsilon,
                            at::Tensor& q_scale, int groups, bool add_bias);

template <typename T>
std::vector<at::Tensor> tq_mlp_gemm_int8(at::Tensor& input, at::Tensor& residual,
                                         at::Tensor& input_bias, at::Tensor& weight,
                                         at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                                         const float epsilon, at::Tensor& q_scale, int groups,
                                         bool preLayerNorm);

template <typename T>
at::Tensor tq_vector_matmul_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale,
                                 int groups, int merge_count);

template <typename T>
at::Tensor tq_linear_layer_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                                at::Tensor& q_scale, int groups);
