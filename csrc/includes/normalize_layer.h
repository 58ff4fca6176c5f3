// Layer norm of the training layer over rows of `hiddenDim` values. The row
// statistics go to buffers that each pass sets.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "custom_hip_layers.h"

// Binds one layer norm's settings and its row-statistics buffers to the kernel launchers. A
// forward pass writes the statistics through `vars` (and `means`), and the matching backward pass
// reads them from there, so both must run with the same buffers set. SetVar has to come before any
// pass, and SetMean before ForwardCheckpoint and the backward forms that take `norm_in`. The
// passes hand these pointers on without a null check.
template <typename T>
class Normalize_Layer {
public:
    // Fixed at construction. The passes read `hiddenDim`, `epsilon`, `training` and `useMean` from
    // here, but take their batch size from the `bsz` argument of each call, not from `batchSize`.
    struct Config {
        uint32_t batchSize;
        uint32_t seqLength;
        uint32_t hiddenDim;
        float epsilon;
        bool training;
        bool useMean;  // false: the backward pass reconstructs from the output
        Config(uint32_t batch, uint32_t seq, uint32_t h, float epsilon_value, bool is_training,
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

    // The normalised rows of `residual` go to `vals`; the statistics of each
    // row to vars and means.
    void ForwardCheckpoint(int bsz, T* vals, const T* residual, const T* gamma, const T* betta,
                           hipStream_t& stream, bool preLayerNorm)
    {
        launch_bias_residual_layer_norm<T>(vals, residual, gamma, betta, config_.epsilon, bsz,
                                           config_.hiddenDim, stream, preLayerNorm,
                                           config_.training, vars, means);
    }

    // As ForwardCheckpoint, keeping the variance only.
    void Forward(int bsz, T* vals, const T* residual, const T* gamma, const T* betta,
                 hipStream_t& stream, bool preLayerNorm)
    {
        // Without the `means` argument that buffer keeps its earlier contents, so the backward
        // pass to pair with this is the one that takes `norm_out` and `betta`.
        launch_bias_residual_layer_norm<T>(vals, residual, gamma, betta, config_.epsilon, bsz,
                                           config_.hiddenDim, stream, preLayerNorm,
                                           config_.training, vars);
    }

    // Gradients from the layer norm's input `norm_in` and the kept means.
    void Backward(int bsz, const T* out_grad, const T* gamma, T* gamma_grad, T* betta_grad,
                  hipStream_t* streams, T* inp_grad_out, const T* norm_in)
    {
        launch_layerNorm_backward<T>(out_grad, norm_in, vars, means, gamma, gamma_grad, betta_grad,
                                     inp_grad_out, bsz, config_.hiddenDim, streams);
    }

    // Gradients reconstructed from the layer norm's output `norm_out`.
    void Backward(int bsz, const T* out_grad, const T* gamma, const T* betta, T* gamma_grad,
                  T* betta_grad, hipStream_t* streams, T* inp_grad_out, const T* norm_out)
    {
        // The launcher's flag is the inverse of the setting: `useMean` false passes true. The
        // setting does not pick the overload; the caller does, by passing `betta` and the output
        // instead of the input.
        launch_layerNorm_backward<T>(out_grad, norm_out, vars, gamma, gamma_grad, betta_grad,
                                     inp_grad_out, bsz, config_.hiddenDim, streams,
                                     !config_.useMean, betta);
    }

    // As Backward, adding out_grad2 to the input gradient.
    void BackwardFusedAdd(int bsz, const T* out_grad1, const T* out_grad2, const T* gamma,
                          T* gamma_grad, T* betta_grad, hipStream_t* streams, T* inp_grad_out,
                          const T* norm_in)
    {
        launch_layerNorm_backward_fused_add<T>(out_grad1, out_grad2, norm_in, vars, means, gamma,
                                               gamma_grad, betta_grad, inp_grad_out, bsz,
                                               config_.hiddenDim, streams);
    }

    // Reconstructing form: it reads `vars` but not `means`, so it can also follow Forward.
    void BackwardFusedAdd(int bsz, const T* out_grad1, const T* out_grad2, const T* gamma,
                          const T* betta, T* gamma_grad, T* betta_grad, hipStream_t* streams,
                          T* inp_grad_out, const T* norm_out)
    {
        launch_layerNorm_backward_fused_add<T>(out_grad1, out_grad2, norm_out, vars, gamma,
                                               gamma_grad, betta_grad, inp_grad_out, bsz,
                                               config_.hiddenDim, streams, !config_.useMean, betta);
    }

    bool UseMean() const { return config_.useMean; }

    // Stores the pointer only: the caller keeps ownership, and the buffer must stay valid until
    // the kernels launched with it have finished. A later call redirects later launches, not those
    // already queued.
    void SetVar(T* variance)
    {
        // Throwing before the assignment leaves the previous buffer in place.
        if (!variance) {
            throw std::runtime_error("Normalize variance is null.");
        }
        vars = variance;
    }

    // Same ownership and lifetime rules as SetVar.
    void SetMean(T* mean)
    {
        if (!mean) {
            throw std::runtime_error("Normalize mean is null.");
        }
        means = mean;
    }

    const Config& GetConfig() const { return config_; }
    T* GetVar() const { return vars; }
    T* GetMean() const { return means; }

private:
    Config config_;
    // Both are null until set, and the destructor frees neither.
    T* vars = nullptr;
    T* means = nullptr;
    T* vals_hat = nullptr;
};
