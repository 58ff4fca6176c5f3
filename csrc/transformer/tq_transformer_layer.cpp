// Construction and configuration of the training layer.
#include "tq_transformer_hip.h"

#include <hip/hip_fp16.h>

#include <cmath>
#include <stdexcept>

#include "context_hip.h"

// Throws std::invalid_argument for zero heads. The layer's constructor and
// create_transformer_layer both call it, because each divides the hidden size by the head count
// and an integer division by zero is undefined.
void check_num_heads(uint32_t num_heads)
{
    if (num_heads == 0) {
        throw std::invalid_argument("num_heads must be greater than 0");
    }
}

namespace {

// 1 / sqrt(D) in double, stored as float; the half layer keeps the value
// rounded to half so that its GEMMs see exactly the scale they can represent.
template <typename T>
float attention_scale(uint32_t size_per_head);

// Square root and division run in double, so the result is rounded once, on the cast to float.
// size_per_head must not be zero, which would give infinity; 64 gives exactly 0.125.
template <>
float attention_scale<float>(uint32_t size_per_head)
{
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(size_per_head)));
}

template <>
float attention_scale<__half>(uint32_t size_per_head)
{
    // The round trip through half drops the bits a half cannot hold. For 48 the double is about
    // 0.1443376 and the nearest half is 1182/8192, about 0.1442871; for 64 the value stays 0.125.
    return __half2float(__double2half(1.0 / std::sqrt(static_cast<double>(size_per_head))));
}

}  // namespace

// The comma expression for _heads checks num_heads before storing it. Members are initialised in
// the order the class declares them, not the order written here, so _heads must stay declared
// ahead of the members that divide by num_heads. gemm_algos needs at least five entries, since
// at() throws std::out_of_range otherwise: 0 serves both attention linears, 1 and 2 the
// feed-forward pair, 3 the scores and 4 the context. With hidden_size 1024 and 16 heads, each head
// has 64 values and the scores are scaled by 0.125.
template <typename T>
BertTransformerLayer<T>::BertTransformerLayer(
    uint32_t layer_id, uint32_t batch_size, uint32_t hidden_size, uint32_t num_heads,
    uint32_t intermediate_size, uint32_t seq_length, float attn_prob_dropout_ratio,
    float hidden_output_dropout_ratio, float layer_norm_eps, bool pre_or_postLayerNorm,
    const std::vector<std::array<int, 3>>& gemm_algos, bool attn_dropout_checkpoint,
    bool normalize_invertible, bool gelu_checkpoint, bool stochastic_mode)
    : _layer_id(layer_id),
      _batch_size(batch_size),
      _hidden_size(hidden_size),
      _heads((check_num_heads(num_heads), num_heads)),
      _intermediate_size(intermediate_size),
      _seq_length(seq_length),
      _pre_or_postLayerNorm(pre_or_postLayerNorm),
      _cublasHandle(Context::Instance().GetCublasHandle()),
      _stream(Context::Instance().GetCurrentStream()),
      _qkv_linear(typename FeedForward<T>::Config(batch_size * seq_length, 3 * hidden_size,
                                                  hidden_size, gemm_algos.at(0))),
      _attn_out_linear(typename FeedForward<T>::Config(batch_size * seq_length, hidden_size,
                                                       hidden_size, gemm_algos.at(0))),
      _attn_layer_norm(typename Normalize_Layer<T>::Config(
          batch_size, seq_length, hidden_size, layer_norm_eps, true, !normalize_invertible)),
      _layer_norm(typename Normalize_Layer<T>::Config(batch_size, seq_length, hidden_size,
                                                      layer_norm_eps, true, !normalize_invertible)),
      _ff1(typename FeedForward<T>::Config(batch_size * seq_length, intermediate_size, hidden_size,
                                           gemm_algos.at(1))),
      _ff2(typename FeedForward<T>::Config(batch_size * seq_length, hidden_size, intermediate_size,
                                           gemm_algos.at(2))),
      _softmax(typename Softmax<T>::Config(batch_size, num_heads, seq_length)),
      _gelu(typename Gelu<T>::Config(intermediate_size)),
      _attn_prob_dropout(typename Dropout<T>::Config(attn_prob_dropout_ratio, seq_length)),
      _attn_output_dropout(typename Dropout<T>::Config(hidden_output_dropout_ratio, hidden_size)),
      _layer_output_dropout(typename Dropout<T>::Config(hidden_output_dropout_ratio, hidden_size)),
      _attn_scores(typename StridedBatchGemm<T>::Config(
          batch_size * num_heads, seq_length, seq_length, hidden_size / num_heads,
          attention_scale<T>(hidden_size / num_heads), 0.0f, rocblas_operation_transpose,
          rocblas_operation_none, gemm_algos.at(3))),
      _attn_context(typename StridedBatchGemm<T>::Config(
          batch_size * num_heads, hidden_size / num_heads, seq_length, seq_length, 1.0f, 0.0f,
          rocblas_operation_none, rocblas_operation_none, gemm_algos.at(4))),
      _training(true),
      _attn_dropout_checkpoint(attn_dropout_checkpoint),
      _normalize_invertible(normalize_invertible),
      _gelu_checkpoint(gelu_checkpoint),
      _stochastic_mode(stochastic_mode)
{
}

