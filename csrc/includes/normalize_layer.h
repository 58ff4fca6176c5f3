// Layer norm of the training layer over rows of `hiddenDim` values. The row
// statistics go to buffers that each pass sets.
#pragma once

#include <cstdint>
#include <stdexcept>

template <typename T>
class Normalize_Layer {
public:
    struct Config {
        uint32_t batchSize;
        uint32_t seqLength;
        uint32_t hiddenDim;
        float epsilon;
        bool training;
        bool useMean;  // false: the backward pass reconstructs from the output
        Config(uint32_t batch,
               uint32_t seq,
               uint32_t h,
               float epsilon_value,
               bool is_training,
               bool use_mean)
            : batchSize(batch),
              seqLength(seq),
              hiddenDim(h),
              epsilon(epsilon_value),
              training(is_training),
              useMean(use_mean)
        {
        }
    };

    explicit Normalize_Layer(Config config) : config_(config) {}

    bool UseMean() const { return config_.useMean; }

    void SetVar(T* variance)
    {
        if (!variance) { throw std::runtime_error("Normalize variance is null."); }
        vars = variance;
    }

    void SetMean(T* mean)
    {
        if (!mean) { throw std::runtime_error("Normalize mean is null."); }
        means = mean;
    }

    const Config& GetConfig() const { return config_; }
    T* GetVar() const { return vars; }
    T* GetMean() const { return means; }

private:
    Config config_;
    T* vars = nullptr;
    T* means = nullptr;
    T* vals_hat = nullptr;
};
