// The tiled vector step shared by the host optimizers.
//
// One step over n elements runs a 64-element stage (eight vectors per
// iteration), a 32-element stage, an 8-element stage and a scalar tail, each
// on what the earlier ones left. Every stage is cut into tiles of
// c_tile_elements, one OpenMP loop per tile. With a device copy requested,
// each finished tile is staged in one of two pinned buffers and pushed to the
// GPU's fp16 parameters on the stream of that buffer while the next tile is
// computed into the other buffer.
//
// The optimizer (CRTP) supplies the element step:
//   VectorConstants vector_constants() const;
//   template <int span> void vector_update(const VectorConstants&, AVX_Data* param,
//       AVX_Data* grad, AVX_Data (*state)[span]) const;
//   TailConstants tail_constants() const;
//   void tail_update(const TailConstants&, float& param, float& grad,
//       float* state) const;
//   static constexpr bool c_tail_writes_gradient;
// When c_tail_writes_gradient is set, tail_update leaves in `grad` what a
// float-mode tail stores back into the gradient array (otherwise it may take
// `grad` by value).
//
// In half mode (half_precision) params and grads are fp16 arrays passed as
// float pointers; optimizer state is always fp32.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "context_hip.h"
#include "param_update_kernels.h"
#include "simd.h"

// Bounds the pinned memory to two buffers of 512 MiB per optimizer.
constexpr size_t c_tile_elements = 0x8000000;

template <class Optimizer, size_t kStateArrays>
class HostStepEngine {
public:
    using StateArrays = std::array<float*, kStateArrays>;

    HostStepEngine(const HostStepEngine&) = delete;
    HostStepEngine& operator=(const HostStepEngine&) = delete;

    void Step_8(float* _params, float* grads, StateArrays states, size_t _param_size,
                __half* dev_params = nullptr, bool half_precision = false);
    void Step_4(float* _params, float* grads, StateArrays states, size_t _param_size,
                __half* dev_params = nullptr, bool half_precision = false);
    void Step_1(float* _params, float* grads, StateArrays states, size_t _param_size,
                __half* dev_params = nullptr, bool half_precision = false);
    template <int span>
    void Step_AVX(size_t* rounded_size, float* _params, float* grads, StateArrays states,
                  size_t _param_size, __half* dev_params = nullptr, bool half_precision = false);
    void SynchronizeStreams();

    // False when a pinned allocation failed; a device copy needs both buffers.
    bool has_staging_buffers() const { return _doubled_buffer[0] && _doubled_buffer[1]; }

protected:
    HostStepEngine();
    ~HostStepEngine();

private:
    using Stage = void (HostStepEngine::*)(float*, float*, StateArrays, size_t, __half*, bool);

    const Optimizer& optimizer() const { return static_cast<const Optimizer&>(*this); }

    // Runs `next` on the elements after the first `covered` ones, if any.
    void continue_with(Stage next, size_t covered, float* _params, float* grads, StateArrays states,
                       size_t _param_size, __half* dev_params, bool half_precision);
    // One tile's loop over the groups [t, t + copy_size); staging is null
    // without a device copy. Half mode is a template argument so that the
    // loop body carries no mode tests.
    template <int span, bool half_precision, class Constants>
    void vector_tile(const Constants& constants, float* _params, float* grads,
                     const StateArrays& states, size_t t, size_t copy_size, float* staging) const;
    void scalar_tail(float* _params, float* grads, StateArrays states, size_t _param_size,
                     __half* dev_params, bool half_precision);
    // The wait rule: from the third tile after both streams were idle, a
    // buffer may still be feeding the copy queued from it two tiles earlier.
    void begin_tile();
    void finish_tile(__half* dev_params, size_t first, size_t count, bool staged_half);

    float* _doubled_buffer[2];
    bool _buf_index;
    hipStream_t _streams[2];
    size_t _tiles_since_sync;
};

