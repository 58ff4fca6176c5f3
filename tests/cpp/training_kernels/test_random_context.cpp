/*
 * Holds one seed and offset pair for the whole test program; an increment returns the pair as it
 * stood, then advances the offset.
 */
#include "test_random_context.h"

#include "context_random.h"

namespace {
uint64_t seed = 0;
uint64_t offset = 0;
}  // namespace

void set_test_random_state(uint64_t new_seed, uint64_t new_offset)
{
    seed = new_seed;
    offset = new_offset;
}

uint64_t test_random_seed() { return seed; }
uint64_t test_random_offset() { return offset; }

std::pair<uint64_t, uint64_t> torvex_context_increment_offset(uint64_t increment)
{
    const uint64_t before = offset;
    offset += increment;
    return {seed, before};
}
