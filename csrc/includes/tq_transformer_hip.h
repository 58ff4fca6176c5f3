// One BERT-style encoder layer for training. It keeps only configuration:
// sizes, flags, the rocBLAS handle and stream taken at construction, and one
// configured building block per sub-operation. Weights, activations and the
// per-pass buffers belong to the caller.
//
// Notation: B batch, S sequence length, H hidden size, N heads, D = H / N,
// I intermediate size.
#pragma once

#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "dropout.h"
#include "feed_forward.h"
#include "gelu.h"
#include "normalize_layer.h"
#include "softmax.h"
#include "strided_batch_gemm.h"
#include "tq_transformer_workspace_layout.h"

// A head count of 0 would divide the hidden size by zero.
void check_num_heads(uint32_t num_heads);

template <typename T>
class BertTransformerLayer {
public:
    BertTransformerLayer(uint32_t layer_id, uint32_t batch_size, uint32_t hidden_size,
                         uint32_t num_heads, uint32_t intermediate_size, uint32_t seq_length,
                         float attn_prob_dropout_ratio, float hidden_output_dropout_ratio,
                         float layer_norm_eps, bool pre_or_postLayerNorm,
                         const std::vector<std::array<int, 3>>& gemm_algos,
                         bool attn_dropout_checkpoint, bool normalize_invertible,
                         bool gelu_checkpoint, bool stochastic_mode);

    virtual ~BertTransformerLayer() {}

    void SetSeqLength(uint32_t seq_len);
    void SetTrainingMode(bool training);
    void SetIntermediateBuffers(uint8_t* attn_prob_dropout_mask_ptr,
                                uint8_t* attn_output_dropout_mask_ptr,
                                uint8_t* layer_output_dropout_mask_ptr, T* attn_layer_norm_var,
                                T* attn_layer_norm_mean, T* layer_norm_var, T* layer_norm_mean);

    // Queues the layer's forward pass on its stream (GEMMs through the handle
    // bound to it). Scratch space is the workspace registered with the
    // Context; every other buffer is the caller's. Returns without waiting.
    void Forward(uint32_t bsz, const T* input_ptr, const T* input_mask_ptr, const T* attn_qkvw_ptr,
                 const T* attn_qkvb_ptr, const T* attn_ow_ptr, const T* attn_ob_ptr,
                 const T* attn_nw_ptr, const T* attn_nb_ptr, const T* inter_w_ptr,
                 const T* inter_b_ptr, const T* output_w_ptr, const T* output_b_ptr,
                 const T* norm_w_ptr, const T* norm_b_ptr, T* out_ptr, T* inp_norm_ptr, T* q_tf_ptr,
                 T* k_tf_ptr, T* v_tf_ptr, T* soft_out_ptr, T* ctx_bufB_ptr, T* attn_o_inp_ptr,
                 T* add_res_ptr, T* ff1_inp_ptr, T* gelu_inp_ptr, T* ff2_inp_ptr);

    // Queues the backward pass: from the output gradient and the activations
    // that Forward saved, overwrites the input gradient and the twelve
    // parameter gradients. Scratch space as in Forward.
    void Backward(uint32_t bsz, const T* grad_output_ptr, const T* input_ptr, const T* output_ptr,
                  const T* inp_norm_ptr, const T* q_tf_ptr, const T* k_tf_ptr, const T* v_tf_ptr,
                  const T* soft_out_ptr, const T* ctx_bufB_ptr, const T* attn_o_inp_ptr,
                  const T* add_res_ptr, const T* ff1_inp_ptr, const T* gelu_inp_ptr,
                  const T* ff2_inp_ptr, const T* input_mask_ptr, const T* attn_qkvw_ptr,
                  const T* attn_ow_ptr, const T* attn_nw_ptr, const T* attn_nb_ptr,
                  const T* inter_w_ptr, const T* inter_b_ptr, const T* output_w_ptr,
                  const T* norm_w_ptr, const T* norm_b_ptr, T* grad_input_ptr,
                  T* grad_attn_qkvw_ptr, T* grad_attn_qkvb_ptr, T* grad_attn_ow_ptr,
                  T* grad_attn_ob_ptr, T* grad_attn_nw_ptr, T* grad_attn_nb_ptr,
                  T* grad_inter_w_ptr, T* grad_inter_b_ptr, T* grad_output_w_ptr,
                  T* grad_output_b_ptr, T* grad_norm_w_ptr, T* grad_norm_b_ptr);