template <class Optimizer, size_t kStateArrays>
HostStepEngine<Optimizer, kStateArrays>::HostStepEngine()
    : _doubled_buffer{nullptr, nullptr}, _buf_index(false), _tiles_since_sync(0)
{
    // Streams first: the first optimizer creates the Context, and if that
    // throws no pinned memory has been taken yet.
    _streams[0] = Context::Instance().GetCurrentStream();
    _streams[1] = Context::Instance().GetNewStream();
    for (float*& buffer : _doubled_buffer) {
        if (hipHostMalloc(reinterpret_cast<void**>(&buffer), c_tile_elements * sizeof(float), 0) !=
            hipSuccess)
            buffer = nullptr;
    }
}

template <class Optimizer, size_t kStateArrays>
HostStepEngine<Optimizer, kStateArrays>::~HostStepEngine()
{
    for (float* buffer : _doubled_buffer)
        if (buffer) hipHostFree(buffer);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::Step_8(float* _params, float* grads,
                                                     StateArrays states, size_t _param_size,
                                                     __half* dev_params, bool half_precision)
{
    size_t covered = 0;
    Step_AVX<8>(&covered, _params, grads, states, _param_size, dev_params, half_precision);
    continue_with(&HostStepEngine::Step_4, covered, _params, grads, states, _param_size, dev_params,
                  half_precision);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::Step_4(float* _params, float* grads,
                                                     StateArrays states, size_t _param_size,
                                                     __half* dev_params, bool half_precision)
{
    size_t covered = 0;
    Step_AVX<4>(&covered, _params, grads, states, _param_size, dev_params, half_precision);
    continue_with(&HostStepEngine::Step_1, covered, _params, grads, states, _param_size, dev_params,
                  half_precision);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::Step_1(float* _params, float* grads,
                                                     StateArrays states, size_t _param_size,
                                                     __half* dev_params, bool half_precision)
{
    size_t covered = 0;
    Step_AVX<1>(&covered, _params, grads, states, _param_size, dev_params, half_precision);
    continue_with(&HostStepEngine::scalar_tail, covered, _params, grads, states, _param_size,
                  dev_params, half_precision);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::continue_with(Stage next, size_t covered,
                                                            float* _params, float* grads,
                                                            StateArrays states, size_t _param_size,
                                                            __half* dev_params, bool half_precision)
{
    if (covered >= _param_size) return;
    // Vector stages cover multiples of 8, so a half-mode advance is a whole
    // number of floats.
    const size_t advance = half_precision ? covered / 2 : covered;
    for (float*& state : states) state += covered;
    (this->*next)(_params + advance, grads + advance, states, _param_size - covered,
                  dev_params ? dev_params + covered : nullptr, half_precision);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::begin_tile()
{
    if (_tiles_since_sync++ >= 2) hipStreamSynchronize(_streams[_buf_index]);
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::finish_tile(__half* dev_params, size_t first,
                                                          size_t count, bool staged_half)
{
    if (!dev_params) return;
    // A tile has at most c_tile_elements elements, so its count fits an int.
    const int n = static_cast<int>(count);
    if (staged_half)
        launch_param_update_half(_doubled_buffer[_buf_index], dev_params + first, n,
                                 _streams[_buf_index]);
    else
        launch_param_update(_doubled_buffer[_buf_index], dev_params + first, n,
                            _streams[_buf_index]);
    _buf_index = !_buf_index;
}

template <class Optimizer, size_t kStateArrays>
template <int span>
void HostStepEngine<Optimizer, kStateArrays>::Step_AVX(size_t* rounded_size, float* _params,
                                                       float* grads, StateArrays states,
                                                       size_t _param_size, __half* dev_params,
                                                       bool half_precision)
{
    constexpr size_t group = SIMD_WIDTH * span;
    const size_t rounded = _param_size - _param_size % group;
    const auto constants = optimizer().vector_constants();

    for (size_t t = 0; t < rounded; t += c_tile_elements) {
        const size_t copy_size = std::min(c_tile_elements, rounded - t);
        begin_tile();
        float* const staging = dev_params ? _doubled_buffer[_buf_index] : nullptr;
        if (half_precision)
            vector_tile<span, true>(constants, _params, grads, states, t, copy_size, staging);
        else
            vector_tile<span, false>(constants, _params, grads, states, t, copy_size, staging);
        finish_tile(dev_params, t, copy_size, half_precision);
    }
    *rounded_size = rounded;
}

template <class Optimizer, size_t kStateArrays>
template <int span, bool half_precision, class Constants>
void HostStepEngine<Optimizer, kStateArrays>::vector_tile(const Constants& constants,
                                                          float* _params, float* grads,
                                                          const StateArrays& states, size_t t,
                                                          size_t copy_size, float* staging) const
{
    constexpr size_t group = SIMD_WIDTH * span;
    // Half-mode arrays are addressed by element through float pointers.
    constexpr int rshft = half_precision ? 1 : 0;
#pragma omp parallel for schedule(static)
    for (uint64_t i = t; i < t + copy_size; i += group) {
        AVX_Data param[span], grad[span], state[kStateArrays][span];
        simd_load<span>(grad, grads + (i >> rshft), half_precision);
        simd_load<span>(param, _params + (i >> rshft), half_precision);
        for (size_t s = 0; s < kStateArrays; ++s) simd_load<span>(state[s], states[s] + i, false);

        optimizer().template vector_update<span>(constants, param, grad, state);

        simd_store<span>(_params + (i >> rshft), param, half_precision);
        if (staging) simd_store<span>(staging + ((i - t) >> rshft), param, half_precision);
        for (size_t s = 0; s < kStateArrays; ++s) simd_store<span>(states[s] + i, state[s], false);
    }
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::scalar_tail(float* _params, float* grads,
                                                          StateArrays states, size_t _param_size,
                                                          __half* dev_params, bool half_precision)
{
    const auto constants = optimizer().tail_constants();
    // fp16 bits; narrowing uses the processor's current rounding mode.
    uint16_t* const params_cast_h = reinterpret_cast<uint16_t*>(_params);
    uint16_t* const grads_cast_h = reinterpret_cast<uint16_t*>(grads);

    for (size_t t = 0; t < _param_size; t += c_tile_elements) {
        const size_t copy_size = std::min(c_tile_elements, _param_size - t);
        begin_tile();
        float* const staging = dev_params ? _doubled_buffer[_buf_index] : nullptr;
#pragma omp parallel for schedule(static)
        for (uint64_t k = t; k < t + copy_size; ++k) {
            float param = half_precision ? _cvtsh_ss(params_cast_h[k]) : _params[k];
            float grad = half_precision ? _cvtsh_ss(grads_cast_h[k]) : grads[k];
            float state[kStateArrays];
            for (size_t s = 0; s < kStateArrays; ++s) state[s] = states[s][k];

            optimizer().tail_update(constants, param, grad, state);

            if (staging) staging[k - t] = param;
            if (half_precision) {
                params_cast_h[k] = _cvtss_sh(param, _MM_FROUND_CUR_DIRECTION);
            } else {
                _params[k] = param;
                if constexpr (Optimizer::c_tail_writes_gradient) grads[k] = grad;
            }
            for (size_t s = 0; s < kStateArrays; ++s) states[s][k] = state[s];
        }
        // The tail stages fp32 in both modes; the GPU narrows it.
        finish_tile(dev_params, t, copy_size, false);
    }
}

template <class Optimizer, size_t kStateArrays>
void HostStepEngine<Optimizer, kStateArrays>::SynchronizeStreams()
{
    hipStreamSynchronize(_streams[0]);
    hipStreamSynchronize(_streams[1]);
    _tiles_since_sync = 0;
}