// Adapts the layer to another sequence length without rebuilding it. The arguments of both
// SetConfig calls follow the order used in the constructor. With 1024 hidden values, 16 heads and
// seq_len 384, the scores get (384, 384, 64) and the context (64, 384, 384). The score scale
// depends only on the head size, so it needs no update.
template <typename T>
void BertTransformerLayer<T>::SetSeqLength(uint32_t seq_len)
{
    // _heads cannot be zero here, since the constructor rejects that.
    const uint32_t size_per_head = _hidden_size / _heads;
    _seq_length = seq_len;
    _softmax.SetSeqLength(seq_len);
    _attn_prob_dropout.SetDimension(seq_len);
    _attn_scores.SetConfig(seq_len, seq_len, size_per_head);
    _attn_context.SetConfig(size_per_head, seq_len, seq_len);
}

template <typename T>
void BertTransformerLayer<T>::SetTrainingMode(bool training)
{
    _attn_prob_dropout.SetTrainingMode(training);
    _attn_output_dropout.SetTrainingMode(training);
    _layer_output_dropout.SetTrainingMode(training);
}

// Passes bare pointers on to the dropouts and layer norms; no length comes with them, so none is
// checked here. For each norm the variance comes before the mean, and both have type T*, so
// swapped arguments would still compile.
template <typename T>
void BertTransformerLayer<T>::SetIntermediateBuffers(uint8_t* attn_prob_dropout_mask_ptr,
                                                     uint8_t* attn_output_dropout_mask_ptr,
                                                     uint8_t* layer_output_dropout_mask_ptr,
                                                     T* attn_layer_norm_var,
                                                     T* attn_layer_norm_mean, T* layer_norm_var,
                                                     T* layer_norm_mean)
{
    _attn_prob_dropout.SetMask(attn_prob_dropout_mask_ptr);
    _attn_output_dropout.SetMask(attn_output_dropout_mask_ptr);
    _layer_output_dropout.SetMask(layer_output_dropout_mask_ptr);
    _attn_layer_norm.SetVar(attn_layer_norm_var);
    _attn_layer_norm.SetMean(attn_layer_norm_mean);
    _layer_norm.SetVar(layer_norm_var);
    _layer_norm.SetMean(layer_norm_mean);
}

// The member templates are defined in this source file, so other sources can link only against the
// precisions instantiated here. Another precision also needs its own attention_scale
// specialisation, as the primary template has no body.
template class BertTransformerLayer<float>;
template class BertTransformerLayer<__half>;
