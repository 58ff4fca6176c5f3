// GELU in its tanh form and its derivative, in float, with a fixed operation
// order: one fused multiply-add each, no other contraction (kernel_utils.h
// turns it off).
#pragma once

#include <hip/hip_runtime.h>

#include "kernel_utils.h"

constexpr float kGeluSqrt2OverPi = 0.7978845608f;
constexpr float kGeluCubicCoefficient = 0.044715f;

// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
__device__ inline float gelu(float x)
{
    const float u = fmaf(x, (kGeluCubicCoefficient * x) * x, x);
    const float t = tanhf(kGeluSqrt2OverPi * u);
    return (0.5f * x) * (1.0f + t);
}

__device__ inline float gelu_gradient(float x)
{
    const float x2 = x * x;
    const float u = fmaf(x, kGeluCubicCoefficient * x2, x);
    const float t = tanhf(kGeluSqrt2OverPi * u);
    const float dg2 = ((0.5f * x) * kGeluSqrt2OverPi) * (1.0f - t * t);
    const float dg1 = 0.5f * (1.0f + t);
    const float dg3 = (kGeluCubicCoefficient * x2) * (3.0f * dg2);
    return (dg1 + dg2) + dg3;
}
