// Attention operators of inferlayer: the masked softmax over caller scores,
// the attention of one layer over the key/value cache in the workspace, and
// the same attention over caller keys and values.
#pragma once

#include <torch/extension.h>

#include <cstdint>
#include <vector>

enum class TransformerType : uint8_t { UNKNOWN = 0, GPTType = 1, BERTType = 2 };

template <typename T>
at::Tensor tq_softmax(at::Tensor& attn_scores, at::Tensor& attn_mask, at::Tensor& alibi,
                      bool triangular, bool recompute, bool local_attention, int window_size,
                      bool async_op, float layer_scale, int head_offset, int mp_size);

template <typename T>
std::vector<at::Tensor> tq_softmax_context(at::Tensor& query_key_value, at::Tensor& attn_mask,
                                           int rotary_dim, bool rotate_half, bool rotate_every_two,
                                           int heads, float norm_factor, bool triangular,
                                           bool local_attention, int window_size, bool no_masking,
                                           unsigned layer_id, unsigned num_layers,
                                           at::Tensor& alibi);

template <typename T>
std::vector<at::Tensor> tq_softmax_context1(at::Tensor& query, at::Tensor& prev_key,
                                            at::Tensor& new_key, at::Tensor& attn_mask,
                                            at::Tensor& prev_value, at::Tensor& new_value,
                                            int heads, float norm_factor, bool merging,
                                            bool triangular, bool local_attention, int window_size,
                                            bool no_masking);
