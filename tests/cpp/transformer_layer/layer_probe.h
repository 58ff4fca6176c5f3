// Read access to a layer's configured blocks, for the tests only.
#pragma once

#include "tq_transformer_hip.h"

// Using-declarations in a struct make the base's protected members public under their own names,
// without adding data or changing behaviour. The inherited constructors let a test build a probe
// with the same arguments as the layer itself. A member renamed or removed in BertTransformerLayer
// has to follow here, or the header stops compiling.
template <typename T>
struct LayerProbe : BertTransformerLayer<T> {
    using BertTransformerLayer<T>::BertTransformerLayer;
    using BertTransformerLayer<T>::_qkv_linear;
    using BertTransformerLayer<T>::_attn_out_linear;
    using BertTransformerLayer<T>::_attn_layer_norm;
    using BertTransformerLayer<T>::_layer_norm;
    using BertTransformerLayer<T>::_ff1;
    using BertTransformerLayer<T>::_ff2;
    using BertTransformerLayer<T>::_softmax;
    using BertTransformerLayer<T>::_gelu;
    using BertTransformerLayer<T>::_attn_prob_dropout;
    using BertTransformerLayer<T>::_attn_output_dropout;
    using BertTransformerLayer<T>::_layer_output_dropout;
    using BertTransformerLayer<T>::_attn_scores;
    using BertTransformerLayer<T>::_attn_context;
    using BertTransformerLayer<T>::_cublasHandle;
    using BertTransformerLayer<T>::_stream;
    using BertTransformerLayer<T>::_pre_or_postLayerNorm;
    using BertTransformerLayer<T>::_attn_dropout_checkpoint;
    using BertTransformerLayer<T>::_normalize_invertible;
    using BertTransformerLayer<T>::_stochastic_mode;
};
