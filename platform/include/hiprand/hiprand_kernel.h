// hipRAND's device interface on the CPU platform: the Philox4x32-10 state.
//
// A state is keyed by the 64-bit seed (low word, high word). Its 128-bit
// counter holds the block index within the subsequence in the low 64 bits
// and the subsequence in the high 64 bits; each block gives four 32-bit
// outputs, handed out in order. hiprand_init(seed, subsequence, offset)
// starts at output `offset` of the subsequence, which may lie inside a block.
#pragma once

#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif

#include <hip/hip_runtime.h>
#include <hiprand/hiprand.h>

#include <cstdint>

#include "hostgpu/detail/philox4x32_10.hpp"

struct hiprandStatePhilox4_32_10 {
    std::uint64_t block;        // block index within the subsequence
    std::uint64_t subsequence;  // high 64 bits of the counter
    std::uint32_t key[2];
    std::uint32_t output[4];  // outputs of the current block
    unsigned int next;        // index of the next output in `output`
};
typedef struct hiprandStatePhilox4_32_10 hiprandStatePhilox4_32_10_t;

namespace hostgpu::detail {

inline void philox_compute_block(hiprandStatePhilox4_32_10_t* state)
{
    const Philox4x32Block counter{{static_cast<std::uint32_t>(state->block),
                                   static_cast<std::uint32_t>(state->block >> 32),
                                   static_cast<std::uint32_t>(state->subsequence),
                                   static_cast<std::uint32_t>(state->subsequence >> 32)}};
    const Philox4x32Block result = philox4x32_10(counter, state->key[0], state->key[1]);
    for (int i = 0; i < 4; ++i) state->output[i] = result.word[i];
}

// The 32-bit output v as a float in (0, 1]: v * 2^-32 + 2^-32 in float
// arithmetic, the library's conversion.
inline float uniform_from_bits(std::uint32_t v)
{
    constexpr float two_to_minus_32 = 2.3283064365386963e-10f;
    return static_cast<float>(v) * two_to_minus_32 + two_to_minus_32;
}

}  // namespace hostgpu::detail

inline void hiprand_init(unsigned long long seed, unsigned long long subsequence,
                         unsigned long long offset, hiprandStatePhilox4_32_10_t* state)
{
    state->key[0] = static_cast<std::uint32_t>(seed);
    state->key[1] = static_cast<std::uint32_t>(seed >> 32);
    state->block = offset / 4;
    state->subsequence = subsequence;
    state->next = static_cast<unsigned int>(offset % 4);
    hostgpu::detail::philox_compute_block(state);
}

inline unsigned int hiprand(hiprandStatePhilox4_32_10_t* state)
{
    const unsigned int value = state->output[state->next];
    if (++state->next == 4) {
        state->next = 0;
        // The counter is one 128-bit number: the block index carries into the
        // subsequence.
        if (++state->block == 0) ++state->subsequence;
        hostgpu::detail::philox_compute_block(state);
    }
    return value;
}

inline uint4 hiprand4(hiprandStatePhilox4_32_10_t* state)
{
    const unsigned int x = hiprand(state);
    const unsigned int y = hiprand(state);
    const unsigned int z = hiprand(state);
    const unsigned int w = hiprand(state);
    return make_uint4(x, y, z, w);
}

inline float hiprand_uniform(hiprandStatePhilox4_32_10_t* state)
{
    return hostgpu::detail::uniform_from_bits(hiprand(state));
}

inline float4 hiprand_uniform4(hiprandStatePhilox4_32_10_t* state)
{
    const uint4 bits = hiprand4(state);
    return make_float4(
        hostgpu::detail::uniform_from_bits(bits.x), hostgpu::detail::uniform_from_bits(bits.y),
        hostgpu::detail::uniform_from_bits(bits.z), hostgpu::detail::uniform_from_bits(bits.w));
}
