// The tests' stand-in for the training context's random state: the dropout
// launchers reach it through torvex_context_increment_offset, and tests set
// and read the (seed, offset) pair directly.
#pragma once

#include <cstdint>

void set_test_random_state(uint64_t seed, uint64_t offset);
uint64_t test_random_seed();
uint64_t test_random_offset();
