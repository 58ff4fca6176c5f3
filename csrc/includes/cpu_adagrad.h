// Adagrad steps on an fp32 squared-gradient accumulator in host memory
// (module hostadagrad).
#pragma once

#include <cstddef>

#include "host_step_engine.h"
#include "simd.h"

class Adagrad_Optimizer : public HostStepEngine<Adagrad_Optimizer, 1> {
public:
    Adagrad_Optimizer(float alpha, float eps, float weight_decay);

    void IncrementStep(size_t step) { _step = step; }
    void update_state(float lr, float epsilon, float weight_decay);

private:
    // The element step that the engine runs.
    friend class HostStepEngine<Adagrad_Optimizer, 1>;

    // A float-mode tail element leaves the update it applied in the gradient.
    static constexpr bool c_tail_writes_gradient = true;

    struct VectorConstants {
        AVX_Data eps_4, step_size_4, weight_decay4;
    };
    struct TailConstants {
        float step_size;
    };

    VectorConstants vector_constants() const;
    // state[0] is the accumulator.
    template <int span>
    void vector_update(const VectorConstants& c, AVX_Data* param, AVX_Data* grad,
                       AVX_Data (*state)[span]) const;
    TailConstants tail_constants() const { return {-_alpha}; }
    void tail_update(const TailConstants& c, float& param, float& grad, float* state) const;

    bool decays() const { return _weight_decay > 0; }

    float _alpha;
    float _eps;
    float _weight_decay;
    size_t _step;
};

// The decay enters the accumulator only; the numerator is the gradient as passed.
template <int span>
void Adagrad_Optimizer::vector_update(const VectorConstants& c, AVX_Data* param, AVX_Data* grad,
                                      AVX_Data (*state)[span]) const
{
    AVX_Data* const exp_avg_sq = state[0];
    AVX_Data decayed[span];
    if (decays()) {
        simd_fma<span>(decayed, param, c.weight_decay4, grad);
        simd_fma<span>(exp_avg_sq, decayed, decayed, exp_avg_sq);
    } else {
        simd_fma<span>(exp_avg_sq, grad, grad, exp_avg_sq);
    }
    AVX_Data update[span];
    simd_sqrt<span>(update, exp_avg_sq);
    simd_add<span>(update, update, c.eps_4);
    simd_div<span>(update, grad, update);
    simd_fma<span>(param, update, c.step_size_4, param);
}