    hipStream_t GetStream() const { return _stream; }
    bool PreLayerNorm() const { return _pre_or_postLayerNorm; }
    bool AttnDropoutCheckpoint() const { return _attn_dropout_checkpoint; }
    bool NormalizeInvertible() const { return _normalize_invertible; }

    uint32_t GetBatchSize() const { return _batch_size; }
    uint32_t GetNumHeads() const { return _heads; }
    uint32_t GetSeqLength() const { return _seq_length; }
    uint32_t GetIntermediateSize() const { return _intermediate_size; }
    uint32_t GetHiddenSize() const { return _hidden_size; }
    bool IsTrainingMode() const { return _training; }
    bool GeluCheckpoint() const { return _gelu_checkpoint; }

    // What lays out a pass's workspace for `bsz` sequences of `seq_len`.
    TrainingPassSizes WorkspaceSizes(uint64_t bsz, uint64_t seq_len) const
    {
        return {bsz,
                seq_len,
                _hidden_size,
                _heads,
                _intermediate_size,
                _attn_dropout_checkpoint,
                _normalize_invertible,
                _gelu_checkpoint};
    }

protected:
    uint32_t _layer_id;
    uint32_t _batch_size;
    uint32_t _hidden_size;
    uint32_t _heads;
    uint32_t _size_per_head = 0;  // unused
    uint32_t _intermediate_size;
    uint32_t _seq_length;
    bool _pre_or_postLayerNorm;

    rocblas_handle _cublasHandle;
    hipStream_t _stream;

    FeedForward<T> _qkv_linear;
    FeedForward<T> _attn_out_linear;
    Normalize_Layer<T> _attn_layer_norm;
    Normalize_Layer<T> _layer_norm;
    Normalize_Layer<T>* _last_normalize = nullptr;  // unused
    FeedForward<T> _ff1, _ff2;
    Softmax<T> _softmax;
    Gelu<T> _gelu;
    Dropout<T> _attn_prob_dropout;
    Dropout<T> _attn_output_dropout;
    Dropout<T> _layer_output_dropout;
    StridedBatchGemm<T> _attn_scores;
    StridedBatchGemm<T> _attn_context;

    bool _training;
    bool _attn_dropout_checkpoint;
    bool _normalize_invertible;
    bool _gelu_checkpoint;
    bool _stochastic_mode;
};

// The documented workspace length of a pass, in elements of T, in 64 bits.
template <typename T>
uint64_t workspace_elements(uint32_t maxBatchSize, uint32_t seq_len, uint32_t hidden_size,
                            uint32_t intermediate_size, uint32_t heads, bool training,
                            bool gelu_checkpoint)
{
    const uint64_t batch = maxBatchSize;
    const uint64_t seq = seq_len;
    const uint64_t tokens_hidden = batch * seq * hidden_size;
    if (!training) return 4 * tokens_hidden;
    const uint64_t tokens_intermediate = batch * seq * intermediate_size;
    uint64_t size =
        6 * tokens_hidden + std::max(tokens_intermediate, 2 * batch * heads * seq * seq);
    if (gelu_checkpoint) size += 2 * tokens_intermediate;
    return size;
}

// The low 32 bits of workspace_elements, for callers that ask. The entries
// allocate what the passes' own workspace layouts need
// (tq_transformer_workspace_layout.h).
template <typename T>
uint32_t get_workspace_size(uint32_t maxBatchSize, uint32_t seq_len, uint32_t hidden_size,
                            uint32_t intermediate_size, uint32_t heads, bool training,
                            bool gelu_checkpoint)
{
    return static_cast<uint32_t>(workspace_elements<T>(
        maxBatchSize, seq_len, hidden_size, intermediate_size, heads, training, gelu_checkpoint));
}
