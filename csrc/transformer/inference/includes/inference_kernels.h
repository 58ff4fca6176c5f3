// Host launchers of the inference kernels. Each launcher derives a launch
// shape from its sizes and queues one kernel on the given stream; it neither
// waits nor checks the launch. T is float or __half.
//
// The launchers live in namespace `inference`: the context transform shares
// its name and signature with the training launcher of the same name, and for
// __half it is a different launch.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstddef>
#include <cstdint>

#include "head_launch_shape.h"

namespace inference {

// ---- launch sizes ----

// Blocks of 1024 threads that launch_apply_rotary_pos_emb asks for over
// `rows` rows of a head each.
int64_t rotary_blocks(int64_t rows);

// Blocks of 1024 threads that launch_attn_softmax_v2 asks for over `rows`
// rows of sequence_length keys. Throws std::runtime_error("Unsupport
// Seq_Length!") for sequence_length > 32768.
int64_t attn_softmax_blocks(int64_t rows, int sequence_length);

// ---- operand alignment ----

// Byte alignment that each kernel family's vector accesses need of the
// tensors it is handed. The bias-activation kernels move 16-byte groups; the
// residual and mixture kernels groups of 4 values; the QKV split 16-byte
// groups of its fused input; the __half layer norm pairs of halves; the
// dequantization reads int8 weights as 32-bit words. The softmax and the
// rotary embedding access single values.
template <typename T>
constexpr size_t kBiasActivationAlignment = 16;
template <typename T>
constexpr size_t kResidualAlignment = 4 * sizeof(T);
template <typename T>
constexpr size_t kSplitAlignment = 16;
template <typename T>
constexpr size_t kLayerNormAlignment = sizeof(T) == 2 ? 2 * sizeof(T) : sizeof(T);
constexpr size_t kInt8WeightAlignment = 4;

// ---- rotary position embedding ----

// Rotates the first rotary_dim elements of every row of head_size elements of
// the token-major query and key [batch, seq_len, num_heads, head_size] in
// place, adjacent pairs (0, 1), (2, 3), ... by p / 10000^(2i / rotary_dim) at
// position p = token + offset; only whole pairs within the row are rotated.
// Either flag selects the rotation; with both false, or no whole pair to
// rotate, nothing is launched.
template <typename T>
void launch_apply_rotary_pos_emb(T* mixed_query, T* key_layer, unsigned head_size, unsigned seq_len,
                                 unsigned rotary_dim, unsigned offset, unsigned num_heads,
                                 unsigned batch, bool rotate_half, bool rotate_every_two,
                                 hipStream_t stream);

// ---- QKV split and context transform ----

// Launch shape of the QKV split and of the context transform (the training
// layer's shape); a launcher queues nothing for a shape that does not fit.
using ::head_launch_shape;
using ::HeadLaunchShape;

// Splits token-major rows [batch, seq_length, trans_count * hidden_dim] into
// the heads-major query `output` [batch, heads, seq_length, head_dim] and the
// key and value cache blocks [batch * heads, 128 slots, head_dim], token s
// going to slot s of k_cache / v_cache (the caller advances both to the first
// new slot, seq_offset); keys and values of tokens past the cache's last slot
// (seq_offset + s >= 128) are not written. With rotate_every_two, query and
// key are rotated at positions seq_offset + s over the first rotary_dim
// elements of each head (rounded down to whole groups of 4 floats or 8
// halves). bias is not added, all_tokens and rotate_half do not change the
// result.
template <typename T>
void launch_bias_add_transform_0213(T* output, T* k_cache, T* v_cache, const T* vals, const T* bias,
                                    int batch_size, int seq_length, unsigned seq_offset,
                                    int all_tokens, int hidden_dim, int heads, int rotary_dim,
                                    bool rotate_half, bool rotate_every_two, hipStream_t stream,
                                    int trans_count);

// trans_count heads-major tensors [batch, heads, seq_length, head_dim] back
// to token-major rows [batch, seq_length, trans_count * hidden_dim].
template <typename T>
void launch_transform4d_0213(T* out, const T* in, int batch_size, int heads, int seq_length,
                             int hidden_dim, hipStream_t stream, int trans_count);

// ---- bias, activation and residual ----

// In place on [batch_size, intermediate_size]: input = act(input + bias),
// bias broadcast over the rows. Fastest when intermediate_size is a multiple
// of 4 (float) or 8 (__half).
template <typename T>
void launch_bias_gelu(T* input, const T* bias, int intermediate_size, int batch_size,
                      hipStream_t stream);
template <typename T>
void launch_bias_add(T* input, const T* bias, int intermediate_size, int batch_size,
                     hipStream_t stream);
template <typename T>
void launch_bias_relu(T* input, const T* bias, int intermediate_size, int batch_size,
                      hipStream_t stream);

// Residual update of [batch, hidden_dim] in place on output. preln:
// output += (input + attn + bias + attn_bias) / mp_size; otherwise
// output = output + input + bias (attn and attn_bias are not read).
template <typename T>
void launch_bias_residual(const T* input, T* output, const T* attn, const T* bias,
                          const T* attn_bias, int batch, int hidden_dim, int mp_size, bool preln,
                          hipStream_t stream);

// Parallel attention and MLP: output = output + attn + (input + attn_bias +
// bias) / mp_size; attn_bias may be null. Note hidden_dim before batch.
template <typename T>
void launch_gptj_residual_add(const T* input, T* output, const T* attn, const T* bias,
                              const T* attn_bias, int hidden_dim, int batch, int mp_size,
                              hipStream_t stream);

// Mixture-of-experts mix in place on mlp_out [seq_len, hidden_dim]:
// mlp_out = residual * coef[0:hidden_dim] + mlp_out * coef[hidden_dim:]. No
// rows, or rows of no group, launch nothing.
template <typename T>
void launch_moe_res_matmul(const T* residual, const T* coef, T* mlp_out, int seq_len,
                           int hidden_dim, hipStream_t stream);

// ---- int8 dequantization ----

// output = input * scale of the element's group, for an int8 weight of
// output_size rows of hidden_dim values. Plain form: `groups` equal blocks of
// whole rows, one scale each; hidden_dim below 4, no groups, or fewer rows
// than one block per group launches nothing.
template <typename T>
void launch_dequantize(T* output, const int8_t* input, const float* qscale, unsigned output_size,
                       unsigned hidden_dim, unsigned groups, hipStream_t stream);
// Merged form: a weight assembled from 2^merge_count parts along hidden_dim,
// each with `groups` groups; qscale holds groups * 2^merge_count scales, the
// parts of a group next to each other. Values past the last whole group take
// the last group's scale; no groups, no rows, no columns, or merge_count of
// 32 or more launches nothing.
template <typename T>
void launch_dequantize(T* output, const int8_t* input, const float* qscale, unsigned output_size,
                       unsigned hidden_dim, unsigned groups, unsigned merge_count,
                       hipStream_t stream);

// ---- attention softmax ----

// Masked, scaled softmax in place over batch_size * heads * num_seq rows of
// sequence_length scores. mask [batch, mask_stride, sequence_length] and
// alibi [batch, mp_size * heads, sequence_length] may be null; a mask_stride
// below 1 adds no mask. Rows of no keys launch nothing. Throws
// std::runtime_error("Unsupport Seq_Length!") for sequence_length > 32768.
template <typename T>
void launch_attn_softmax_v2(T* vals, const T* mask, const T* alibi, float layer_scale,
                            bool triangular, bool recompute, bool local_attention, int window_size,
                            int batch_size, int heads, int num_seq, int sequence_length,
                            int head_offset, int mask_stride, int mp_size, hipStream_t stream);

// ---- layer norm ----

// out = layer norm of each row of vals [batch_size, hidden_dim] with gamma
// and beta (hidden_dim even for __half).
template <typename T>
void launch_layer_norm(T* out, const T* vals, const T* gamma, const T* beta, float epsilon,
                       int batch_size, int hidden_dim, hipStream_t stream);

// norm = layer norm of vals + (residual + bias) when mlp_after_attn, else of
// vals alone. res_add and preLN are not used.
template <typename T>
void launch_residual_layer_norm(T* norm, T* res_add, const T* vals, const T* residual,
                                const T* bias, const T* gamma, const T* beta, float epsilon,
                                int batch_size, int hidden_dim, bool preLN, bool mlp_after_attn,
                                hipStream_t stream);

}  // namespace inference
