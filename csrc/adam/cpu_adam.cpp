/*
 * Keeps Adam's settings and running beta powers and updates single elements from them. A step
 * calls IncrementStep first, then update_state, which derives the bias corrections from the new
 * powers, and only then builds the vector or tail constants.
 */
#include "cpu_adam.h"

#include <cmath>

Adam_Optimizer::Adam_Optimizer(float alpha, float betta1, float betta2, float eps,
                               float weight_decay, bool adamw_mode)
    : _alpha(alpha),
      _betta1(betta1),
      _betta2(betta2),
      _eps(eps),
      _weight_decay(weight_decay),
      _betta1_t(1.0f),
      _betta2_t(1.0f),
      _step(0),
      _bias_correction1(1.0f),
      _bias_correction2(1.0f),
      _adamw_mode(adamw_mode)
{
}

void Adam_Optimizer::IncrementStep(size_t step, float beta1, float beta2)
{
    // Consecutive steps with unchanged betas need one multiplication: with beta1 0.9, going from
    // step 2 to 3 turns 0.81 into 0.729. A jump, as after loading a checkpoint, or new betas
    // recompute the powers with pow.
    if (beta1 == _betta1 && beta2 == _betta2) {
        _step++;
        if (_step == step) {
            _betta1_t = _betta1 * _betta1_t;
            _betta2_t = _betta2 * _betta2_t;
            return;
        }
    } else {
        _betta1 = beta1;
        _betta2 = beta2;
    }
    _step = step;
    _betta1_t =
        static_cast<float>(std::pow(static_cast<double>(_betta1), static_cast<double>(step)));
    _betta2_t =
        static_cast<float>(std::pow(static_cast<double>(_betta2), static_cast<double>(step)));
}

void Adam_Optimizer::update_state(float lr, float epsilon, float weight_decay, bool bias_correction)
{
    _alpha = lr;
    _eps = epsilon;
    _weight_decay = weight_decay;
    _bias_correction1 = 1.0f;
    _bias_correction2 = 1.0f;
    if (bias_correction) {
        _bias_correction1 = 1 - _betta1_t;
        // This is a reciprocal root because it multiplies sqrt(v): at step 1 with beta2 0.999 it
        // is about 31.6. The step must be at least 1 here, as both differences are zero at step 0.
        _bias_correction2 = 1 / std::sqrt(1 - _betta2_t);
    }
}

Adam_Optimizer::VectorConstants Adam_Optimizer::vector_constants() const
{
    // AdamW scales the parameter by this factor, -0.00001 for rate 0.001 and decay 0.01; plain
    // Adam adds decay times parameter to the gradient.
    const float decay = _adamw_mode ? -_alpha * _weight_decay : _weight_decay;
    return {simd_broadcast(_betta1),
            simd_broadcast(_betta2),
            simd_broadcast(1 - _betta1),
            simd_broadcast(1 - _betta2),
            simd_broadcast(_bias_correction2),
            simd_broadcast(_eps),
            simd_broadcast(-_alpha / _bias_correction1),
            simd_broadcast(decay)};
}

Adam_Optimizer::TailConstants Adam_Optimizer::tail_constants() const
{
    return {1 - _betta1, 1 - _betta2, -_alpha / _bias_correction1, -_alpha * _weight_decay};
}

void Adam_Optimizer::tail_update(const TailConstants& c, float& param, float grad,
                                 float* state) const
{
    float& m = state[0];
    float& v = state[1];
    if (decays() && !_adamw_mode) grad = std::fma(param, _weight_decay, grad);
    // Despite its name, betta1_minus1 holds 1 - beta1.
    m = std::fma(m, _betta1, grad * c.betta1_minus1);
    v = std::fma(v, _betta2, (grad * grad) * c.betta2_minus1);
    const float denom = std::fma(std::sqrt(v), _bias_correction2, _eps);
    // The decay acts on the parameter before the moment step and never enters m or v.
    if (decays() && _adamw_mode) param = std::fma(param, c.w_decay, param);
    param = std::fma(m / denom, c.step_size, param);
}
