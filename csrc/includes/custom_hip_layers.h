// Host launchers of the transformer training kernels. Each launcher derives a
// launch shape from its sizes and queues one kernel on the given stream; it
// neither waits nor checks the launch.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>

// ---- GELU, layout transforms, fused adds and column sums, dropout ----

// ---- attention softmax and layer norm ----
