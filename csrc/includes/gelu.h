// Bias add with GELU over [rows, intermediate_size] activations.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

#include "custom_hip_layers.h"

template <typename T>
class Gelu {
public:
    struct Config {
        uint32_t intermediate_size;
        explicit Config(uint32_t inter_size) : intermediate_size(inter_size) {}
    };

    explicit Gelu(const Config& config) : _config(config) {}

    virtual ~Gelu() {}

    // output = gelu(input_buf + bias).
    void ForwardWithBiasAdd(int bsz, const T* input_buf, const T* bias, T* output,
                            hipStream_t stream)
    {
        launch_bias_gelu<T>(input_buf, bias, output, static_cast<int>(_config.intermediate_size),
                            bsz, stream);
    }

    // d_output is multiplied in place by the derivative at input_buf + bias.
    void Backward(int bsz, T* d_output, const T* input_buf, const T* bias, hipStream_t stream)
    {
        launch_d_gelu<T>(d_output, input_buf, bias, static_cast<int>(_config.intermediate_size),
                         bsz, stream);
    }

    uint32_t GetIntermediateSize() const { return _config.intermediate_size; }

private:
    Config _config;
};
