// A linear projection of the training layer: out = input * weightsT, with the
// weight stored [output, input].
#pragma once

#include <array>

template <typename T>
class FeedForward {
public:
    struct Config {
        int batchSize, outputSize, inputSize;
        std::array<int, 3> gemm_algos;  // {forward, weight gradient, input gradient}
        Config(int batch, int outputs, int inputs, const std::array<int, 3>& algos)
            : batchSize(batch), outputSize(outputs), inputSize(inputs), gemm_algos(algos)
        {
        }
    };

    explicit FeedForward(Config config) : config_(config) {}

    const Config& GetConfig() const { return config_; }

private:
    Config config_;
};
