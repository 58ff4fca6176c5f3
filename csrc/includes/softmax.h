// Masked attention softmax over [batch * heads * seq, seq] scores.
#pragma once

#include <hip/hip_runtime.h>

#include <cstddef>

#include "custom_hip_layers.h"

// Runs the softmax and its gradient by handing each to a launcher on the caller's stream. Head
// count and row length come from a private copy of the configuration, the batch count from each
// call. Forward overwrites the scores with the probabilities, and Backward works from those
// probabilities, so the caller must keep them until then.
template <typename T>
class Softmax {
public:
    struct Config {
        size_t batchSize;
        size_t heads;
        size_t seq_length;
        size_t prob_depth;
        float temperature;
        bool mem_alloc;
        Config(size_t batch, size_t h, size_t seq, int prob_size = 0, float temp = 1.0f,
               bool mem_alloc_value = false)
            : batchSize(batch),
              heads(h),
              seq_length(seq),
              prob_depth(prob_size),
              temperature(temp),
              mem_alloc(mem_alloc_value)
        {
        }
    };

    explicit Softmax(Config config) : config_(config) {}

    // In place, with the additive mask row of each batch entry.
    void Forward(int bsz, T* vals, const T* attn_mask, hipStream_t& stream)
    {
        // The configuration holds size_t and the launcher takes int, so heads and seq_length must
        // fit in 31 bits.
        launch_attn_softmax<T>(vals, attn_mask, bsz, static_cast<int>(config_.heads),
                               static_cast<int>(config_.seq_length), stream);
    }

    // out_grad becomes the gradient of the scores, in place.
    void Backward(int bsz, T* out_grad, const T* soft_out, hipStream_t stream)
    {
        launch_attn_softmax_backward_v2<T>(out_grad, soft_out, bsz, static_cast<int>(config_.heads),
                                           static_cast<int>(config_.seq_length), stream);
    }

    // Both passes read the row length when called, so a backward pass needs the value its forward
    // pass had.
    void SetSeqLength(size_t seq_len) { config_.seq_length = seq_len; }

    size_t GetBatchSize() const { return config_.batchSize; }
    size_t GetNumHeads() const { return config_.heads; }
    size_t GetSeqLength() const { return config_.seq_length; }
    size_t GetProbDepth() const { return config_.prob_depth; }

private:
    Config config_;
};
