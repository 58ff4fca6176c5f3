// The launcher of the fused LAMB step: what the Python entry hands to the GPU
// unit, in types that both sides see.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstddef>

#include "adam_mode.h"

// The step's device buffers. T is the type of the parameters, moments and
// workspace; GRAD_T that of the gradient and of the parameter copy, which is
// null when no copy is wanted.
template <typename T, typename GRAD_T>
struct LambTensors {
    T* p;
    GRAD_T* p_copy;
    T* m;
    T* v;
    const GRAD_T* g;
    T* w_l2_i;          // 512 entries: per-block sums of p^2, then the total in entry 0
    T* u_l2_i;          // 512 entries: per-block sums of update^2, then the total in entry 0
    T* lamb_coeff_val;  // 1 entry: the trust-ratio coefficient
};

struct LambArgs {
    float beta1;
    float beta2;
    float max_coeff;
    float min_coeff;
    float eps;
    float grad_scale;  // the gradient arrives multiplied by it
    float step_size;
    adamMode_t mode;  // 0: epsilon inside the square root; otherwise outside
    float decay;
};

// Queues the three phases of one step over tsize elements on the stream and
// returns the pending launch error, if any (read and cleared). Instantiated
// for (float, __half), (float, float) and (double, double).
template <typename T, typename GRAD_T>
hipError_t launch_fused_lamb(const LambTensors<T, GRAD_T>& tensors, size_t tsize,
                             const LambArgs& args, hipStream_t stream);
