// Launchers that push a host staging buffer of updated parameters to a
// half-precision parameter array on the GPU. Each queues one kernel on the
// given stream and returns; nothing is checked or waited for.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

// destination[0..count) = source[0..count) narrowed to fp16 (nearest even).
void launch_param_update(const float* source, __half* destination, int count, hipStream_t stream);

// source holds count fp16 values packed two per 32-bit word; copies count / 2
// words bit for bit, so an odd last value is left alone.
void launch_param_update_half(const float* source, __half* destination, int count,
                              hipStream_t stream);
