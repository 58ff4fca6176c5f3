// The launcher of the multi-tensor Adam step: what the Python entry hands to
// the GPU unit, in types that both sides see.
#pragma once

#include <hip/hip_runtime.h>

#include "adam_mode.h"
#include "tensor_group.h"

// The element type shared by every tensor of a step.
enum class AdamElementType { kFloat, kDouble, kHalf, kBFloat16 };

struct AdamStepArgs {
    float beta1;
    float beta2;
    float bias_correction1;
    float bias_correction2;
    float epsilon;
    float lr;
    adamMode_t mode;  // 0: weight decay joins the gradient; otherwise it joins the update
    float weight_decay;
};

// Queues one Adam step over the groups (gradient, parameter, first moment,
// second moment) on the stream and returns the first launch error, if any.
hipError_t launch_multi_tensor_adam(AdamElementType type, int chunk_size, int* noop_flag,
                                    const TensorGroups<4>& groups, const AdamStepArgs& args,
                                    hipStream_t stream);
