// The mode switch of the device Adam and LAMB kernels: a 32-bit value that
// the kernels only tell apart as zero or not zero, so any int from Python is
// a valid mode.
#pragma once

#include <cstdint>

enum adamMode_t : int32_t { ADAM_MODE_0 = 0, ADAM_MODE_1 = 1 };
