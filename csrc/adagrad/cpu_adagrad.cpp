/*
 * Holds the Adagrad settings and updates single elements in tail_update, which keeps the running
 * sum of squared gradients in state[0]. Settings from update_state reach only the constants built
 * afterwards, so it comes before a step.
 */
#include "cpu_adagrad.h"

#include <cmath>

Adagrad_Optimizer::Adagrad_Optimizer(float alpha, float eps, float weight_decay)
    : _alpha(alpha), _eps(eps), _weight_decay(weight_decay), _step(0)
{
}

void Adagrad_Optimizer::update_state(float lr, float epsilon, float weight_decay)
{
    _alpha = lr;
    _eps = epsilon;
    _weight_decay = weight_decay;
}

Adagrad_Optimizer::VectorConstants Adagrad_Optimizer::vector_constants() const
{
    // The rate is negated so that the update is added.
    return {simd_broadcast(_eps), simd_broadcast(-_alpha), simd_broadcast(_weight_decay)};
}

void Adagrad_Optimizer::tail_update(const TailConstants& c, float& param, float& grad,
                                    float* state) const
{
    float& v = state[0];
    const float decayed = decays() ? grad + param * _weight_decay : grad;
    v = std::fma(decayed, decayed, v);
    const float update = grad / (std::sqrt(v) + _eps);
    param = std::fma(update, c.step_size, param);
    // The gradient is overwritten with the change just added to the parameter.
    grad = update * c.step_size;
}
