// bfloat16 as the GPU units see it: the 16 high bits of an IEEE float.
// Widening is exact; narrowing rounds to nearest, ties to even, and turns
// every NaN into the one quiet NaN 0x7FC0.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
#include <cstring>

struct bfloat16_bits {
    uint16_t bits;
};

__host__ __device__ inline float bfloat16_to_float(bfloat16_bits value)
{
    const uint32_t word = static_cast<uint32_t>(value.bits) << 16;
    float result;
    memcpy(&result, &word, sizeof(result));
    return result;
}

__host__ __device__ inline bfloat16_bits float_to_bfloat16(float value)
{
    if (value != value) return bfloat16_bits{0x7FC0};
    uint32_t word;
    memcpy(&word, &value, sizeof(word));
    word += 0x7FFFu + ((word >> 16) & 1u);
    return bfloat16_bits{static_cast<uint16_t>(word >> 16)};
}
