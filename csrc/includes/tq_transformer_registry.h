// The module's transformer layers by caller-chosen id, and their creation.
// One registry holds both precisions: an id names one layer, held type-erased
// as a BertTransformerLayer<float> or BertTransformerLayer<__half>, which the
// entry's deleter tells apart.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

template <typename T>
class BertTransformerLayer;

extern std::unordered_map<int, std::shared_ptr<void>> s_transformer_layers;

// The layer stored under `layer_id`, as a layer of precision T. Throws
// std::invalid_argument when no layer has that id or when it was created with
// the other precision.
template <typename T>
std::shared_ptr<BertTransformerLayer<T>> find_transformer_layer(uint32_t layer_id);

// Seeds the module's dropout, fills the GEMM algorithm table on the module's
// first creation, and stores a new layer under `layer_id`, replacing any
// earlier one. Returns 0.
template <typename T>
int create_transformer_layer(uint32_t layer_id, uint32_t batch_size, uint32_t hidden_dim,
                             uint32_t num_heads, uint32_t intermediate_size,
                             float attn_dropout_ratio, float hidden_dropout_ratio,
                             float layer_norm_eps, int seed, bool pre_or_postLayerNorm,
                             bool test_gemm, bool attn_dropout_checkpoint,
                             bool normalize_invertible, bool gelu_checkpoint, bool stochastic_mode);
