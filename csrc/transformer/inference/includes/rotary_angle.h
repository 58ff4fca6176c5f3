// The rotary angle shared by the stand-alone rotation and the one fused into
// the QKV split.
#pragma once

#include <hip/hip_runtime.h>

// Angle of the pair whose first element is `even_index` (within the rotary
// part of width `width`) at `position`: position / 10000^(even_index / width),
// the reciprocal and the product taken in double and rounded once to float.
__device__ inline float rotary_angle(float position, unsigned even_index, unsigned width)
{
    const float exponent = static_cast<float>(even_index) / static_cast<float>(width);
    const float frequency = powf(10000.0f, exponent);
    return static_cast<float>(static_cast<double>(position) *
                              (1.0 / static_cast<double>(frequency)));
}
