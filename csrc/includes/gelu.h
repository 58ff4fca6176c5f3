// Bias add with GELU over [rows, intermediate_size] activations.
#pragma once

#include <cstdint>

template <typename T>
class Gelu {
public:
    struct Config {
        uint32_t intermediate_size;
        explicit Config(uint32_t inter_size) : intermediate_size(inter_size) {}
    };

    explicit Gelu(const Config& config) : _config(config) {}

    virtual ~Gelu() {}

    uint32_t GetIntermediateSize() const { return _config.intermediate_size; }

private:
    Config _config;
};
