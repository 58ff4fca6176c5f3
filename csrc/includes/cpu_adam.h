// Adam and AdamW steps on fp32 state in host memory (module hostadam).
#pragma once

#include <cmath>
#include <cstddef>

#include "host_step_engine.h"
#include "simd.h"

class Adam_Optimizer : public HostStepEngine<Adam_Optimizer, 2> {
public:
    Adam_Optimizer(float alpha, float betta1, float betta2, float eps, float weight_decay,
                   bool adamw_mode);

    // Advances the decay powers to `step`: one multiplication when the step
    // number grows by one with unchanged betas, otherwise pow.
    void IncrementStep(size_t step, float beta1, float beta2);
    void update_state(float lr, float epsilon, float weight_decay, bool bias_correction);

private:
    // The element step that the engine runs.
    friend class HostStepEngine<Adam_Optimizer, 2>;

    // Tails fold the decayed gradient into a local copy only.
    static constexpr bool c_tail_writes_gradient = false;

    struct VectorConstants {
        AVX_Data betta1_4, betta2_4, betta1_minus1_4, betta2_minus1_4, bias2_sqrt, eps_4,
            step_size_4, weight_decay4;
    };
    struct TailConstants {
        float betta1_minus1, betta2_minus1, step_size, w_decay;
    };

    VectorConstants vector_constants() const;
    // state[0] is the first moment, state[1] the second.
    template <int span>
    void vector_update(const VectorConstants& c, AVX_Data* param, AVX_Data* grad,
                       AVX_Data (*state)[span]) const;
    TailConstants tail_constants() const;
    void tail_update(const TailConstants& c, float& param, float grad, float* state) const;

    bool decays() const { return _weight_decay > 0; }

    float _alpha;
    float _betta1;
    float _betta2;
    float _eps;
    float _weight_decay;
    float _betta1_t;
    float _betta2_t;
    size_t _step;
    float _bias_correction1;
    float _bias_correction2;
    bool _adamw_mode;
};

template <int span>
void Adam_Optimizer::vector_update(const VectorConstants& c, AVX_Data* param, AVX_Data* grad,
                                   AVX_Data (*state)[span]) const
{
    AVX_Data* const exp_avg = state[0];
    AVX_Data* const exp_avg_sq = state[1];
    if (decays() && !_adamw_mode) simd_fma<span>(grad, param, c.weight_decay4, grad);

    AVX_Data decayed[span];
    simd_mul<span>(decayed, exp_avg, c.betta1_4);
    simd_fma<span>(exp_avg, grad, c.betta1_minus1_4, decayed);

    AVX_Data grad_sq[span];
    simd_mul<span>(grad_sq, grad, grad);
    simd_mul<span>(decayed, exp_avg_sq, c.betta2_4);
    simd_fma<span>(exp_avg_sq, grad_sq, c.betta2_minus1_4, decayed);

    AVX_Data denom[span];
    simd_sqrt<span>(denom, exp_avg_sq);
    simd_fma<span>(denom, denom, c.bias2_sqrt, c.eps_4);
    AVX_Data update[span];
    simd_div<span>(update, exp_avg, denom);

    if (decays() && _adamw_mode) simd_fma<span>(param, param, c.weight_decay4, param);
    simd_fma<span>(param, update, c.step_size_4, param);
}
