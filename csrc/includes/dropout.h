// Dropout with a byte mask (1 kept, 0 dropped) over rows of `dim` values.
// Outside training its ratio reads as 0.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "custom_hip_layers.h"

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

    // Every operation runs whatever the ratio: at ratio 0 the forward forms
    // still write the mask and advance the random offset.

    // out = dropout(vals) over bsz rows of dim values; bwd re-applies the mask.
    void Forward(int bsz, T* out, const T* vals, hipStream_t stream, bool bwd = false)
    {
        launch_dropout<T>(out, vals, _mask, bsz * static_cast<int>(_config.dim),
                          static_cast<int>(_config.dim), _config.RATIO(), stream, bwd);
    }

    // out = dropout(vals + bias) + residual.
    void ForwardWithBias(int bsz, T* out, const T* vals, const T* residual, const T* bias,
                         hipStream_t stream)
    {
        launch_dropout<T>(out, vals, residual, bias, _mask, bsz, static_cast<int>(_config.dim),
                          _config.RATIO(), stream);
    }

    // vals = dropout(vals + bias), in place.
    void ForwardWithBias(int bsz, T* vals, const T* bias, hipStream_t stream)
    {
        launch_dropout<T>(vals, bias, _mask, bsz, static_cast<int>(_config.dim), _config.RATIO(),
                          stream);
    }

    void Backward(int bsz, T* d_vals, hipStream_t stream)
    {
        launch_dropout_grad<T>(d_vals, _mask, bsz * static_cast<int>(_config.dim), _config.RATIO(),
                               stream);
    }

    void Backward(int bsz, T* d_vals_out, const T* d_vals, hipStream_t stream)
    {
        launch_dropout_grad<T>(d_vals_out, d_vals, _mask, bsz * static_cast<int>(_config.dim),
                               _config.RATIO(), stream);
    }

    bool HasDropout() const { return _config.RATIO() > 0.0f; }

    void SetTrainingMode(bool training) { _config.training = training; }

    void SetMask(uint8_t* mask)
    {
        if (!mask) {
            throw std::runtime_error("Dropout mask is null.");
        }
        _mask = mask;
    }

    void SetDimension(uint32_t dim) { _config.dim = dim; }

    Config GetConfig() const { return _config; }

    uint8_t* GetMask() const { return _mask; }

private:
    uint8_t* _mask = nullptr;
    Config _config;
};
