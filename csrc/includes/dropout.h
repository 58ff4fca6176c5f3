// Dropout with a byte mask (1 kept, 0 dropped) over rows of `dim` values.
// Outside training its ratio reads as 0.
#pragma once

#include <cstdint>
#include <stdexcept>

template <typename T>
class Dropout {
public:
    struct Config {
        float ratio;
        uint32_t dim;
        bool training;

        Config(float r, uint32_t d) : ratio(r), dim(d), training(true) {}

        float RATIO() const { return training ? ratio : 0.0f; }
    };

    explicit Dropout(const Config& config) : _config(config) {}

    virtual ~Dropout() {}

    bool HasDropout() const { return _config.RATIO() > 0.0f; }

    void SetTrainingMode(bool training) { _config.training = training; }

    void SetMask(uint8_t* mask)
    {
        if (!mask) { throw std::runtime_error("Dropout mask is null."); }
        _mask = mask;
    }

    void SetDimension(uint32_t dim) { _config.dim = dim; }

    Config GetConfig() const { return _config; }

    uint8_t* GetMask() const { return _mask; }

private:
    uint8_t* _mask = nullptr;
    Config _config;
};
