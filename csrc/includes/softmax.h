// Masked attention softmax over [batch * heads * seq, seq] scores.
#pragma once

#include <cstddef>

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

    void SetSeqLength(size_t seq_len) { config_.seq_length = seq_len; }

    size_t GetBatchSize() const { return config_.batchSize; }
    size_t GetNumHeads() const { return config_.heads; }
    size_t GetSeqLength() const { return config_.seq_length; }
    size_t GetProbDepth() const { return config_.prob_depth; }

private:
    Config config_;
};
