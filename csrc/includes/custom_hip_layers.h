// Host launchers of the transformer training kernels. Each launcher derives a
// launch shape from its sizes and queues one kernel on the given stream; it
// neither waits nor checks the launch.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>

// ---- GELU, layout transforms, fused adds and column sums, dropout ----

// GELU (tanh form) over rows of n values, n a multiple of 4. `launch_d_gelu`
// multiplies d_output in place by the gradient of gelu(input + bias).
template <typename T>
void launch_bias_gelu(const T* input, const T* bias, T* output, int n, int rows,
                      hipStream_t stream);
template <typename T>
void launch_gelu(const T* input, T* output, int n, int rows, hipStream_t stream);
template <typename T>
void launch_d_gelu(T* d_output, const T* input, const T* bias, int n, int rows, hipStream_t stream);

// Attention layouts: token-major [batch, seq, trans_count, heads, head_dim]
// and heads-major [trans_count, batch, heads, seq, head_dim].
template <typename T>
void launch_transform_0213(T* output, const T* vals, int batch, int seq, int hidden, int heads,
                           hipStream_t stream);
template <typename T>
void launch_bias_add_transform_0213(T* outputs, const T* vals, const T* bias, int batch, int seq,
                                    int hidden, int heads, hipStream_t stream, int trans_count);
template <typename T>
void launch_transform4d_0213(T* out, const T* in, int batch, int heads, int seq, int hidden,
                             hipStream_t stream, int trans_count);
// out [cols, rows] = transpose of inp [rows, cols]; rows and cols multiples of 16.
template <typename T>
void Transpose(const T* inp, T* out, int rows, int cols, hipStream_t stream);

// Column sums and fused adds.
#include "general_kernels_hip.h"

// Host staging buffers pushed to half-precision parameters on the GPU.
#include "param_update_kernels.h"

// Dropout with a byte mask (1 kept, 0 dropped); the forward launchers draw
// from the training context's random state and advance its offset.
// Plain: `bwd` true re-applies `mask` instead of drawing a new one.
template <typename T>
void launch_dropout(T* out, const T* vals, uint8_t* mask, int total, int dim, float ratio,
                    hipStream_t stream, bool bwd);
// In place: out = dropout(out + bias), bias broadcast over rows of dim values.
template <typename T>
void launch_dropout(T* out, const T* bias, uint8_t* mask, int rows, int dim, float ratio,
                    hipStream_t stream);
// out = dropout(input + bias) + residual.
template <typename T>
void launch_dropout(T* out, const T* input, const T* residual, const T* bias, uint8_t* mask,
                    int rows, int dim, float ratio, hipStream_t stream);
// vals = vals * mask / (1 - ratio), in place or into vals_out.
template <typename T>
void launch_dropout_grad(T* vals, uint8_t* mask, int total, float ratio, hipStream_t stream);
template <typename T>
void launch_dropout_grad(T* vals_out, const T* vals, uint8_t* mask, int total, float ratio,
                         hipStream_t stream);

// ---- attention softmax and layer norm ----

// Attention softmax in place over rows of sequence_length scores, with the
// additive mask row of the batch entry (attn_mask is [batch, sequence_length]).
// The length must be a multiple of 4, from 4 to 32764.
template <typename T>
void launch_attn_softmax(T* vals, const T* attn_mask, int batch_size, int heads,
                         int sequence_length, hipStream_t stream);
// Grid of the long-row softmax: as many rows per block of `threads` threads
// as fit (a power of two), one block row per batch entry.
dim3 get_attn_softmax_grid(int batch_size, int heads, int sequence_length, int threads);
// out_grad <- soft_inp * (out_grad - sum(out_grad * soft_inp)) per row, in
// place; seq_length up to 2048.
template <typename T>
void launch_attn_softmax_backward_v2(T* out_grad, const T* soft_inp, int batch_size, int heads,
                                     int seq_length, hipStream_t stream);

// Layer norm of rows of `hidden` values with gamma and beta (no bias, no
// residual is added). In training mode each row's vars (biased variance plus
// epsilon) and, with the first overload, means are stored. hidden up to 65536
// (even for __half).
template <typename T>
void launch_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma, const T* beta,
                                     float epsilon, int rows, int hidden, hipStream_t stream,
                                     bool preLayerNorm, bool training, T* vars, T* means);
template <typename T>
void launch_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma, const T* beta,
                                     float epsilon, int rows, int hidden, hipStream_t stream,
                                     bool preLayerNorm, bool training, T* vars);

// Layer norm backward: gamma and beta gradients on streams[0] (hidden a
// multiple of 32), the input gradient on streams[1]. The invertible forms
// recover the normalised input from the output vals_hat (with betta and
// gamma when `invertible`), the mean forms from the input X_data and means.
// The fused-add forms add out_grad2 to the input gradient.
template <typename T>
void launch_layerNorm_backward(const T* out_grad, const T* vals_hat, const T* vars, const T* gamma,
                               T* gamma_grad, T* betta_grad, T* inp_grad, int rows, int hidden,
                               hipStream_t* streams, bool invertible, const T* betta);
template <typename T>
void launch_layerNorm_backward(const T* out_grad, const T* X_data, const T* vars, const T* means,
                               const T* gamma, T* gamma_grad, T* betta_grad, T* inp_grad, int rows,
                               int hidden, hipStream_t* streams);
template <typename T>
void launch_layerNorm_backward_fused_add(const T* out_grad1, const T* out_grad2, const T* vals_hat,
                                         const T* vars, const T* gamma, T* gamma_grad,
                                         T* betta_grad, T* inp_grad, int rows, int hidden,
                                         hipStream_t* streams, bool invertible, const T* betta);
template <typename T>
void launch_layerNorm_backward_fused_add(const T* out_grad1, const T* out_grad2, const T* X_data,
                                         const T* vars, const T* means, const T* gamma,
                                         T* gamma_grad, T* betta_grad, T* inp_grad, int rows,
                                         int hidden, hipStream_t* streams);

// ---- group quantization ----

// Quantize total_count values in place in group_num groups of
// (total_count / group_num) / 4 vectors of four consecutive values; values
// past the last whole group are not touched. Each group is mapped onto
// 2^num_bits levels of its own range and back: symmetric (levels around
// zero) or asymmetric (levels from the group minimum), rounded to nearest
// or stochastically. The stochastic launchers advance the module context's
// random offset and refuse groups of more than 524288 values
// (std::runtime_error). group_num > 0, num_bits from 1 to 30.
template <typename T>
void launch_quantize_kernel(T* vals, int total_count, int group_num, int num_bits,
                            hipStream_t stream);
template <typename T>
void launch_quantize_kernel_asym(T* vals, int total_count, int group_num, int num_bits,
                                 hipStream_t stream);
template <typename T>
void launch_sr_quantize_kernel(T* vals, int total_count, int group_num, int num_bits,
                               hipStream_t stream);
template <typename T>
void launch_sr_quantize_kernel_asym(T* vals, int total_count, int group_num, int num_bits,
                                    hipStream_t stream);
