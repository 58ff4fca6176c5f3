// The training context's random state, as the GPU units see it: they include
// neither PyTorch nor rocBLAS, so the launchers that draw random numbers reach
// the module's `Context` through this one function.
#pragma once

#include <cstdint>
#include <utility>

// Advances the context's offset by `increment` and returns (seed, offset
// before the call).
std::pair<uint64_t, uint64_t> torvex_context_increment_offset(uint64_t increment);
