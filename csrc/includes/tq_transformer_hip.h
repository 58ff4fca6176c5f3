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

// A head count of 0 would divide the hidden size by zero.
void check_num_heads(uint32_t num_heads);

template <typename T>
class BertTransformerLayer {
public:
    BertTransformerLayer(uint32_t layer_id,
                         uint32_t batch_size,
                         uint32_t hidden_size,
                         uint32_t num_heads,
                         uint32_t intermediate_size,
                         uint32_t seq_length,
                         float attn_prob_dropout_ratio,
                         float hidden_output_dropout_ratio,
                         float layer_norm_eps,
                         bool pre_or_postLayerNorm,
                         const std::vector<std::array<int, 3>>& gemm_algos,
                         bool attn_dropout_checkpoint,
                         bool normalize_invertible,
                         bool gelu_checkpoint,
                         bool stochastic_mode);

    virtual ~BertTransformerLayer() {}

    void SetSeqLength(uint32_t seq_len);
    void SetTrainingMode(bool training);
    void SetIntermediateBuffers(uint8_t* attn_prob_dropout_mask_ptr,
                                uint8_t* attn_output_dropout_mask_ptr,
                                uint8_t* layer_output_dropout_mask_ptr,
                                T* attn_layer_norm_var,
                                T* attn_layer_norm_mean,
                                T* layer_norm_var,
                                T* layer_norm_mean);

    uint32_t GetBatchSize() const { return _batch_size; }
    uint32_t GetNumHeads() const { return _heads; }
    uint32_t GetSeqLength() const { return _seq_length; }
    uint32_t GetIntermediateSize() const { return _intermediate_size; }
    uint32_t GetHiddenSize() const { return _hidden_size; }
    bool IsTrainingMode() const { return _training; }
    bool GeluCheckpoint() const { return _gelu_checkpoint; }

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

// Workspace length of one pass, in elements of T. The products are formed in
// 64 bits; the result is their sum's low 32 bits.
template <typename T>
uint32_t get_workspace_size(uint32_t maxBatchSize,
                            uint32_t seq_len,
                            uint32_t hidden_size,
                            uint32_t intermediate_size,
                            uint32_t heads,
                            bool training,
                            bool gelu_checkpoint)
{
    const uint64_t batch = maxBatchSize;
    const uint64_t seq = seq_len;
    const uint64_t tokens_hidden = batch * seq * hidden_size;
    if (!training) return static_cast<uint32_t>(4 * tokens_hidden);
    const uint64_t tokens_intermediate = batch * seq * intermediate_size;
    uint64_t size = 6 * tokens_hidden +
                    std::max(tokens_intermediate, 2 * batch * heads * seq * seq);
    if (gelu_checkpoint) size += 2 * tokens_intermediate;
    return static_cast<uint32_t>(size);
}
